/*
 * Defines this package's error values and the lookups every facade starts from. Storage records
 * come from the registry, read anew on each call through ostelfuncs. A plugin comes from the
 * pass's pool by name and is checked to be a mail-storage plugin. getPluginByMailDomain reads one
 * record for the domain as given, while GetStorageByDomain and MboxIsLocal compare domains without
 * regard to case. CheckMailLogin ties authentication to these lookups.
 */
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "plugins/actions/mailstorage/domain_actions.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/userdb/userdb.h"

namespace plugins::actions::mailstorage {

const commerr::Error ErrPluginForDomainNotFound = commerr::New("plugin for domain not found");
const commerr::Error ErrInvalidEmail = commerr::New("invalid email");
const commerr::Error ErrNoStorageWithIndex = commerr::New("no mailstorage with this index");
const commerr::Error ErrUnknownDomain = commerr::New("unknown domain");

using commerr::Err;
using osteltypes::MailStorage;

namespace {}  // namespace

Result<Storage> getPlugin(const Context& c, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // A context without a plugin pool answers as if the plugin were missing.
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kMailstorage);
  if (!p) return Err(p.error());
  auto ms = osteltypes::As<osteltypes::MailstoragePlugin>(*p);
  // The plugin exists but does not offer the mail-storage interface.
  if (!ms) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return ms;
}

Result<Storage> getPluginByMailDomain(const Context& c, const std::string& domain) {
  // Only the domain's own record is read, not every storage's.
  auto rec = ostelfuncs::GetMailStorage(c, domain);
  if (!rec) {
    // A missing record is reported as a missing plugin, so callers see one error for an unserved
    // domain; other registry errors pass through as they are.
    if (commerr::Is(rec.error(), osteltypes::ErrMailStorageNoSuchStorage))
      return Err(ErrPluginForDomainNotFound);
    return Err(rec.error());
  }
  if (rec->PluginName.empty()) return Err(ErrPluginForDomainNotFound);
  auto p = getPlugin(c, rec->PluginName);
  if (!p) return Err(p.error());
  return p;
}

Result<std::vector<MailStorage>> GetStorageList(const Context& c) {
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Err(list.error());
  return list;
}

Result<MailStorage> GetStorageByDomain(const Context& c, const std::string& domain) {
  std::string want = helpers::utf8::ToLower(domain);
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Err(list.error());
  for (auto& s : *list) {
    // Both sides are lower-cased, so "Example.COM" finds a record written "example.com", and the
    // first match wins.
    if (helpers::utf8::ToLower(s.MailDomain) == want) return std::move(s);
  }
  return commerr::Unexpected(osteltypes::ErrMailStorageNoSuchStorage);
}

Result<MailStorage> GetStorageByEmail(const Context& c, const std::string& address) {
  auto domain = DomainOfAddress(address);
  if (!domain) return Err(domain.error());
  auto s = GetStorageByDomain(c, *domain);
  if (!s) return Err(s.error());
  return s;
}

bool IsNoStorageForEmail(const commerr::Error& e) {
  return commerr::Is(e, osteltypes::ErrMailStorageNoSuchStorage) || commerr::Is(e, ErrInvalidEmail);
}

MailLogin CheckMailLogin(const Context& c, const std::string& login, const std::string& password) {
  MailLogin out;
  // The checks run in order and the first failure decides: authentication, then an empty mailbox
  // name, then a storage for the mailbox. who is filled only when all three pass.
  auto who = util::AuthHelper(c, login, password, userdb::Auth, userdb::LoginMailbox);
  if (!who) {
    out.failure = who.error();
    out.refused = util::IsLoginRefusal(out.failure);
  } else if (who->User.empty()) {
    out.failure = commerr::New("empty mailbox address");
    out.refused = true;
  } else if (auto storage = GetStorageByEmail(c, who->User); !storage) {
    out.failure = storage.error();
    out.refused = IsNoStorageForEmail(out.failure);
  } else {
    out.who = std::move(*who);
  }
  if (out.failure) journal::Debug(c, out.failure);
  return out;
}

Result<MailStorage> GetStorageByIdx(const Context& c, int64_t index) {
  // A registry that cannot be read has no record at any index either.
  auto list = ostelfuncs::GetMailStorages(c);
  // With three records, indexes 0 to 2 succeed, while -1 or 3 give ErrNoStorageWithIndex.
  if (!list || index < 0 || index >= static_cast<int64_t>(list->size()))
    return Err(ErrNoStorageWithIndex);
  return std::move((*list)[static_cast<size_t>(index)]);
}

Result<std::vector<std::string>> GetLocalDomains(const Context& c) {
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Err(list.error());
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& s : *list) out.push_back(std::move(s.MailDomain));
  return out;
}

Result<bool> MboxIsLocal(const Context& c, const std::string& address) {
  std::string a = helpers::utf8::ToLower(address);
  size_t at = a.find('@');
  if (at == std::string::npos) return Err(ErrInvalidEmail);
  size_t end = a.find('@', at + 1);
  std::string domain = a.substr(at + 1, end == std::string::npos ? end : end - at - 1);
  auto domains = GetLocalDomains(c);
  if (!domains) return Err(domains.error());
  // The registry keeps a domain as it was written, capitals included.
  for (const auto& d : *domains) {
    if (helpers::utf8::ToLower(d) == domain) return true;
  }
  return false;
}

}  // namespace plugins::actions::mailstorage
