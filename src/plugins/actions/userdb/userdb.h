// The one road to the user-database plugins (type 1). A mail domain may be served by
// several providers (configured instances of a plugin, each with a source id); they are
// asked in registry order, so callers see one user database per domain: a yes-or-no
// question is true at the first yes, a lookup takes the first non-empty answer. A provider
// whose plugin is missing or fails is passed over with a debug line. Nothing here holds
// state: every call reads the registry anew. Errors are returned traced unless a comment
// says otherwise.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"

namespace plugins::actions::userdb {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using UserDB = std::shared_ptr<osteltypes::UserDBPlugin>;

// "no userdb provider for this email": no "@", or nothing after it.
extern const commerr::Error ErrNoProviderForEmail;
// "no providers for this email": the address's domain has no provider.
extern const commerr::Error ErrNoProvidersForEmail;
// "no userdb providers for this email": the same, as NormalEmail reports it.
extern const commerr::Error ErrNoUserDBProvidersForEmail;
// "no user with this email": no provider knows the address.
extern const commerr::Error ErrNoUserWithEmail;

// The user-database plugin of that name in the pass's pool.
Result<UserDB> getPlugin(const Context& c, const std::string& name);
// The providers whose domain equals the given one without regard to letter case, in
// registry order.
Result<std::vector<osteltypes::UserDBProvider>> GetProvidersByMailDomain(const Context& c,
                                                                         const std::string& domain);
// The providers of the address's domain (the text between the first and a second "@"), the
// address trimmed of white space first.
Result<std::vector<osteltypes::UserDBProvider>> providersByEmail(const Context& c,
                                                                 const std::string& address);

// Whether a provider of the address's domain accepts the password; with master set the
// address must also be one of the provider's master users. No provider (or no address):
// false. A refusal as soon as one provider refused the password of a user it knows, even
// when another failed; a refusal when every provider answered that it knows no such user.
// When a provider failed and none of the others knows the user, the first failure: the
// database that could not answer might have accepted the password, so the login is neither
// accepted nor refused (the check of util::AuthHelper).
Result<bool> Auth(const Context& c, const std::string& address, const std::string& password,
                  bool master);
// The user's mailbox address, lower-cased. No provider: ErrNoProvidersForEmail, untraced.
// When none knows the address and one of them failed (other than with "no user with this
// email"), that failure rather than ErrNoUserWithEmail.
Result<std::string> UserByEmail(const Context& c, const std::string& address);
// UserByEmail for a login (the lookup of util::AuthHelper) and for the owner of an SMTP
// sender: empty when the address names no mailbox (no provider serves it, none knows it), an
// error only when a lookup failed.
Result<std::string> LoginMailbox(const Context& c, const std::string& address);
// The address as the first provider that knows it writes it. When none does and one of
// them failed (other than with "no user with this email"), that failure.
Result<std::string> NormalEmail(const Context& c, const std::string& address);
// The same with the providers of the address's domain as the caller read them
// (providersByEmail), read once for a recipient that is also expanded as an alias.
Result<std::string> NormalEmail(const Context& c, const std::string& address,
                                const Result<std::vector<osteltypes::UserDBProvider>>& providers);
// The user's quota in MB from the first provider that knows the user; callers take -1 on
// failure.
Result<int64_t> UserQuotaMB(const Context& c, const std::string& address);

// The provider's stored configuration, unchecked.
Result<std::any> GetConfig(const Context& c, const std::string& plugin_name,
                           const std::string& source_id);
Result<std::vector<std::string>> GetLdapConnectionUris(const Context& c,
                                                       const std::string& plugin_name,
                                                       const std::string& source_id);
// The provider's console page; its value and error as the plugin gives them.
Result<std::any> Web(const Context& c, const std::string& plugin_name, const std::string& source_id,
                     const std::string& action, const osteltypes::FormValues& params);

}  // namespace plugins::actions::userdb
