// URL references (RFC 3986) read and written the way Go's net/url does, error texts
// included: hrefs and Destination headers come from clients that expect exactly that.
#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/percent/percent.h"
#include "libs/webdav/internal/text_forms.h"

namespace webdav::internal {
namespace {

// Selects the URL part being escaped or unescaped; each part leaves a different set of bytes
// unescaped.
enum class Part { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and -_.~ are never escaped. Hosts and zones also keep sub-delimiters, brackets,
// colon, angle brackets and the double quote. Of the reserved set, a path escapes only '?',
// userinfo escapes '@', '/', '?' and ':', and a fragment escapes none of them. Everything else is
// escaped.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Reached only for the reserved bytes listed above; a host or zone that gets here ('/', '?'
      // or '@') falls out to be escaped.
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        default:
          break;
      }
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Percent-encodes each byte that ShouldEscape picks, one byte per call to percent::Encode.
std::string Escape(std::string_view s, Part part) {
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += percent::Encode(std::string_view(reinterpret_cast<const char*>(&c), 1));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

commerr::Error EscapeError(std::string_view s) {
  return commerr::New("invalid URL escape " + helpers::utf8::Quote(s));
}

// Validates the text first and decodes it with percent::Decode only after it passes. Every '%'
// must be followed by two hex digits, and a host may escape only bytes 0x80 and above, or "%25".
// Raw ASCII bytes that a host would escape are refused in hosts and zones.
commerr::Result<std::string> Unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The i + 2 test rejects a '%' with fewer than two bytes after it; the quoted text is what
      // remains, e.g. "%4" for "a%4".
      if (i + 2 >= s.size() || percent::HexValue(s[i + 1]) < 0 || percent::HexValue(s[i + 2]) < 0)
        return commerr::Unexpected(EscapeError(s.substr(i, 3)));
      std::string_view esc = s.substr(i, 3);
      int v = percent::HexValue(s[i + 1]) << 4 | percent::HexValue(s[i + 2]);
      // A host may escape only bytes outside ASCII, and "%25" for IPv6 zones (RFC 6874);
      // a zone only what a host could hold unescaped.
      if (part == Part::kHost && v < 0x80 && esc != "%25")
        return commerr::Unexpected(EscapeError(esc));
      // A zone also accepts an escaped blank, which a host would escape.
      if (part == Part::kZone && esc != "%25" && v != ' ' &&
          ShouldEscape(static_cast<unsigned char>(v), Part::kHost))
        return commerr::Unexpected(EscapeError(esc));
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && ShouldEscape(c, part))
      return commerr::Unexpected(commerr::New(
          "invalid character " + helpers::utf8::Quote(s.substr(i, 1)) + " in host name"));
    ++i;
  }
  return *percent::Decode(s);
}

// True when each byte is a reserved character or '%', or one that the part leaves unescaped.
// Escaped uses it to decide whether a received raw form can be reused.
bool ValidEncoded(std::string_view s, Part part) {
  for (unsigned char c : s) {
    if (std::string_view("!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    if (ShouldEscape(c, part)) return false;
  }
  return true;
}

// Accepts an empty port, or ':' followed only by digits; ":" alone and ":080" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// A bracketed host has its port checked after the last ']'. If it holds "%25", it is unescaped in
// three pieces: the address before the zone as a host, the zone up to ']' as a zone, and ']'
// onward as a host. For an unbracketed host, the text from the last ':' must be a valid port:
// "h:8080" passes, while "h:x" fails with invalid port ":x".
commerr::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return commerr::Unexpected(commerr::New("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port))
      return commerr::Unexpected(
          commerr::New(fmt::format("invalid port {} after host", helpers::utf8::Quote(port))));
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Part::kHost);
      if (!a) return a;
      auto b = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!b) return b;
      auto c = Unescape(host.substr(close), Part::kHost);
      if (!c) return c;
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port))
      return commerr::Unexpected(
          commerr::New(fmt::format("invalid port {} after host", helpers::utf8::Quote(port))));
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

commerr::Error ParseAuthority(std::string_view authority, Href& u) {
  // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return commerr::New("net/url: invalid userinfo");
  // Only the first ':' splits the name from the password, so the password may hold more colons.
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Part::kUserPassword);
  if (!name) return name.error();
  u.User = UserInfo{std::move(*name), std::nullopt};
  if (colon != std::string_view::npos) {
    auto pass = Unescape(info.substr(colon + 1), Part::kUserPassword);
    if (!pass) return pass.error();
    u.User->Password = std::move(*pass);
  }
  return {};
}

// Splits off a scheme ("http:"); a text that starts like none has none.
commerr::Error SplitScheme(std::string_view& rest, std::string& scheme) {
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return commerr::New("missing protocol scheme");
      scheme = helpers::utf8::AsciiLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    return {};
  }
  return {};
}

// Rejects control bytes and treats "*" as a bare path. It then takes the scheme, the query, then
// either an opaque part or an authority, and finally the path, each step cutting rest.
commerr::Error ParseReference(std::string_view raw, Href& u) {
  for (unsigned char c : raw)
    if (c < ' ' || c == 0x7F) return commerr::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return {};
  }
  std::string_view rest = raw;
  if (commerr::Error err = SplitScheme(rest, u.Scheme)) return err;
  // A lone trailing '?' sets ForceQuery so the empty query is written back. Otherwise everything
  // after the first '?' is the raw query, left escaped.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = rest;  // a rootless path after a scheme (RFC 3986)
      return {};
    }
    // RFC 3986 section 3.3: the first segment of a relative-path reference has no colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return commerr::New("first path segment in URL cannot contain colon");
  }
  // An authority follows "//", except that without a scheme "///" starts a path. With a scheme and
  // a single '/', OmitHost records the missing "//", so "file:/x" is written back without one.
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (commerr::Error err = ParseAuthority(authority.substr(0, slash), u)) return err;
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // The received form is kept only when the default escaping would write it otherwise.
  if (Escape(u.Path, Part::kPath) != rest) u.RawPath = rest;
  return {};
}

// The escaped form of a decoded part, preferring raw when it is a valid encoding of it.
std::string Escaped(const std::string& decoded, const std::string& raw, Part part) {
  if (!raw.empty() && ValidEncoded(raw, part)) {
    // A raw form that does not decode to the given decoded value is ignored.
    auto back = Unescape(raw, part);
    if (back && *back == decoded) return raw;
  }
  return Escape(decoded, part);
}

}  // namespace

// Splits at the first '#': the reference before it is parsed, and the rest is the fragment, kept
// in RawFragment only when default escaping would write it differently. Errors quote the reference
// alone when it fails, or the whole text when the fragment fails.
commerr::Result<Href> Href::Parse(std::string_view text) {
  Href u;
  size_t hash = text.find('#');
  std::string_view ref = text.substr(0, hash);
  auto fail = [](std::string_view shown, const commerr::Error& err) {
    return commerr::Unexpected(
        commerr::New(fmt::format("parse {}: {}", helpers::utf8::Quote(shown), err.Text())));
  };
  if (commerr::Error err = ParseReference(ref, u)) return fail(ref, err);
  if (hash == std::string_view::npos) return u;
  std::string_view frag = text.substr(hash + 1);
  auto decoded = Unescape(frag, Part::kFragment);
  if (!decoded) return fail(text, decoded.error());
  u.Fragment = std::move(*decoded);
  if (Escape(u.Fragment, Part::kFragment) != frag) u.RawFragment = frag;
  return u;
}

std::string Href::EscapedPath() const {
  std::string escaped = Escaped(Path, RawPath, Part::kPath);
  // The asterisk of "OPTIONS *" stays bare unless a received form of it is kept.
  if (Path == "*" && escaped != RawPath) return "*";
  return escaped;
}

// Writes the scheme, then either the opaque part or "//" with userinfo and host, then the path,
// query and fragment. "//" is left out when OmitHost is set with no host or user, or when host,
// path and user are all empty.
std::string Href::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
      if (!Host.empty() || !Path.empty() || User) out += "//";
      if (User) {
        out += Escape(User->Username, Part::kUserPassword);
        if (User->Password) out += ":" + Escape(*User->Password, Part::kUserPassword);
        out += "@";
      }
      out += Escape(Host, Part::kHost);
    }
    std::string path = EscapedPath();
    // A path without a leading '/' after a host gets one, so host "h" and path "x" give "//h/x".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // RFC 3986 section 4.2: a colon in the first segment would read as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  // RawQuery is written exactly as held, with no escaping.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Escaped(Fragment, RawFragment, Part::kFragment);
  return out;
}

// On a parse error, *this is left unchanged.
commerr::Error Href::UnmarshalText(std::string_view text) {
  auto u = Parse(text);
  if (!u) return u.error();
  *this = std::move(*u);
  return {};
}

}  // namespace webdav::internal
