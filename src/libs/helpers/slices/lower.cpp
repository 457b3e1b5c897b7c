// Unicode lower-casing through the C library's case tables of a UTF-8 locale object
// (never the process locale, which other code may change).
#include <locale.h>
#include <wctype.h>

#include <string>

#include "libs/helpers/slices/slices.h"
#include "libs/helpers/utf8/utf8.h"

namespace helpers::slices {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string LowerMapFunc(size_t, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    utf8::DecodedRune d = utf8::DecodeRune(std::string_view(text).substr(i));
    char32_t cp = d.rune;
    i += d.size;
    if (cp < 0x80) {
      out += char(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
      continue;
    }
    if (loc) cp = char32_t(towlower_l(wint_t(cp), loc));
    utf8::AppendRune(out, cp);
  }
  return out;
}

}  // namespace helpers::slices
