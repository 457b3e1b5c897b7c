// Text pieces shared inside the message layer: UTF-8 checks, ASCII case folding and blank
// trimming.
#pragma once

#include <string>
#include <string_view>

#include "libs/helpers/utf8/utf8.h"

namespace rawmessage {

using helpers::utf8::AsciiLower;
bool EqualFold(std::string_view a, std::string_view b);
// Trims blanks and tabs.
std::string_view TrimBlanks(std::string_view s);
// Trims ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// Drops every run of bytes that is not valid UTF-8.
std::string DropInvalidUtf8(std::string_view s);

}  // namespace rawmessage
