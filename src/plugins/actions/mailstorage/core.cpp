/*
 * Core facades over the mail-storage plugins. Each one finds a storage record in the registry, by
 * domain, by address or by plugin name, then gets that record's plugin with getPlugin. It then
 * either calls a typed method of the plugin or makes a named action whose answer must be of the
 * promised kind. Every call reads the registry anew, and the first failed step ends the call with
 * its error. NormalizeSystemFolderName reads no registry; it reads only the IMAP path separator
 * from the context parameters.
 */
#include <fmt/format.h>

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/values.h"
#include "migration/migration.h"
#include "plugins/actions/mailstorage/domain_actions.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using osteltypes::DoAs;
using osteltypes::Integer;
using osteltypes::Text;
using osteltypes::TextList;

namespace {

// The storage record and plugin serving an address's domain.
struct Served {
  // The registry's own record, so callers hand the plugin its MailDomain spelling rather than the
  // one the address used.
  osteltypes::MailStorage record;
  Storage plugin;
};

// The record comes first because the plugin is found by the record's PluginName; an address
// without a usable domain already fails in GetStorageByEmail with ErrInvalidEmail.
Result<Served> ByEmail(const Context& c, const std::string& address) {
  auto rec = GetStorageByEmail(c, address);
  if (!rec) return Err(rec.error());
  auto p = getPlugin(c, rec->PluginName);
  if (!p) return Err(p.error());
  return Served{std::move(*rec), std::move(*p)};
}

}  // namespace

Result<std::shared_ptr<osteltypes::ImapFolder>> GetInbox(const Context& c,
                                                         const std::string& local_part,
                                                         const std::string& domain) {
  // The registry is searched without regard to case, and the plugin is then given the registry's
  // spelling: "Example.COM" in becomes "example.com" when that is how the record writes it.
  auto rec = GetStorageByDomain(c, domain);
  if (!rec) return Err(rec.error());
  auto p = getPlugin(c, rec->PluginName);
  if (!p) return Err(p.error());
  auto inbox = (*p)->GetInbox(c, rec->MailDomain, local_part);
  if (!inbox) return Err(inbox.error());
  return inbox;
}

Result<int64_t> GetDefaultQuota(const Context& c, const std::string& address) {
  auto s = ByEmail(c, address);
  if (!s) return Err(s.error());
  auto q = s->plugin->GetDefaultQuota(c, s->record.MailDomain);
  if (!q) return Err(q.error());
  return q;
}

Result<int64_t> GetTrashAdditionalQuota(const Context& c, const std::string& address) {
  auto s = ByEmail(c, address);
  if (!s) return Err(s.error());
  // The plugin's own answer is passed on as it comes.
  return s->plugin->GetTrashAdditionalQuota(c, s->record.MailDomain);
}

Result<int64_t> GetQuotaThreshold(const Context& c, const std::string& address) {
  auto domain = DomainOfAddress(address);
  if (!domain) return Err(domain.error());
  auto rec = GetStorageByDomain(c, *domain);
  if (!rec) return Err(rec.error());
  auto p = getPlugin(c, rec->PluginName);
  if (!p) return Err(p.error());
  // The domain travels as the address writes it, not in the registry's form.
  auto r = DoAs<Integer>(**p, c, "get_quota_threshold_percents", {{"mail_domain", Text(*domain)}});
  if (!r) return Err(r.error());
  return r;
}

Result<std::optional<osteltypes::SmartHost>> GetSmartHost(const Context& c,
                                                          const std::string& domain) {
  auto locals = GetLocalDomains(c);
  if (!locals) return Err(locals.error());
  std::string d = domain;
  // Membership is tested byte for byte against the registry's spelling. Only a domain not found
  // that way is looked up as a virtual domain, and only with migration on.
  bool local = std::find(locals->begin(), locals->end(), domain) != locals->end();
  if (!local && migration::Enabled(c)) {
    auto real = migration::DomByVirtual(c, domain);
    // A virtual domain that migration does not know ends the call with ErrUnknownDomain, wrapped
    // in a message that names the domain.
    if (!real)
      return Err(commerr::Wrap(ErrUnknownDomain, fmt::format("unknown domain: {}", domain)));
    d = *real;
  }
  auto rec = GetStorageByDomain(c, d);
  if (!rec) return Err(rec.error());
  auto p = getPlugin(c, rec->PluginName);
  if (!p) return Err(p.error());
  return (*p)->GetSmartHost(c, rec->MailDomain);
}

Result<int64_t> GetUsedMailboxCount(const Context& c, const std::string& plugin_name,
                                    const std::string& domain) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto n = (*p)->GetMboxCount(c, domain);
  if (!n) return Err(n.error());
  return static_cast<int64_t>(*n);
}

osteltypes::ValueAndError<int64_t> GetUsedMailboxCountTotal(const Context& c) {
  osteltypes::ValueAndError<int64_t> out;
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) {
    out.err = commerr::Trace(list.error());
    return out;
  }
  // Each storage is counted with its own plugin and domain. The first failure returns at once and
  // leaves in value the sum of the storages before it: counts 4 and 6, then a failure, give 10
  // with the error.
  for (const auto& s : *list) {
    auto n = GetUsedMailboxCount(c, s.PluginName, s.MailDomain);
    if (!n) {
      out.err = commerr::Trace(n.error());
      return out;
    }
    out.value += *n;
  }
  return out;
}

Result<std::vector<std::string>> GetSystemFolders(const Context& c, const std::string& domain) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = DoAs<TextList>(**p, c, "get_system_folders", {{"mail_domain", Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

std::string NormalizeSystemFolderName(const Context& c, const std::string& name) {
  auto sep = ctx_funcs::GetCtxParams(c)->IMAP->PathSep.Get(c);
  if (!sep) {
    journal::Debug(c, commerr::Trace(sep.error()));
    return "";
  }
  // Quotes and every character of the separator are stripped from both ends. With "/", the name
  // "\"inbox/Sent/\"" becomes inbox/Sent, then INBOX/Sent.
  std::string cut = "\"" + *sep;
  size_t b = name.find_first_not_of(cut);
  // A name made only of quotes and separator characters gives an empty result.
  if (b == std::string::npos) return "";
  size_t e = name.find_last_not_of(cut);
  std::string trimmed = name.substr(b, e - b + 1);
  // Without a separator every element is one character, so none is "inbox".
  if (sep->empty()) return trimmed;
  // Only the first element changes, so the rest is kept as it stands.
  size_t first_end = trimmed.find(*sep);
  std::string first = trimmed.substr(0, first_end);
  if (helpers::utf8::ToLower(first) == "inbox") {
    // first_end is npos when the name has one element, so "Inbox" gives just "INBOX".
    return "INBOX" + (first_end == std::string::npos ? "" : trimmed.substr(first_end));
  }
  return trimmed;
}

Result<std::any> GetConfig(const Context& c, const std::string& domain) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  // The answer is passed on as an untyped value, and its kind is not checked here.
  auto r = (*p)->Do(c, "get_config", {{"mail_domain", Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> GetHost(const Context& c, const std::string& domain) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = DoAs<Text>(**p, c, "get_host", {{"mail_domain", Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::actions::mailstorage
