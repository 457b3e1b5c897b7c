/*
 * UTF-8 decoding and encoding of single code points, plus the quoting that error texts use to show
 * a piece of input. QuoteText decodes one rune at a time and hands each valid rune to
 * AppendEscaped. For an invalid sequence it prints the offending byte as \xNN and moves on by one
 * byte, so decoding resynchronises at the next byte. IsPrintable decides which runes may appear
 * literally, so no invisible or control character can pass into an error text unescaped.
 */
#include "libs/ostelmail/address_text.h"

#include <fmt/format.h>

namespace ostelmail {
namespace {

// ASCII passes only for 0x20..0x7E. Beyond ASCII it refuses C1 controls, surrogates, code points
// past U+10FFFF, the listed spaces and format ranges, private use and noncharacters. (r & 0xFFFE)
// == 0xFFFE matches the last two code points of every plane, for example 0x1FFFE and 0x1FFFF.
bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
  // Spaces other than U+0020, format characters, separators and private use are shown
  // escaped so that an error text never hides what the input held.
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x202F || r == 0x205F ||
      r == 0x3000 || r == 0xFEFF)
    return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

}  // namespace

// s must be non-empty, since p[0] is read unconditionally. Every malformed case yields
// {kRuneError, 1}, so callers advance one byte: a bad lead (0x80..0xC1 or above 0xF4), a missing
// continuation, an overlong form or a surrogate. For "\xc3.", the '.' (0x2E) is not a
// continuation, so one byte is consumed.
DecodedRune DecodeRune(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // The bound check turns a sequence cut off at the end of the view into an error instead of a
  // read past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

// Surrogates and values past U+10FFFF are replaced before encoding. Example: U+0416 encodes as
// 0xC0|(0x416>>6)=0xD0 followed by 0x80|0x16=0x96.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscaped(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

// A code point that cannot be encoded is replaced before quoting, so the output is always
// well-formed.
std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace ostelmail
