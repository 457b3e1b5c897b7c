// Alias expansion across the user-database providers of the local domains.
#pragma once

#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace plugins::actions::userdb {

// The final addresses that mail for the address must reach, without the address itself,
// in no fixed order; empty when it is no alias. An expansion into another local domain is
// expanded there again, each address at most once per call, so aliases that name each
// other end. A failure to read the local domains or a database's failure to expand an
// address fails the call; every other problem is a debug line and is passed over.
commerr::Result<std::vector<std::string>> ExpandAlias(const ctx::Context& c,
                                                      const std::string& alias);
// The same with what the caller read once for this recipient: the local domains (as the
// mail-storage registry writes them) and the providers of the alias's domain
// (providersByEmail), so a caller that asks NormalEmail next reads neither again.
commerr::Result<std::vector<std::string>> ExpandAlias(
    const ctx::Context& c, const std::string& alias, const std::vector<std::string>& local_domains,
    const commerr::Result<std::vector<osteltypes::UserDBProvider>>& providers);

}  // namespace plugins::actions::userdb
