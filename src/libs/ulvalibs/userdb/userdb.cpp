/*
 * Finds a mailbox's quota by filtering the registry's user-database providers to the domain, then
 * asking each provider's plugin in turn for the user and then the quota. The first provider that
 * knows the user and gives a quota decides the result. A missing plugin or a wrong plugin type
 * ends the walk with 0.
 */
#include "libs/ulvalibs/userdb/userdb.h"

#include <memory>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/plugin.h"

namespace ulvalibs::userdb {

using commerr::Trace;

const commerr::Error ErrNoProvidersForEmail = commerr::New("no providers for this email");

osteltypes::ValueAndError<int64_t> GetUserQuotaMB(const ctx::Context& c, const std::string& domain,
                                                  const std::string& address) {
  auto all = ostelfuncs::GetUserProviders(c);
  if (!all) return {0, Trace(all.error())};
  std::vector<osteltypes::UserDBProvider> providers;
  // Only the provider's domain is lowercased, so the caller must pass domain already in lower
  // case; A.test then matches a.test.
  for (auto& p : *all)
    if (helpers::utf8::ToLower(p.MailDomain) == domain) providers.push_back(std::move(p));
  if (providers.empty()) return {-1, Trace(ErrNoProvidersForEmail)};

  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  for (const auto& p : providers) {
    // This check sits inside the loop, so a missing plugin registry matters only once some
    // provider serves the domain.
    if (!pool) return {0, Trace(osteltypes::ErrPluginsNoSuchPlugin)};
    auto plugin = pool->Get(c, p.PluginName, osteltypes::kUserDB);
    if (!plugin) return {0, Trace(plugin.error())};
    auto udb = std::dynamic_pointer_cast<osteltypes::UserDBPlugin>(*plugin);
    if (!udb) return {0, Trace(osteltypes::ErrUnsupportedPluginInterface)};
    auto user = udb->UserByEmail(c, p.SourceID, address);
    if (!user) {
      // A "no user" error, even wrapped in another message, is an ordinary miss and is not logged;
      // other failures are logged at debug level and the next provider is tried.
      if (!commerr::Is(user.error(), osteltypes::ErrNoUserWithEmail))
        journal::Debug(c, Trace(user.error()));
      continue;
    }
    // An empty answer counts as an unknown user.
    if (user->empty()) continue;
    auto quota = udb->UserQuotaMB(c, p.SourceID, address);
    if (!quota) {
      journal::Debug(c, Trace(quota.error()));
      continue;
    }
    return {*quota, {}};
  }
  // Providers exist but none gave a quota, which the header reports as -1 without error.
  return {-1, {}};
}

}  // namespace ulvalibs::userdb
