// UTF-8 one code point at a time, the one decoder and encoder every text layer uses: the
// message reader, the address parser, IMAP mailbox names and settings values all agree
// on what counts as valid UTF-8. Also what white space is, for trimming typed values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace helpers::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes taken; 1 with kRuneError for an invalid or truncated sequence
};

// Decodes the character at the front of s; s must not be empty (an empty s gives
// kRuneError over no bytes). Overlong forms, surrogates and values above U+10FFFF are
// invalid.
DecodedRune DecodeRune(std::string_view s);
// Whether the decoded character is an invalid byte rather than a real U+FFFD.
inline bool IsInvalid(const DecodedRune& d) { return d.rune == kRuneError && d.size == 1; }
// Appends r as UTF-8; a surrogate or a value above U+10FFFF is written as kRuneError.
void AppendRune(std::string& out, char32_t r);

// Unicode white space: tab, LF, VT, FF, CR, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// s without leading and trailing white space (IsSpace). Bytes that are not valid UTF-8,
// overlong forms of white space among them, are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace helpers::utf8
