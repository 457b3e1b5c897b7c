#include "plugins/actions/userdb/userdb.h"

#include <utility>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"

namespace plugins::actions::userdb {

const commerr::Error ErrNoProviderForEmail = commerr::New("no userdb provider for this email");
const commerr::Error ErrNoProvidersForEmail = commerr::New("no providers for this email");
const commerr::Error ErrNoUserDBProvidersForEmail =
    commerr::New("no userdb providers for this email");
const commerr::Error ErrNoUserWithEmail = osteltypes::ErrNoUserWithEmail;

using commerr::Err;
using commerr::Trace;
using osteltypes::UserDBProvider;

namespace {

// The plugin of a provider, or none after a debug line.
UserDB PluginOf(const Context& c, const UserDBProvider& p) {
  auto plugin = getPlugin(c, p.PluginName);
  if (!plugin) {
    journal::Debug(c, Trace(plugin.error()));
    return nullptr;
  }
  return *plugin;
}

// Keeps the first error of a provider that could not answer: one that might have known the
// address. "No user with this email" is an answer.
void KeepFailure(Error& first, const Error& e) {
  if (!first && !commerr::Is(e, ErrNoUserWithEmail)) first = e;
}

}  // namespace

Result<UserDB> getPlugin(const Context& c, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kUserDB);
  if (!p) return Err(p.error());
  auto udb = osteltypes::As<osteltypes::UserDBPlugin>(*p);
  if (!udb) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return udb;
}

Result<std::vector<UserDBProvider>> GetProvidersByMailDomain(const Context& c,
                                                             const std::string& domain) {
  std::string want = helpers::utf8::ToLower(domain);
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return Err(all.error());
  std::vector<UserDBProvider> out;
  for (auto& p : *all) {
    if (helpers::utf8::ToLower(p.MailDomain) == want) out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<UserDBProvider>> providersByEmail(const Context& c, const std::string& address) {
  std::string_view a = helpers::utf8::TrimSpace(address);
  size_t at = a.find('@');
  if (at == std::string_view::npos) return Err(ErrNoProviderForEmail);
  std::string_view rest = a.substr(at + 1);
  std::string domain(rest.substr(0, rest.find('@')));
  if (domain.empty()) return Err(ErrNoProviderForEmail);
  auto providers = GetProvidersByMailDomain(c, domain);
  if (!providers) return Err(providers.error());
  return providers;
}

Result<bool> Auth(const Context& c, const std::string& address, const std::string& password,
                  bool master) {
  auto providers = providersByEmail(c, address);
  if (!providers) {
    // A login that is not an address names no user.
    if (commerr::Is(providers.error(), ErrNoProviderForEmail)) return false;
    return Err(providers.error());
  }
  // A database that refused the user's password has answered: the login is refused, and
  // counted, whatever the others did. One that does not know the user says nothing of a
  // user who may be in a database that failed: then the failure stands, and the login is
  // neither accepted nor refused. A JSON or LDAP database answers both with false; which
  // of the two it was is asked of those that said false, only when another one failed.
  Error failure;
  std::vector<std::pair<UserDB, const UserDBProvider*>> said_no;
  for (const auto& p : *providers) {
    UserDB plugin = PluginOf(c, p);
    if (!plugin) continue;
    auto ok = plugin->Auth(c, p.SourceID, address, password, master);
    if (!ok) {
      journal::Debug(c, Trace(ok.error()));
      KeepFailure(failure, ok.error());
      continue;
    }
    if (*ok) return true;
    said_no.emplace_back(plugin, &p);
  }
  if (!failure) return false;
  for (const auto& [plugin, p] : said_no) {
    auto user = plugin->UserByEmail(c, p->SourceID, address);
    if (user && !user->empty()) return false;
    if (!user) journal::Debug(c, Trace(user.error()));
  }
  return Err(failure);
}

Result<std::string> UserByEmail(const Context& c, const std::string& address) {
  auto providers = providersByEmail(c, address);
  if (!providers) return Err(providers.error());
  if (providers->empty()) return commerr::Unexpected(ErrNoProvidersForEmail);
  Error failure;
  for (const auto& p : *providers) {
    UserDB plugin = PluginOf(c, p);
    if (!plugin) continue;
    auto user = plugin->UserByEmail(c, p.SourceID, address);
    if (!user) {
      journal::Debug(c, Trace(user.error()));
      KeepFailure(failure, user.error());
      continue;
    }
    if (!user->empty()) return helpers::utf8::ToLower(*user);
  }
  if (failure) return Err(failure);
  return Err(ErrNoUserWithEmail);
}

Result<std::string> LoginMailbox(const Context& c, const std::string& address) {
  auto user = UserByEmail(c, address);
  if (user) return user;
  const Error& e = user.error();
  if (commerr::Is(e, ErrNoUserWithEmail) || commerr::Is(e, ErrNoProvidersForEmail) ||
      commerr::Is(e, ErrNoProviderForEmail))
    return std::string();
  return Err(e);
}

Result<std::string> NormalEmail(const Context& c, const std::string& address) {
  return NormalEmail(c, address, providersByEmail(c, address));
}

Result<std::string> NormalEmail(const Context& c, const std::string& address,
                                const Result<std::vector<UserDBProvider>>& providers) {
  if (!providers) return Err(providers.error());
  if (providers->empty()) return Err(ErrNoUserDBProvidersForEmail);
  // A database that failed might have known the address: without another's answer the
  // caller must see the failure, not an unknown address (delivery retries, forwarding is
  // not skipped).
  Error failure;
  for (const auto& p : *providers) {
    UserDB plugin = PluginOf(c, p);
    if (!plugin) continue;
    auto normal = plugin->NormalEmail(c, p.SourceID, address);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      KeepFailure(failure, normal.error());
      continue;
    }
    if (!normal->empty()) return normal;
  }
  if (failure) return Err(failure);
  return Err(ErrNoUserWithEmail);
}

Result<int64_t> UserQuotaMB(const Context& c, const std::string& address) {
  auto providers = providersByEmail(c, address);
  if (!providers) return Err(providers.error());
  if (providers->empty()) return Err(ErrNoProvidersForEmail);
  for (const auto& p : *providers) {
    UserDB plugin = PluginOf(c, p);
    if (!plugin) continue;
    auto user = plugin->UserByEmail(c, p.SourceID, address);
    if (!user) {
      // A provider that does not know the user is no fault worth a line.
      if (!commerr::Is(user.error(), ErrNoUserWithEmail)) journal::Debug(c, Trace(user.error()));
      continue;
    }
    if (user->empty()) continue;
    auto quota = plugin->UserQuotaMB(c, p.SourceID, address);
    if (!quota) {
      journal::Debug(c, Trace(quota.error()));
      continue;
    }
    return quota;
  }
  return Err(ErrNoUserWithEmail);
}

Result<std::any> GetConfig(const Context& c, const std::string& plugin_name,
                           const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto r = (*p)->Do(c, "get_config", {{"source_id", osteltypes::Text(source_id)}});
  if (!r) return Err(r.error());
  return r;
}

Result<std::vector<std::string>> GetLdapConnectionUris(const Context& c,
                                                       const std::string& plugin_name,
                                                       const std::string& source_id) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<osteltypes::TextList>(**p, c, "get_ldap_connection_uris",
                                                  {{"source_id", osteltypes::Text(source_id)}});
  if (!r) return Err(r.error());
  return r;
}

Result<std::any> Web(const Context& c, const std::string& plugin_name, const std::string& source_id,
                     const std::string& action, const osteltypes::FormValues& params) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->Web(c, source_id, action, params);
}

}  // namespace plugins::actions::userdb
