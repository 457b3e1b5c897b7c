// Unicode lower-casing through the C library's case tables of a UTF-8 locale object
// (never the process locale, which other code may change).
#include <locale.h>
#include <wctype.h>

#include <string>

#include "libs/helpers/slices/slices.h"

namespace helpers::slices {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

// Decodes one code point; invalid or overlong sequences and surrogates decode as U+FFFD
// with a width of one byte.
char32_t DecodeAt(const std::string& s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return kReplacement;
  if (i + n > s.size()) return kReplacement;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  *width = n;
  return cp;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string LowerMapFunc(size_t, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    size_t w;
    char32_t cp = DecodeAt(text, i, &w);
    i += w;
    if (cp < 0x80) {
      out += char(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
      continue;
    }
    if (loc) cp = char32_t(towlower_l(wint_t(cp), loc));
    Encode(cp, out);
  }
  return out;
}

}  // namespace helpers::slices
