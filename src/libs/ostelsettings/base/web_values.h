// The texts a console form sends for one settings field, turned into stored values.
// Pure functions, so the parsing is tested and fuzzed apart from any database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace ostelsettings::base {

// True only for the exact text "on" (what a ticked checkbox sends).
bool WebBool(std::string_view text);
// A signed decimal 64-bit integer with an optional sign and nothing else around it.
commerr::Result<int64_t> WebInt64(std::string_view text);
// The text trimmed of surrounding white space.
std::string WebString(std::string_view text);
// Lines trimmed, inner blanks removed, empty lines dropped, lower-cased, in line order.
std::vector<std::string> WebStringList(std::string_view text);
// Lines whose white-space-separated words are all decimal digits, trimmed, inner blanks
// removed, parsed; lines that are then empty or out of range are dropped.
std::vector<int64_t> WebInt64List(std::string_view text);

// Lower-cases UTF-8 text by Unicode simple case mapping; bytes that are no valid UTF-8
// are kept as they are (helpers::utf8::ToLower).
std::string ToLowerUtf8(std::string_view s);

}  // namespace ostelsettings::base
