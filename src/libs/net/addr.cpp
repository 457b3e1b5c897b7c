/*
 * Formats and parses "host:port" texts for IPv4 and IPv6. Kernel socket addresses become
 * "ip:port", "[ipv6%zone]:port", or plain "ip:port" for IPv4-mapped IPv6. HostOf splits texts by
 * bracket and colon count, and IsIPLiteral checks them with inet_pton.
 */
#include "libs/net/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

namespace net {

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 literal: ("::1", 25) gives "[::1]:25", while ("mail", 25) gives
  // "mail:25".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A mapped address keeps its IPv4 part in the last four of its sixteen bytes.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    // A nonzero scope becomes %interface name, or %index when no interface matches that index.
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(in6->sin6_scope_id, ifname))
        host += fmt::format("%{}", ifname);
      else
        host += fmt::format("%{}", in6->sin6_scope_id);
    }
    return fmt::format("[{}]:{}", host, port);
  }
  return {};
}

std::optional<std::string> HostOf(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // The bracket form needs "]:" right after the host.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return std::nullopt;
    return std::string(hp.substr(1, close - 1));
  }
  size_t colon = hp.rfind(':');
  // Without brackets exactly one colon is allowed, so a bare "::1" yields nullopt.
  if (colon == std::string_view::npos || hp.find(':') != colon) return std::nullopt;
  return std::string(hp.substr(0, colon));
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return true;
  // A zone ("fe80::1%eth0") is allowed after an IPv6 literal.
  std::string base = h.substr(0, h.find('%'));
  return inet_pton(AF_INET6, base.c_str(), &a6) == 1;
}

}  // namespace net
