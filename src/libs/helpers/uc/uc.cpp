#include "libs/helpers/uc/uc.h"

#include <algorithm>
#include <thread>

#include "libs/helpers/slices/slices.h"
#include "libs/helpers/uc/unicode_tables.h"

namespace helpers::uc {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool InRanges(const tables::Range* r, size_t n, char32_t c) {
  const tables::Range* end = r + n;
  auto it =
      std::upper_bound(r, end, c, [](char32_t v, const tables::Range& x) { return v < x.lo; });
  return it != r && c <= (it - 1)->hi;
}

}  // namespace

bool IsLetter(char32_t c) { return InRanges(tables::kLetter, tables::kLetterSize, c); }

bool IsDecimalDigit(char32_t c) {
  if (c < 0x100) return c >= '0' && c <= '9';
  return InRanges(tables::kDecimalDigit, tables::kDecimalDigitSize, c);
}

bool SepIsNotAlphaNum(char32_t c) { return !IsLetter(c) && !IsDecimalDigit(c); }

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out += char32_t(c);
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0)
      n = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      n = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      n = 4, cp = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += kReplacement;
      ++i;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t cp : runes) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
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
  return out;
}

namespace {

std::vector<std::pair<int, int>> EdgesOf(const std::u32string& runes, const SepFunc& sep) {
  std::vector<std::pair<int, int>> edges;
  int start = -1;
  for (size_t i = 0; i < runes.size(); ++i) {
    bool is_sep = sep(runes[i]);
    if (!is_sep && start < 0) start = int(i);
    if (is_sep && start >= 0) {
      edges.emplace_back(start, int(i));
      start = -1;
    }
  }
  if (start >= 0) edges.emplace_back(start, int(runes.size()));
  return edges;
}

}  // namespace

std::vector<std::pair<int, int>> WordsEdges(std::string_view text, const SepFunc& sep) {
  return EdgesOf(DecodeRunes(text), sep);
}

std::vector<std::string> Words(std::string_view text, const SepFunc& sep) {
  std::u32string runes = DecodeRunes(text);
  auto edges = EdgesOf(runes, sep);
  int procs = int(std::thread::hardware_concurrency());
  return slices::GoMap(edges, procs > 0 ? procs : 1, [&](size_t, const std::pair<int, int>& e) {
    return EncodeRunes(
        std::u32string_view(runes).substr(size_t(e.first), size_t(e.second - e.first)));
  });
}

}  // namespace helpers::uc
