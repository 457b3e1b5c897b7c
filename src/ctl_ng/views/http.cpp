/*
 * Parses and compares request origins and writes small answers. SameOrigin reads the Host field
 * through ParseAuthority, taking the default port from whether the connection uses TLS. It reads
 * the Origin or Referer URL through UrlOrigin and then requires scheme, host and port to agree.
 * Redirect passes its target through EscapeLocation before it goes into the Location field and,
 * HTML-escaped, into the note body.
 */
#include "ctl_ng/views/http.h"

#include <openssl/evp.h>

#include <cctype>
#include <optional>

#include "libs/helpers/utf8/utf8.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::views {

namespace {

// The host is kept lowercased, and with its brackets for IPv6, so both sides of a comparison are
// normalised alike; port is always set, from the text or the scheme default.
struct HostPort {
  std::string host;
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to default_port.
std::optional<HostPort> ParseAuthority(std::string_view a, int default_port) {
  // Any "@" rejects the authority, so userinfo such as "user@host" never counts as a host.
  if (a.empty() || a.find('@') != std::string_view::npos) return std::nullopt;
  HostPort hp;
  std::string_view port;
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in host: "[::1]:8888" gives "[::1]" and 8888.
    hp.host = helpers::utf8::AsciiLower(a.substr(0, close + 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      // A second colon outside brackets is refused, so an unbracketed IPv6 address fails.
      if (a.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      port = a.substr(colon + 1);
      if (port.empty()) return std::nullopt;
      a = a.substr(0, colon);
    }
    if (a.empty()) return std::nullopt;
    hp.host = helpers::utf8::AsciiLower(a);
  }
  for (char c : hp.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return std::nullopt;
  if (port.empty()) {
    hp.port = default_port;
  } else {
    // At most five digits keeps p below 100000, so the int cannot overflow before the range check;
    // "0" and values above 65535 fail.
    if (port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p == 0 || p > 65535) return std::nullopt;
    hp.port = p;
  }
  return hp;
}

struct Origin {
  bool https = false;
  HostPort at;
};

// The origin of an absolute http(s) URL (an Origin value or a Referer).
std::optional<Origin> UrlOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = helpers::utf8::AsciiLower(url.substr(0, sep));
  int default_port;
  if (scheme == "http")
    default_port = 80;
  else if (scheme == "https")
    default_port = 443;
  else
    return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#"; anything after it, such as a Referer's path,
  // is ignored.
  auto at = ParseAuthority(rest.substr(0, rest.find_first_of("/?#")), default_port);
  if (!at) return std::nullopt;
  return Origin{scheme == "https", std::move(*at)};
}

std::string EscapeLocation(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes up to space, bytes from DEL up, and the quote, backslash and angle brackets become %XX
    // with uppercase hex: space (0x20) gives "%20". A "%" itself passes unchanged.
    if (c <= ' ' || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void Redirect(const web::Request& r, web::Response& w, std::string_view url, int status) {
  std::string location = EscapeLocation(url);
  w.status = status;
  w.headers.Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + plaztk::elements::Escape(location) + "\">" +
             (status == 301 ? "Moved Permanently" : "See Other") + "</a>.\n\n";
  } else {
    w.body.clear();
  }
}

void PlainError(web::Response& w, std::string_view text, int status) {
  w.status = status;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.body = std::string(text) + "\n";
}

std::string ClientAddress(std::string_view remote_addr) {
  // The port is cut at the last colon, so "[::1]:51234" first gives "[::1]", and the brackets are
  // then trimmed.
  size_t colon = remote_addr.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? remote_addr : remote_addr.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

bool SameOrigin(const web::Request& r) {
  auto own = ParseAuthority(r.headers.Get("Host"), r.tls ? 443 : 80);
  if (!own) return false;
  std::string source = r.headers.Get("Origin");
  // Referer is consulted only when Origin is absent; an Origin such as "null" is still used, and
  // it fails.
  if (source.empty()) source = r.headers.Get("Referer");
  if (source.empty()) return false;
  auto from = UrlOrigin(source);
  // An https Origin on a plain connection fails even when host and port are the same.
  return from && from->https == r.tls && from->at.host == own->host && from->at.port == own->port;
}

std::string SafeReturnPath(std::string_view rurl) {
  if (rurl.empty() || rurl.front() != '/') return "/";
  // A second "/" or "\" would make a browser read the rest as another host.
  if (rurl.size() > 1 && (rurl[1] == '/' || rurl[1] == '\\')) return "/";
  // Browsers drop tabs and line breaks inside URLs, which could turn "/\t/x" into "//x".
  for (char ch : rurl) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return "/";
  }
  return std::string(rurl);
}

}  // namespace ctl_ng::views
