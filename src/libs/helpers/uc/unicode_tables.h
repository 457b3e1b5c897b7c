// Code point ranges of the Unicode categories the word splitter needs (generated).
#pragma once

#include <cstddef>

namespace helpers::uc::tables {

struct Range {
  char32_t lo, hi;
};

extern const Range kLetter[];
extern const size_t kLetterSize;
extern const Range kDecimalDigit[];
extern const size_t kDecimalDigitSize;

}  // namespace helpers::uc::tables
