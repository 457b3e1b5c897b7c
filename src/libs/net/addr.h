// Socket address texts in the one form the logs and the protocols use: "ip:port", with
// IPv6 in brackets ("[::1]:25") and IPv4-mapped IPv6 shown as plain IPv4.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace net {

// "host:port", bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, int port);
// The text of a socket address; empty for families other than IPv4 and IPv6.
std::string SockaddrText(const sockaddr* sa, socklen_t len);
// The IP part of "ip:port" / "[ip]:port" texts; nullopt when the text has no port.
std::optional<std::string> HostOf(std::string_view hostport);
// Whether the text is an IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view host);

}  // namespace net
