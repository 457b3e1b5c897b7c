// Text in double quotes the way Go's strconv.Quote (%q) writes it, the one form in which
// error texts show a piece of input: whatever the input held, the quoted text is printable
// UTF-8 and says exactly which bytes were there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helpers::utf8 {

// s in double quotes: \a \b \f \n \r \t \v \\ \" escapes, other control and unprintable
// characters as \xNN (below U+0080), \uNNNN or \UNNNNNNNN, each byte that is not valid UTF-8
// as \xNN; printable characters, non-ASCII ones included, as they are.
std::string Quote(std::string_view s);
// One character in single quotes, escaped the same way (a single quote as \'); a surrogate
// or a value above U+10FFFF is shown as U+FFFD.
std::string QuoteRune(char32_t r);

// The inverse of Quote, read the way Go's strconv.Unquote reads a literal: a text in double
// quotes with its escapes undone (\xNN gives that byte, a byte that is not UTF-8 becomes
// U+FFFD, an unescaped newline is refused), a text in back quotes taken as it stands (carriage
// returns dropped), or exactly one character in single quotes. nullopt for anything else,
// which Go reports as "invalid syntax".
std::optional<std::string> Unquote(std::string_view s);

}  // namespace helpers::utf8
