/*
 * Asks DNS blocklist zones whether a client is listed, using the reversed-octet names of RFC 5782.
 * The client text is taken as a literal address or resolved to its addresses. Only IPv4 addresses
 * are kept, IPv4-mapped IPv6 ones included. A zone counts as listing the client when any lookup of
 * its name succeeds. A failure of the resolver, the host lookup or a zone query only leaves zones
 * out.
 */
#include "util/dnsbl.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <optional>

namespace util {
namespace {

// The four octets of an IPv4 address, also when it is written in IPv6 form
// (::ffff:a.b.c.d).
std::optional<std::array<unsigned char, 4>> V4Octets(const std::string& ip) {
  std::array<unsigned char, 16> b{};
  if (ip.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, ip.c_str(), b.data()) == 1) return std::array{b[0], b[1], b[2], b[3]};
  if (inet_pton(AF_INET6, ip.c_str(), b.data()) == 1) {
    // ::ffff:a.b.c.d has ten zero bytes and then two 0xFF bytes; any other IPv6 address, "::1"
    // included, yields no IPv4 octets.
    for (int i = 0; i < 10; ++i)
      if (b[i]) return std::nullopt;
    if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
    return std::array{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

// The NUL test keeps an address followed by a NUL and more bytes from passing as a literal, since
// inet_pton stops at the first NUL.
bool IsLiteral(const std::string& ip) {
  unsigned char b[16];
  return ip.find('\0') == std::string::npos &&
         (inet_pton(AF_INET, ip.c_str(), b) == 1 || inet_pton(AF_INET6, ip.c_str(), b) == 1);
}

}  // namespace

std::vector<std::string> GetListedAt(const ctx::Context& c, dns::Resolver& resolver,
                                     const std::vector<std::string>& zones,
                                     const std::string& client_ip) {
  std::vector<std::string> addrs;
  if (IsLiteral(client_ip)) {
    addrs.push_back(client_ip);
  } else {
    auto r = resolver.LookupHost(c, client_ip);
    if (!r) return {};
    addrs = std::move(*r);
  }
  std::vector<std::array<unsigned char, 4>> v4;
  for (const auto& a : addrs)
    if (auto o = V4Octets(a)) v4.push_back(*o);
  if (v4.empty()) return {};

  std::vector<std::string> listed;
  for (const std::string& zone : zones) {
    bool hit = false;
    for (const auto& o : v4) {
      std::string name = fmt::format("{}.{}.{}.{}.{}", o[3], o[2], o[1], o[0], zone);
      if (resolver.LookupHost(c, name)) {
        hit = true;
        break;
      }
    }
    if (hit) listed.push_back(zone);
  }
  return listed;
}

std::vector<std::string> GetListedAt(const std::string& client_ip) {
  auto res = dns::NewResolver({});
  if (!res) return {};
  std::vector<std::string> zones(kDnsblZones.begin(), kDnsblZones.end());
  return GetListedAt(ctx::Background(), **res, zones, client_ip);
}

}  // namespace util
