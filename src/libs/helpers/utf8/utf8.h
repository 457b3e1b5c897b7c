// UTF-8 one code point at a time, the one decoder and encoder every text layer uses: the
// message reader, the address parser, IMAP mailbox names and settings values all agree
// on what counts as valid UTF-8. Also what white space is, for trimming typed values, and
// lower-casing for keys and names compared without regard to case.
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

// What ToLower does with bytes that are not valid UTF-8.
enum class InvalidBytes { kKeep, kReplace /* by U+FFFD */ };
// s in Unicode lower case by simple case mapping, through the C library's case tables of
// a C.UTF-8 locale object (never the process locale, which other code may change).
std::string ToLower(std::string_view s, InvalidBytes invalid = InvalidBytes::kKeep);
// Whether ToLower(text) holds want, a text lowered already. An ASCII want, as search words
// mostly are, is looked for in text itself, without a lowered copy of it.
bool LoweredContains(std::string_view text, std::string_view want);

// ASCII case mapping alone, for protocol words, keywords and names that compare without
// regard to ASCII case: every other byte stays as it is, whatever the locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

}  // namespace helpers::utf8
