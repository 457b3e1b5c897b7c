/*
 * Decodes UTF-8 into code points, classifies each one by binary search over sorted range tables,
 * and cuts words as code-point index ranges. Words then re-encodes each range to UTF-8.
 */
#include "libs/helpers/uc/uc.h"

#include <algorithm>

#include "libs/helpers/uc/unicode_tables.h"
#include "libs/helpers/utf8/utf8.h"

namespace helpers::uc {
namespace {

// upper_bound finds the first range whose lo is above c, so only the range before it can hold c.
// With ranges {0x41,0x5A} and {0x61,0x7A} and c = 0x60, the candidate is the first range, whose hi
// of 0x5A rejects c. The table must be sorted by lo.
bool InRanges(const tables::Range* r, size_t n, char32_t c) {
  const tables::Range* end = r + n;
  auto it =
      std::upper_bound(r, end, c, [](char32_t v, const tables::Range& x) { return v < x.lo; });
  return it != r && c <= (it - 1)->hi;
}

}  // namespace

bool IsLetter(char32_t c) { return InRanges(tables::kLetter, tables::kLetterSize, c); }

bool IsDecimalDigit(char32_t c) {
  // Below U+0100, only ASCII digits count, whatever the table holds.
  if (c < 0x100) return c >= '0' && c <= '9';
  return InRanges(tables::kDecimalDigit, tables::kDecimalDigitSize, c);
}

bool SepIsNotAlphaNum(char32_t c) { return !IsLetter(c) && !IsDecimalDigit(c); }

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::DecodedRune d = utf8::DecodeRune(s);
    out += d.rune;
    s.remove_prefix(d.size);
  }
  return out;
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t cp : runes) utf8::AppendRune(out, cp);
  return out;
}

namespace {

// start of -1 means no word is open. A separator closes the open word, and a word that reaches the
// end is closed after the loop. For "  hello," this gives (2, 7).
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
  // Cut in the caller's thread: a word is a copy of a few bytes, far less than starting a
  // thread would cost, and this runs for every body condition of every delivery.
  std::u32string runes = DecodeRunes(text);
  std::vector<std::string> out;
  for (const auto& [from, to] : EdgesOf(runes, sep))
    out.push_back(EncodeRunes(std::u32string_view(runes).substr(size_t(from), size_t(to - from))));
  return out;
}

}  // namespace helpers::uc
