// The named actions of the Maildir storage: the domain's global rules files, special-use
// folders, the settings record, the quota threshold, deleted counts, the configuration
// check and the daily counters of sent mail.
#include "plugins/modules/mailstorage/maildir/actions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "libs/durable/durable.h"
#include "libs/helpers/files.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/storage_config.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/modules/mailstorage/maildir/counters.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir {

namespace el = plaztk::elements;
using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::Arg;
using osteltypes::DoArgs;
using osteltypes::RecordList;
using osteltypes::RuleStruct;

namespace {

// Returned when the domain's MailDirRoot setting is an empty string.
const Error ErrNoMailDirRoot = commerr::New("MailDirRoot not set");

struct DomainArgs {
  std::string root;
  std::string domain;
};

// Reads the two arguments that every domain action needs. The first missing one ends the call with
// its own error.
Result<DomainArgs> RootDomain(const DoArgs& args) {
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return Err(root.error());
  auto domain = Arg<std::string>(args, "mail_domain");
  if (!domain) return Err(domain.error());
  return DomainArgs{*root, *domain};
}

Result<std::string> MailDirRoot(const Context& c, const std::string& root,
                                const std::string& domain) {
  auto v = SettingsDb(c).GetString(c, DomainKey(root, domain, "MailDirRoot"));
  if (!v) return Err(v.error());
  // An empty value counts as unset, so callers never build paths on an empty root.
  if (v->empty()) return Err(ErrNoMailDirRoot);
  return v;
}

// The domain's directory under MailDirRoot, created when missing.
Result<std::string> DomainDir(const Context& c, const std::string& root,
                              const std::string& domain) {
  // The domain is checked with CheckName before it becomes a path component under MailDirRoot.
  if (Error e = CheckName(domain)) return Err(e);
  auto mroot = MailDirRoot(c, root, domain);
  if (!mroot) return Err(mroot.error());
  std::string dir = Join(*mroot, domain);
  if (Error e = durable::MakeDirs(dir)) return Err(e);
  return dir;
}

// Both reading and saving call EnsureRulesFile on the path before using it.
Result<std::string> GetGlobalRulesPath(const Context& c, const std::string& root,
                                       const std::string& domain, const char* file) {
  auto dir = DomainDir(c, root, domain);
  if (!dir) return Err(dir.error());
  std::string path = Join(*dir, file);
  if (Error e = EnsureRulesFile(path)) return Err(e);
  return path;
}

Result<std::any> ReadRules(const Context& c, const DoArgs& args, const char* file) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto path = GetGlobalRulesPath(c, a->root, a->domain, file);
  if (!path) return Err(path.error());
  auto rules = ReadRulesFile(*path);
  if (!rules) return Err(rules.error());
  RecordList<RuleStruct> out;
  // Each parsed rule is moved into its own shared pointer because the action answers with a
  // RecordList of pointers.
  for (auto& r : *rules) out.push_back(std::make_shared<RuleStruct>(std::move(r)));
  return std::any(std::move(out));
}

Result<std::any> SaveRules(const Context& c, const DoArgs& args, const char* file) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto rules = Arg<RecordList<RuleStruct>>(args, "rules");
  if (!rules) return Err(rules.error());
  auto path = GetGlobalRulesPath(c, a->root, a->domain, file);
  if (!path) return Err(path.error());
  std::vector<RuleStruct> list;
  // Null entries in the given list are dropped rather than written.
  for (const auto& r : *rules)
    if (r) list.push_back(*r);
  if (Error e = WriteRulesFile(*path, list)) return Err(e);
  return std::any();
}

// The local part of an address (before its first "@"), lower-cased.
std::string LocalPart(const std::string& email) {
  return helpers::utf8::ToLower(email.substr(0, email.find('@')));
}

// Runs fn on the user's INBOX, opened for the call and closed on every way out.
template <class F>
auto WithInbox(const Context& c, const std::string& root, const std::string& domain,
               const std::string& local_part, F&& fn) -> decltype(fn(std::declval<Folder&>())) {
  // The result type is fn's own, so errors from finding or opening the inbox leave through Err in
  // that type.
  auto path = InboxPath(c, root, domain, local_part);
  if (!path) return Err(path.error());
  auto f = Folder::GetInbox(c, root, *path, domain);
  if (!f) return Err(f.error());
  auto r = fn(**f);
  // A failed Close is only logged, so fn's result is returned either way.
  if (Error e = (*f)->Close(c)) journal::Debug(c, Trace(e));
  return r;
}

Result<std::any> GetSystemFolders(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto dirs = GetDefDirs(c, a->root, a->domain);
  if (!dirs) return Err(dirs.error());
  // INBOX always comes first. The default folder names follow in GetDefDirs order, each encoded in
  // IMAP modified UTF-7, and the roles are not used.
  osteltypes::TextList out = {"INBOX"};
  for (const auto& [role, name] : *dirs) out.push_back(helpers::ToImap4Utf7(name));
  return std::any(std::move(out));
}

Result<std::any> GetConfig(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto p = maildir::GetSettings(c, a->root, a->domain);
  if (!p) return Err(p.error());
  // ordered_json keeps keys in insertion order, and MaildirInboxPath is always an empty string.
  nlohmann::ordered_json j = {
      {"IMAPDefaultFolders", osteltypes::FoldersConfig(p->IMAPDefaultFolders)},
      {"MailDirRoot", p->MailDirRoot},
      {"MaildirInboxPath", ""},
      {"SmartHost", osteltypes::SmartHostConfig(p->SmartHost)},
      {"DefaultUserQuota", p->DefaultUserQuota},
      {"TrashAdditionalQuota", p->TrashAdditionalQuota},
      {"QuotaNotifyThreshold", p->QuotaNotifyThreshold}};
  return std::any(std::move(j));
}

Result<std::any> GetQuotaThreshold(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto v = SettingsDb(c).GetInt(c, DomainKey(a->root, a->domain, "QuotaNotifyThreshold"));
  if (!v) return Err(v.error());
  // A stored 0 reads as unset, so 0 gives 90 while 75 stays 75.
  return std::any(osteltypes::Integer(*v == 0 ? 90 : *v));
}

Result<std::any> GetDeletedMsgCount(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto local_part = Arg<std::string>(args, "local_part");
  if (!local_part) return Err(local_part.error());
  auto name = Arg<std::string>(args, "path");
  if (!name) return Err(name.error());
  auto inbox = InboxPath(c, a->root, a->domain, *local_part);
  if (!inbox) return Err(inbox.error());
  std::string dir = *inbox;
  // The comparison ignores case, so "Inbox" uses the inbox directory itself. Any other name is
  // checked and becomes the subdirectory "." + name, so "Sent" gives <inbox>/.Sent.
  if (helpers::utf8::ToLower(*name) != "inbox") {
    if (Error e = CheckName(*name)) return Err(e);
    dir = Join(*inbox, "." + *name);
  }
  auto f = Folder::NewFolder(c, dir, *name, a->domain, durable::DirOf(*inbox));
  if (!f) return Err(f.error());
  auto n = (*f)->GetDeletedCount(c);
  // The folder is closed before the count is checked, so it closes on success and on failure, and
  // a close error is only logged.
  if (Error e = (*f)->Close(c)) journal::Debug(c, Trace(e));
  if (!n) return Err(n.error());
  return std::any(osteltypes::Count(*n));
}

Result<std::any> GetCheckBlock(const Context&, const DoArgs&) {
  return std::any(
      osteltypes::ElementList{plaztk::tk::CheckRow("mailstor_check", "Проверить доступность")});
}

// Probes that a file can be made under MailDirRoot. Errors go back bare: the console shows
// their text.
Result<std::any> Check(const Context& c, const DoArgs& args) {
  // Uses Unexpected rather than Err on every path, so each error returns as given or untraced.
  auto root = Arg<std::string>(args, "sdb_plugin_root");
  if (!root) return commerr::Unexpected(root.error());
  auto domain = Arg<std::string>(args, "mail_domain");
  if (!domain) return commerr::Unexpected(domain.error());
  auto mroot = MailDirRoot(c, *root, *domain);
  if (!mroot) return commerr::Unexpected(commerr::UnTrace(mroot.error()));
  const std::string probe = Join(*mroot, "temp.file");
  // An error from IsDirectory is not reported, and the open attempt below decides instead.
  if (auto d = IsDirectory(probe); d && *d)
    return commerr::Unexpected(commerr::New(fmt::format("{} is a directory", probe)));
  if (Error e = durable::MakeDirs(*mroot)) return commerr::Unexpected(commerr::UnTrace(e));
  // O_NOFOLLOW makes open fail rather than follow a symbolic link at the probe path. O_TRUNC
  // empties a leftover probe file.
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return commerr::Unexpected(
        commerr::New(fmt::format("open {}: {}", probe, std::strerror(errno))));
  if (::close(fd) != 0)
    return commerr::Unexpected(
        commerr::New(fmt::format("close {}: {}", probe, std::strerror(errno))));
  // The probe is removed, so a passing check leaves no file behind. Each failing step reports its
  // errno text.
  if (::unlink(probe.c_str()) != 0)
    return commerr::Unexpected(
        commerr::New(fmt::format("remove {}: {}", probe, std::strerror(errno))));
  return std::any();
}

Result<std::any> IncDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  auto internal = Arg<osteltypes::Integer>(args, "internal_count");
  if (!internal) return Err(internal.error());
  auto external = Arg<osteltypes::Integer>(args, "external_count");
  if (!external) return Err(external.error());
  // Only the lower-cased local part of the address picks the mailbox. The domain always comes from
  // mail_domain, not from the address.
  auto inbox = InboxPath(c, a->root, a->domain, LocalPart(*email));
  if (!inbox) return Err(inbox.error());
  if (Error e = incKeptDSMC(c, *inbox, *internal, *external)) return Err(e);
  return std::any();
}

Result<std::any> GetDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto email = Arg<std::string>(args, "email");
  if (!email) return Err(email.error());
  auto type = Arg<std::string>(args, "type");
  if (!type) return Err(type.error());
  return WithInbox(c, a->root, a->domain, LocalPart(*email), [&](Folder& f) -> Result<std::any> {
    auto n = f.GetDailySentMsgCount(c, *type);
    if (!n) return Err(n.error());
    return std::any(osteltypes::Integer(*n));
  });
}

Result<std::any> ResetDailySentMsgCount(const Context& c, const DoArgs& args) {
  auto a = RootDomain(args);
  if (!a) return Err(a.error());
  auto dir = DomainDir(c, a->root, a->domain);
  if (!dir) return Err(dir.error());
  auto entries = ListDir(*dir);
  if (!entries) return Err(entries.error());
  // Every subdirectory of the domain directory is taken as a mailbox named by its entry. The first
  // failure stops the walk, and mailboxes already reset stay reset.
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    auto r = WithInbox(c, a->root, a->domain, e.name, [&](Folder& f) -> Result<std::any> {
      if (Error err = f.ResetDailySentMsgCount(c)) return Err(err);
      return std::any();
    });
    if (!r) return Err(r.error());
  }
  return std::any();
}

// Serves both have_shared_folders and recovery_is_enabled.
Result<std::any> False(const Context&, const DoArgs&) { return std::any(osteltypes::Flag(false)); }

}  // namespace

// The table is built once, on the first call, as a function-local static. The four rules actions
// share ReadRules and SaveRules and differ only in the file they name.
const std::unordered_map<std::string_view, ActionFn>& ActionMap() {
  static const std::unordered_map<std::string_view, ActionFn> table = {
      {"get_parsed_global_rules",
       [](const Context& c, const DoArgs& a) { return ReadRules(c, a, kRulesFile); }},
      {"save_global_rules",
       [](const Context& c, const DoArgs& a) { return SaveRules(c, a, kRulesFile); }},
      {"get_parsed_outgoing_global_rules",
       [](const Context& c, const DoArgs& a) { return ReadRules(c, a, kOutgoingRulesFile); }},
      {"save_outgoing_global_rules",
       [](const Context& c, const DoArgs& a) { return SaveRules(c, a, kOutgoingRulesFile); }},
      {"get_system_folders", GetSystemFolders},
      {"get_config", GetConfig},
      {"have_shared_folders", False},
      {"get_quota_threshold_percents", GetQuotaThreshold},
      {"get_deleted_msg_count", GetDeletedMsgCount},
      {"get_check_block", GetCheckBlock},
      {"check", Check},
      {"inc_daily_sent_msg_count", IncDailySentMsgCount},
      {"reset_daily_sent_msg_count", ResetDailySentMsgCount},
      {"get_daily_sent_msg_count", GetDailySentMsgCount},
      {"recovery_is_enabled", False},
  };
  return table;
}

// Counts the subdirectories of the domain directory, creating it first if it is missing. Each
// entry is checked with IsDirectory on its joined path, and any error from that ends the count.
Result<uint64_t> MboxCount(const Context& c, const std::string& root, const std::string& domain) {
  auto dir = DomainDir(c, root, domain);
  if (!dir) return Err(dir.error());
  auto entries = ListDir(*dir);
  if (!entries) return Err(entries.error());
  uint64_t n = 0;
  for (const auto& e : *entries) {
    auto d = IsDirectory(Join(*dir, e.name));
    if (!d) return Err(d.error());
    if (*d) ++n;
  }
  return n;
}

}  // namespace plugins::modules::mailstorage::maildir
