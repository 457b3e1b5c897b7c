// Text helpers of the address parser: UTF-8 decoding one character at a time, and the
// double-quoted forms in which error texts show a piece of input (escapes for control
// characters, invalid bytes as \x.. so that an error text is always printable).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostelmail {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken; 1 with kRuneError for an invalid or truncated sequence
};

// Decodes the character at the front of s; s must not be empty. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);
// Whether the decoded character is an invalid byte rather than a real U+FFFD.
inline bool IsInvalid(const DecodedRune& d) { return d.rune == kRuneError && d.size == 1; }
void AppendRune(std::string& out, char32_t r);

// s in double quotes, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// unprintable characters as \xNN, \uNNNN or \UNNNNNNNN, and invalid bytes as \xNN.
std::string QuoteText(std::string_view s);
// One character in single quotes, escaped the same way (a single quote as \').
std::string QuoteRune(char32_t r);

}  // namespace ostelmail
