// Text helpers of the address parser: the double-quoted forms in which error texts show a piece of
// input (escapes for control characters, invalid bytes as \x.. so that an error text is always
// printable).
#pragma once

#include <string>
#include <string_view>

namespace ostelmail {

// s in double quotes, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// unprintable characters as \xNN, \uNNNN or \UNNNNNNNN, and invalid bytes as \xNN.
std::string QuoteText(std::string_view s);
// One character in single quotes, escaped the same way (a single quote as \').
std::string QuoteRune(char32_t r);

}  // namespace ostelmail
