// Groups and the global address list, joined over the user-database providers of a mail
// domain in registry order. Repeated texts are dropped, the first copy kept. Unlike the
// user lookups, a broken provider ends the call: a partial group list would silently
// change who a rule or a share reaches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace plugins::actions::userdb {

// "no userdb providers for this domain"
extern const commerr::Error ErrNoUserDBProvidersForDomain;

// The errors below: ErrNoUserDBProvidersForEmail when the domain has no provider.
commerr::Result<std::vector<std::string>> GetGroups(const ctx::Context& c,
                                                    const std::string& domain);
commerr::Result<std::vector<std::string>> GetGroupEmails(const ctx::Context& c,
                                                         const std::string& domain);
commerr::Result<std::vector<std::string>> GetUserGroups(const ctx::Context& c,
                                                        const std::string& address);
// Only providers marked for the global address list take part.
commerr::Result<std::vector<std::string>> GetGALObjects(const ctx::Context& c,
                                                        const std::string& domain);
// The entry of the first marked provider that knows the address; none when no one does.
// ErrNoUserDBProvidersForDomain when the domain has no provider.
commerr::Result<std::optional<osteltypes::GALObjectInfo>> GetObjectInfo(const ctx::Context& c,
                                                                        const std::string& domain,
                                                                        const std::string& address);

}  // namespace plugins::actions::userdb
