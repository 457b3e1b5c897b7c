#include "libs/helpers/utf8/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace helpers::utf8 {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r, min;
  // C0, C1 and F5..FF never start a sequence; 80..BF are continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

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

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The width of the white-space character that ends s; 0 when s does not end in one.
size_t SpaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    DecodedRune d = DecodeRune(s.substr(s.size() - n));
    if (d.size == n && !IsInvalid(d)) return IsSpace(d.rune) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d) || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

namespace {

// Lives until exit; null (no such locale) means ASCII folding only.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string ToLower(std::string_view s, InvalidBytes invalid) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  while (!s.empty()) {
    // A run of ASCII is lowered in place, without a check of room per byte.
    size_t run = 0;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    if (run > 0) {
      const size_t at = out.size();
      out.resize(at + run);
      char* o = out.data() + at;
      for (size_t i = 0; i < run; ++i) o[i] = AsciiLower(s[i]);
      s.remove_prefix(run);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (IsInvalid(d) && invalid == InvalidBytes::kKeep) {
      out += s[0];
    } else {
      char32_t r = d.rune;
      if (loc) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
      AppendRune(out, r);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {

// The runes outside ASCII that lower to an ASCII letter (the Kelvin sign to "k", for one),
// as UTF-8.
const std::vector<std::string>& LowerIntoAscii() {
  static const std::vector<std::string> runes = [] {
    std::vector<std::string> out;
    locale_t loc = Utf8Locale();
    if (!loc) return out;
    for (char32_t r = 0x80; r <= 0x10FFFF; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;
      if (towlower_l(static_cast<wint_t>(r), loc) < 0x80) {
        out.emplace_back();
        AppendRune(out.back(), r);
      }
    }
    return out;
  }();
  return runes;
}

// Whether text holds want (ASCII, lower case) with the ASCII letters of text lowered.
bool HoldsAsciiFolded(std::string_view text, std::string_view want) {
  const char first = want[0];
  const char upper = AsciiUpper(first);
  const char* p = text.data();
  const char* const last = text.data() + text.size() - want.size();  // the last start
  while (p <= last) {
    const size_t span = static_cast<size_t>(last - p) + 1;
    const auto* hit = static_cast<const char*>(std::memchr(p, first, span));
    if (upper != first) {
      const size_t before = hit ? static_cast<size_t>(hit - p) : span;
      if (const auto* up = static_cast<const char*>(std::memchr(p, upper, before))) hit = up;
    }
    if (!hit) return false;
    size_t i = 1;
    while (i < want.size() && AsciiLower(hit[i]) == want[i]) ++i;
    if (i == want.size()) return true;
    p = hit + 1;
  }
  return false;
}

}  // namespace

bool LoweredContains(std::string_view text, std::string_view want) {
  if (want.empty()) return true;
  const bool ascii = std::all_of(want.begin(), want.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x80 && !(ch >= 'A' && ch <= 'Z');
  });
  if (!ascii) return ToLower(text).find(want) != std::string::npos;
  if (want.size() > text.size()) return false;
  // ASCII bytes lower to themselves or their small letter, every other rune to a rune outside
  // ASCII except those few, so without them only the ASCII of text can hold want.
  if (HoldsAsciiFolded(text, want)) return true;
  for (const std::string& r : LowerIntoAscii())
    if (text.find(r) != std::string_view::npos)
      return ToLower(text).find(want) != std::string::npos;
  return false;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace helpers::utf8
