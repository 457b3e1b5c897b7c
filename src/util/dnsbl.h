// DNS blocklists (RFC 5782) that list a client address.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/dns/resolver.h"

namespace util {

// The blocklist zones asked, in this order.
inline constexpr std::array<std::string_view, 7> kDnsblZones = {
    "zen.spamhaus.org", "bl.spamcop.net",    "b.barracudacentral.org", "psbl.surriel.com",
    "bl.mailspike.net", "dnsbl.dronebl.org", "ix.dnsbl.manitu.net",
};

// The zones of kDnsblZones that list the client, through the system's resolver. Never
// fails: a lookup that fails only makes its zone not count.
std::vector<std::string> GetListedAt(const std::string& client_ip);

// The same with a given resolver and zones. The address text is resolved to addresses
// (a literal address stands for itself); each IPv4 address is asked for as its octets in
// reverse order, a dot and the zone. IPv6 addresses are not asked for.
std::vector<std::string> GetListedAt(const ctx::Context& c, dns::Resolver& resolver,
                                     const std::vector<std::string>& zones,
                                     const std::string& client_ip);

}  // namespace util
