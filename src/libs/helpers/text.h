// Small text helpers for settings values and lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace helpers {

// text without leading and trailing Unicode white space (helpers::utf8::TrimSpace).
std::string_view TrimSpace(std::string_view text);
// Each item trimmed; items left empty are dropped; order kept.
std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list);
// Each item trimmed and stripped of every inner blank (U+0020); empty items dropped.
std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list);
// Escapes text for the password part of a PostgreSQL connection URL: every byte except
// A-Z, a-z, 0-9, '-', '_', '.', '~' becomes '%' and two upper-case hex digits.
std::string PgPasswordEncode(std::string_view text);

}  // namespace helpers
