// Membership of a client IP address in a list setting of addresses and address blocks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace util {

// Whether ip lies in one of the entries of the list setting under key (any raw key): an
// address ("192.0.2.7", "::1") or a block in CIDR form ("10.0.0.0/8"). Entries that do
// not parse are skipped with a debug line. IPv4 and IPv6 never match each other, an
// IPv4 address written in IPv6 form included.
commerr::Result<bool> IPinCIDRlist(const ctx::Context& c, const std::string& key,
                                   const std::string& ip);

// The same test over entries already read.
bool IPinCIDRentries(const ctx::Context& c, const std::vector<std::string>& entries,
                     const std::string& ip);

}  // namespace util
