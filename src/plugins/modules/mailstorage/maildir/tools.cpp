/*
 * Reads one domain's Maildir settings from the settings database of the context's pass, each under
 * a key "<root>|<domain>|<name>" built by DomainKey, and keeps a domain's rules file on disk.
 * GetSettings first checks that the domain is in the served list, then reads the folder names,
 * MailDirRoot, the smart host and the quotas, failing on the first read that fails. InboxPath
 * turns the domain's path pattern into a mailbox directory below MailDirRoot. The rules file is
 * created holding "[]" when it is missing before every read, and is written back whole through
 * durable::Replace.
 */
#include "plugins/modules/mailstorage/maildir/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/durable/durable.h"
#include "libs/helpers/files.h"
#include "libs/osteltypes/rules_json.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

// GetSettings returns this when IsServed does not find the domain in the served list.
const Error ErrUnknownDomain = commerr::New("unknown domain");

namespace {

// "MailDirRoot not set": an empty root would put mailboxes at the file-system root.
const Error ErrNoMailDirRoot = commerr::New("MailDirRoot not set");
// Used when a domain's MaildirInboxPath is empty. Filled with the domain and then the local part,
// it gives "example.test/user/.maildir".
constexpr std::string_view kDefaultInboxPath = "%s/%s/.maildir";

// Both readers pass the settings database's own error on through Err, so a failed read never turns
// into a default value.
Result<int64_t> ReadInt(const ctx::Context& c, const std::string& root, const std::string& domain,
                        std::string_view name) {
  auto v = SettingsDb(c).GetInt(c, DomainKey(root, domain, name));
  if (!v) return Err(v.error());
  return v;
}

Result<std::string> ReadString(const ctx::Context& c, const std::string& root,
                               const std::string& domain, std::string_view name) {
  auto v = SettingsDb(c).GetString(c, DomainKey(root, domain, name));
  if (!v) return Err(v.error());
  return v;
}

// The pattern with its first two "%s" filled in order.
std::string FillPattern(std::string_view pattern, const std::string& a, const std::string& b) {
  std::string out;
  int filled = 0;
  // The pattern is scanned once. A "%s" after the second one is copied as it stands, and so is a
  // "%" not followed by "s". For example, "%s/%s/x" with a="d" and b="u" gives "d/u/x", and "%s"
  // alone uses only a.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (filled < 2 && pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's') {
      out += filled++ == 0 ? a : b;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

// Built once, on the first call, as a function-local static from the numeric value of kMailstorage
// and kPluginName. Callers keep the returned reference.
const std::string& sdbPluginRoot() {
  static const std::string root =
      fmt::format("plugins|{}|{}", int{osteltypes::kMailstorage}, kPluginName);
  return root;
}

std::string DomainKey(const std::string& root, const std::string& domain, std::string_view name) {
  return fmt::format("{}|{}|{}", root, domain, name);
}

osteltypes::SettingsDbPlugin& SettingsDb(const ctx::Context& c) {
  return *ctx_funcs::GetCtxValues(c)->Settings;
}

Result<bool> IsServed(const ctx::Context& c, const std::string& root, const std::string& domain) {
  // The served list is read on every call, and the match is exact, so letter case and surrounding
  // spaces count.
  auto list = SettingsDb(c).GetStringList(c, root + "|mailDomains");
  if (!list) return Err(list.error());
  for (const auto& d : *list)
    if (d == domain) return true;
  return false;
}

Result<std::map<std::string, std::string>> GetDefDirs(const ctx::Context& c,
                                                      const std::string& root,
                                                      const std::string& domain) {
  std::map<std::string, std::string> out;
  // Fails on the first role whose name cannot be read. An empty stored name is kept as it is.
  for (const char* key : kDefDirKeys) {
    auto v = ReadString(c, root, domain, key);
    if (!v) return Err(v.error());
    out[key] = *v;
  }
  return out;
}

Result<std::optional<osteltypes::SmartHost>> BuildSmartHost(const ctx::Context& c,
                                                            const std::string& root,
                                                            const std::string& domain) {
  auto host = ReadString(c, root, domain, "SmartHost|Host");
  if (!host) return Err(host.error());
  // An empty host means there is no smart host, and the port, user and password are then not read
  // at all.
  if (host->empty()) return std::optional<osteltypes::SmartHost>();
  osteltypes::SmartHost sh;
  sh.Host = *host;
  auto port = ReadInt(c, root, domain, "SmartHost|Port");
  if (!port) return Err(port.error());
  sh.Port = *port;
  auto user = ReadString(c, root, domain, "SmartHost|User");
  if (!user) return Err(user.error());
  sh.User = *user;
  auto pass = ReadString(c, root, domain, "SmartHost|Pass");
  if (!pass) return Err(pass.error());
  sh.Pass = *pass;
  return std::optional<osteltypes::SmartHost>(std::move(sh));
}

Result<MaildirParams> GetSettings(const ctx::Context& c, const std::string& root,
                                  const std::string& domain) {
  // The served test comes first, so an unknown domain gets ErrUnknownDomain before any of its keys
  // is read.
  auto served = IsServed(c, root, domain);
  if (!served) return Err(served.error());
  if (!*served) return Err(ErrUnknownDomain);
  MaildirParams p;
  auto dirs = GetDefDirs(c, root, domain);
  if (!dirs) return Err(dirs.error());
  p.IMAPDefaultFolders = std::move(*dirs);
  auto mroot = ReadString(c, root, domain, "MailDirRoot");
  if (!mroot) return Err(mroot.error());
  p.MailDirRoot = *mroot;
  auto sh = BuildSmartHost(c, root, domain);
  if (!sh) return Err(sh.error());
  p.SmartHost = std::move(*sh);
  // Each pair ties a key name to the field it fills, so one loop reads the three integers in this
  // order.
  for (auto [name, field] : {std::pair{"DefaultUserQuota", &p.DefaultUserQuota},
                             std::pair{"TrashAdditionalQuota", &p.TrashAdditionalQuota},
                             std::pair{"QuotaNotifyThreshold", &p.QuotaNotifyThreshold}}) {
    auto v = ReadInt(c, root, domain, name);
    if (!v) return Err(v.error());
    *field = *v;
  }
  // A stored 0 falls back to a threshold of 90.
  if (p.QuotaNotifyThreshold == 0) p.QuotaNotifyThreshold = 90;
  return p;
}

Result<std::string> InboxPath(const ctx::Context& c, const std::string& root,
                              const std::string& domain, const std::string& local_part) {
  // Both names are checked before any read, so neither can add path elements to the joined path.
  if (Error e = CheckName(domain)) return Err(e);
  if (Error e = CheckName(local_part)) return Err(e);
  auto mroot = ReadString(c, root, domain, "MailDirRoot");
  if (!mroot) return Err(mroot.error());
  if (mroot->empty()) return Err(ErrNoMailDirRoot);
  auto pattern = ReadString(c, root, domain, "MaildirInboxPath");
  if (!pattern) return Err(pattern.error());
  // An empty pattern means kDefaultInboxPath. For root "/srv/mail", domain "example.test" and
  // local part "user", the default gives "/srv/mail/example.test/user/.maildir".
  std::string_view pat = pattern->empty() ? kDefaultInboxPath : std::string_view(*pattern);
  return Join(*mroot, FillPattern(pat, domain, local_part));
}

Error EnsureRulesFile(const std::string& path) {
  // This quick check skips the write when the file already exists. The rename below still settles
  // a race with another creator.
  if (helpers::FileExists(path)) return {};
  // The new file appears whole: written under a name of its own and moved into place only
  // while no file is there. A reader beside it never sees it empty, and rules saved
  // meanwhile are kept.
  const std::string fresh = path + ".new." + NewUuidHex();
  if (Error e = durable::WriteNew(fresh, "[]")) return Trace(e);
  // RENAME_NOREPLACE makes the move fail with EEXIST when a file has appeared in the meantime. The
  // temporary file is removed on every failure, and EEXIST counts as success because a rules file
  // now exists.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    ::unlink(fresh.c_str());
    if (err == EEXIST) return {};
    return Trace(commerr::New(fmt::format("rename {}: {}", fresh, std::strerror(err))));
  }
  // The directory is synced so that the new name itself survives a crash, not only the file's
  // contents.
  if (Error e = durable::SyncDir(durable::DirOf(path))) return Trace(e);
  return {};
}

Result<std::vector<osteltypes::RuleStruct>> ReadRulesFile(const std::string& path) {
  // Creating the file first means a missing file reads as an empty rule list instead of as an open
  // error.
  if (Error e = EnsureRulesFile(path)) return Err(e);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(commerr::New(fmt::format("open {}: cannot read", path)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto rules = osteltypes::RulesFromJSON(ss.str());
  if (!rules) return Err(rules.error());
  return rules;
}

Error WriteRulesFile(const std::string& path, const std::vector<osteltypes::RuleStruct>& rules) {
  // The encoded text is parsed back, without exceptions, into an ordered object so its key order
  // survives, then dumped with one tab per level. Text that does not parse is reported instead of
  // written.
  auto j = nlohmann::ordered_json::parse(osteltypes::RulesToJSON(rules), nullptr, false);
  if (j.is_discarded()) return Trace(commerr::New("rules do not encode"));
  if (Error e = durable::Replace(path, j.dump(1, '\t'))) return Trace(e);
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
