// Splitting text into words: a word is a longest run of code points for which a
// separator test is false. Positions are counted in code points, not bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helpers::uc {

using SepFunc = std::function<bool(char32_t)>;

// The start and end (one past the last character) of each word, in code points.
// Invalid UTF-8 bytes count as one U+FFFD character each.
std::vector<std::pair<int, int>> WordsEdges(std::string_view text, const SepFunc& sep);
// The words in order, as UTF-8 (an invalid byte comes back as U+FFFD).
std::vector<std::string> Words(std::string_view text, const SepFunc& sep);
// True when c is neither a letter (Unicode categories Lu, Ll, Lt, Lm, Lo) nor a decimal
// digit: below U+0100 only '0'..'9', from U+0100 on the category Nd.
bool SepIsNotAlphaNum(char32_t c);

bool IsLetter(char32_t c);
bool IsDecimalDigit(char32_t c);

// UTF-8 to code points and back, with U+FFFD for each invalid byte.
std::u32string DecodeRunes(std::string_view text);
std::string EncodeRunes(std::u32string_view runes);

}  // namespace helpers::uc
