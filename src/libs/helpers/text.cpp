/*
 * Thin wrappers for lists of settings values: trimming is done by utf8::TrimSpace and password
 * escaping by percent::Encode.
 */
#include "libs/helpers/text.h"

#include "libs/helpers/utf8/utf8.h"
#include "libs/percent/percent.h"

namespace helpers {

std::string_view TrimSpace(std::string_view s) { return utf8::TrimSpace(s); }

std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string_view t = TrimSpace(item);
    // The view points into item, so emplace_back copies its bytes into a new string.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string s;
    // Only U+0020 is dropped inside an item: " a b " becomes "ab", while an inner tab stays.
    for (char c : TrimSpace(item))
      if (c != ' ') s += c;
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string PgPasswordEncode(std::string_view text) { return percent::Encode(text); }

}  // namespace helpers
