// The user-database side of a mailbox's quota on its own, for the storages' console pages:
// the quota in MB that the first provider of the domain knowing the user sets.
#pragma once

#include <cstdint>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"

namespace ulvalibs::userdb {

// "no providers for this email"
extern const commerr::Error ErrNoProvidersForEmail;

// domain is given in lower case. Values: the quota in MB; -1 with ErrNoProvidersForEmail
// (traced) when no provider serves the domain; -1 with no error when no provider knows the
// user; 0 with the traced error when the registry or a provider's plugin cannot be had.
// A provider that fails otherwise is logged and passed over.
osteltypes::ValueAndError<int64_t> GetUserQuotaMB(const ctx::Context& c, const std::string& domain,
                                                  const std::string& address);

}  // namespace ulvalibs::userdb
