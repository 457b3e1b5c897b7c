/*
 * Writes and reads Go-style quoted literals. Quote decodes its input one rune at a time with
 * DecodeRune. Each invalid byte goes to AppendHex as \xNN, and every other rune goes to
 * AppendEscaped, which picks a backslash escape, the raw UTF-8 from AppendRune, or a hex escape as
 * IsPrintable decides. Unquote copies back-quoted text apart from carriage returns, and feeds
 * double- and single-quoted text to UnquoteChar, which consumes one character or escape from the
 * front of the view it is handed. QuoteRune shares AppendEscaped, with the single quote as the
 * escaped quote.
 */
#include "libs/helpers/utf8/quote.h"

#include <cstdint>

#include "libs/helpers/utf8/utf8.h"
#include "libs/percent/percent.h"

namespace helpers::utf8 {
namespace {

bool IsPrintable(char32_t r) {
  // Printable ASCII is 0x20..0x7E, so DEL (0x7F) falls through to an escape.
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
  // Planes 15 and 16 are private use as a whole.
  if (r >= 0xF0000) return false;
  // The mask catches the last two code points of every plane: 0x1FFFE & 0xFFFE and 0x1FFFF &
  // 0xFFFE are both 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// A backslash, the letter and the value in lower-case hex over the given number of digits.
void AppendHex(std::string& out, char letter, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += letter;
  // Digits are emitted from the highest nibble down. For v 0x7F over 2 digits, the shifts are 4
  // then 0, giving "7f". Bits above the digit count are dropped.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  // Both characters are printable, so this check must come before IsPrintable or they would be
  // copied raw. Only the literal's own quote is escaped, so Quote leaves a single quote bare.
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
    AppendHex(out, 'x', r, 2);
  } else if (r < 0x10000) {
    AppendHex(out, 'u', r, 4);
  } else {
    AppendHex(out, 'U', r, 8);
  }
}

// Reads one character or escape at the front of s inside a literal quoted with quote and
// appends its bytes to out; false for a bad escape or an unescaped quote.
bool UnquoteChar(std::string_view& s, char quote, std::string& out) {
  // s must not be empty; Unquote's loop only calls this with a non-empty rest.
  char c = s[0];
  if (c == quote) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    DecodedRune d = DecodeRune(s);
    // For an invalid byte d.size is 1, so the following byte is decoded afresh.
    AppendRune(out, d.rune);  // an invalid byte is U+FFFD here
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out += c;
    s.remove_prefix(1);
    return true;
  }
  // This is reached only when the backslash is the last byte, which means there is no closing
  // quote after it.
  if (s.size() < 2) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
    case '"':
      // Only the escaped form of the enclosing quote is accepted, so \' inside double quotes is
      // refused.
      if (e != quote) return false;
      out += e;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = percent::HexValue(s[i]);
        if (h < 0) return false;
        v = v << 4 | uint32_t(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out += static_cast<char>(v);  // one byte, UTF-8 or not
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    default:
      break;
  }
  // e is the first of exactly three octal digits. For \101, v is 1, then 8, then 65 ('A').
  if (e < '0' || e > '7' || s.size() < 2) return false;
  uint32_t v = uint32_t(e - '0');
  for (int i = 0; i < 2; ++i) {
    if (s[i] < '0' || s[i] > '7') return false;
    v = v << 3 | uint32_t(s[i] - '0');
  }
  // A first digit of 4..7 overflows a byte: \400 gives 256 and is refused.
  if (v > 255) return false;
  s.remove_prefix(2);
  out += static_cast<char>(v);
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) {
      // A truncated sequence such as "\xe2\x82" is escaped byte by byte, because d.size is 1 for
      // each.
      AppendHex(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscaped(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // After clamping, AppendEscaped finds U+FFFD printable and writes it raw.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

std::optional<std::string> Unquote(std::string_view s) {
  // Fewer than two bytes cannot hold both an opening and a closing quote.
  if (s.size() < 2) return std::nullopt;
  const char quote = s.front();
  if (quote == '`') {
    if (s.back() != '`') return std::nullopt;
    std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : inner)
      if (c != '\r') out += c;
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  std::string out;
  std::string_view rest = s.substr(1);
  int chars = 0;
  // An escaped quote is consumed inside UnquoteChar, so only an unescaped one stops this loop.
  while (!rest.empty() && rest.front() != quote) {
    // A raw newline is refused, while the \n escape is still read by UnquoteChar.
    if (rest.front() == '\n' || !UnquoteChar(rest, quote, out)) return std::nullopt;
    ++chars;
  }
  // The closing quote must be the last byte. For "\"a\" ", rest is "\" " with size 2, so it fails.
  if (rest.size() != 1) return std::nullopt;  // no closing quote, or text after it
  // chars counts characters and escapes, not bytes, so 'я' (two bytes) counts as one.
  if (quote == '\'' && chars != 1) return std::nullopt;
  return out;
}

}  // namespace helpers::utf8
