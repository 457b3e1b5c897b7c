/*
 * Parses and formats MIME media type values such as Content-Type and Content-Disposition.
 * ParseMediaType lower-cases and checks the type, then reads parameters one at a time through
 * ConsumeMediaParam, built on ConsumeToken and ConsumeValue. Names containing '*' are held aside
 * and afterwards joined or decoded in RFC 2231 form via Decode2231 and the charset converter.
 * FormatMediaType goes the other way, choosing for each value a bare token, a quoted string or the
 * utf-8 RFC 2231 percent form. Its output parses back to the same map.
 */
#include "libs/rawmessage/media_type.h"

#include <fmt/format.h>

#include <optional>

#include "libs/percent/percent.h"
#include "libs/rawmessage/charset.h"
#include "libs/rawmessage/text_util.h"

namespace rawmessage {
namespace {

// These are the RFC 2045 tspecials. Together with space and control bytes they are what a token
// may not contain.
bool IsTSpecial(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty type, subtype or parameter name makes
// FormatMediaType return an empty string.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// These are the same six bytes that isspace accepts in the C locale, without depending on the
// current locale.
bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  return s;
}

// The leading token of s and the rest.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  // When no token is there, the rest equals s, which callers use to detect failure.
  size_t i = 0;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string; an empty value and s itself when neither is there.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  // An unquoted value may be an empty token; callers detect that case by the unchanged rest.
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  // Scanning starts after the opening quote and ends at the first unescaped quote. For example, "a
  // \"b\".txt" yields a "b".txt. "C:\dev\f.txt" keeps its backslashes because d and f are not
  // tspecials.
  for (size_t i = 1; i < v.size(); ++i) {
    char r = v[i];
    if (r == '"') return {out, v.substr(i + 1)};
    // A backslash before anything but a special is taken literally, the way clients that
    // send file paths unescaped expect.
    if (r == '\\' && i + 1 < v.size() && IsTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out += v[i + 1];
      ++i;
      continue;
    }
    // A CR or LF inside quotes fails the whole value, with v returned unchanged.
    if (r == '\r' || r == '\n') return {"", v};
    out += r;
  }
  return {"", v};  // no closing quote
}

// Holds the result of ConsumeMediaParam. rest is where the next parameter starts. ok is false on
// any malformed input, and the other fields are then left empty.
struct Param {
  std::string name, value;
  std::string_view rest;
  bool ok = false;
};

// Expects ';', a token name, '=' and a value, with whitespace allowed before and after ';' and
// '='.
Param ConsumeMediaParam(std::string_view v) {
  Param p;
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return p;
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after] = ConsumeToken(rest);
  if (name.empty()) return p;
  rest = TrimLeftSpace(after);
  if (rest.empty() || rest[0] != '=') return p;
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, rest2] = ConsumeValue(rest);
  // An empty value counts only if the rest moved, as it does for an empty quoted string. An
  // unchanged rest means no value, so "charset=" fails.
  if (value.empty() && rest2.data() == rest.data()) return p;
  // Only the name is lower-cased. For example, Boundary="AbC=_x" gives the name boundary with the
  // value AbC=_x.
  p.name = AsciiLower(name);
  p.value = std::move(value);
  p.rest = rest2;
  p.ok = true;
  return p;
}

// charset'language'percent-encoded (RFC 2231, section 4).
std::optional<std::string> Decode2231(std::string_view v) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped, but the charset must not be empty.
  std::string charset = AsciiLower(v.substr(0, a));
  if (charset.empty()) return std::nullopt;
  // A bad percent escape drops the whole value.
  auto raw = percent::Decode(v.substr(b + 1));
  if (!raw) return std::nullopt;
  // For these two charsets the decoded bytes are returned without conversion.
  if (charset == "us-ascii" || charset == "utf-8") return raw;
  // A charset FindCharset does not know makes the value undecodable. The caller then leaves the
  // parameter out, as with x-unknown.
  auto cs = FindCharset(charset);
  if (!cs) return std::nullopt;
  auto conv = ConvertToUtf8(*cs, *raw);
  if (!conv) return std::nullopt;
  return *conv;
}

// A type without '/subtype' passes, so Content-Disposition values such as attachment parse.
// "/plain" fails at the first token, and "text/" fails after the slash.
commerr::Error CheckMediaType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return commerr::New("mime: no media type");
  if (rest.empty()) return {};
  if (rest[0] != '/') return commerr::New("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return commerr::New("mime: expected token after slash");
  if (!rest2.empty()) return commerr::New("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

// Printable ASCII other than space and the tspecials.
bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !IsTSpecial(c); }

commerr::Result<osteltypes::MediaType> ParseMediaType(std::string_view v) {
  // The base runs to the first ';', or to the end when there is none. Only the base is lower-cased
  // and checked.
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  osteltypes::MediaType mt;
  mt.type = std::string(TrimSpace(AsciiLower(base)));
  if (auto err = CheckMediaType(mt.type)) return commerr::Unexpected(err);

  // Parameters whose names hold "*", by base name.
  std::map<std::string, Params> continuation;
  // Parameters are read from the original text, so values keep their case.
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    if (!p.ok) {
      // Anything that does not parse, other than a lone trailing ';', fails the whole value.
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is no error
      return commerr::Unexpected(commerr::New("mime: invalid media parameter"));
    }
    Params* pmap = &mt.params;
    // Names with '*' are parked under their base name (filename*0 under filename) and joined once
    // all parameters are read.
    if (size_t star = p.name.find('*'); star != std::string::npos)
      pmap = &continuation[p.name.substr(0, star)];
    // A repeated name is accepted when the values match (a=1; a=1) and is an error otherwise.
    if (auto it = pmap->find(p.name); it != pmap->end() && it->second != p.value)
      return commerr::Unexpected(commerr::New("mime: duplicate parameter name"));
    (*pmap)[p.name] = p.value;
    v = p.rest;
  }

  for (auto& [key, pieces] : continuation) {
    // A single extended parameter (name*) takes precedence over numbered pieces. If it does not
    // decode, the parameter is left out.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto dec = Decode2231(it->second)) mt.params[key] = *dec;
      continue;
    }
    std::string value;
    bool valid = false;
    // Pieces are joined from 0 upward until an index is missing in both plain and extended form,
    // so a set lacking piece 0 yields nothing. For example, filename*0*=utf-8''%D1%84 and
    // filename*1=".txt" give the decoded piece 0 followed by .txt.
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        value += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset'language' prefix. Later extended pieces are
      // percent-decoded and appended as bytes.
      if (n == 0) {
        if (auto dec = Decode2231(it->second)) value += *dec;
      } else if (auto dec = percent::Decode(it->second)) {
        value += *dec;
      }
    }
    // valid is set once any piece is found, even if that piece failed to decode and added nothing.
    if (valid) mt.params[key] = value;
  }
  return mt;
}

std::string FormatMediaType(std::string_view type, const Params& params) {
  std::string out;
  // A type without '/' is written as one lower-cased token. Otherwise both halves must be tokens.
  if (size_t slash = type.find('/'); slash == std::string_view::npos) {
    if (!IsToken(type)) return "";
    out = AsciiLower(type);
  } else {
    std::string_view major = type.substr(0, slash), sub = type.substr(slash + 1);
    if (!IsToken(major) || !IsToken(sub)) return "";
    out = AsciiLower(major) + "/" + AsciiLower(sub);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& [name, value] : params) {  // std::map: sorted by name
    out += "; ";
    if (!IsToken(name)) return "";
    out += AsciiLower(name);
    // A value needs the RFC 2231 form when any byte is a control other than tab or lies outside
    // printable ASCII.
    bool need_enc = false;
    for (unsigned char c : value)
      if ((c < ' ' || c > '~') && c != '\t') need_enc = true;
    if (need_enc) {
      // RFC 2231, section 4: attribute-char is any ASCII CHAR except SPACE, CTLs, "*", "'",
      // "%" or tspecials.
      out += "*=utf-8''";
      for (unsigned char c : value) {
        // Each byte that is not an attribute-char becomes %XX in upper-case hex. For example, a
        // space becomes %20, and each byte of a two-byte UTF-8 letter becomes its own escape, as
        // in %D1%84.
        if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
      }
      continue;
    }
    out += '=';
    // Token values are written bare. Anything else, an empty value included, is quoted.
    if (IsToken(value)) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      // Only quote and backslash are escaped. Both are tspecials, so ConsumeValue reads each one
      // back as the escaped character.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace rawmessage
