/*
 * Matches a phrase against a text word by word. Text lowers a text and splits it into words once.
 * Match lowers and splits the phrase, keeping "*" inside its words, then walks the text words.
 * Each word that matches moves it one step through the phrase, and a miss starts the phrase over.
 */
#include "mailengine/rules/rules/text_search/text_search.h"

#include <string>
#include <vector>

#include "libs/helpers/uc/uc.h"
#include "libs/helpers/utf8/utf8.h"

namespace mailengine::rules::rules::text_search {

namespace {

bool phraseSep(char32_t c) { return c != U'*' && helpers::uc::SepIsNotAlphaNum(c); }

// Only a "*" at either end is a wildcard; a star inside is literal, so "re*port" never matches,
// because text words hold no "*". With stars at both ends the outer stars are trimmed, and a
// pattern of stars alone such as "**" matches every word.
bool wordMatch(std::string_view pattern, std::string_view word) {
  bool lead = pattern.starts_with('*');
  bool trail = pattern.ends_with('*');
  if (lead && trail) {
    auto first = pattern.find_first_not_of('*');
    if (first == std::string_view::npos) return true;
    auto core = pattern.substr(first, pattern.find_last_not_of('*') - first + 1);
    return word.find(core) != std::string_view::npos;
  }
  if (lead) return word.ends_with(pattern.substr(1));
  if (trail) return word.starts_with(pattern.substr(0, pattern.size() - 1));
  return word == pattern;
}

}  // namespace

// Both sides are lowered with the same mapping, so the comparison can be on bytes.
Text::Text(std::string_view text)
    : words_(helpers::uc::Words(helpers::utf8::ToLower(text), helpers::uc::SepIsNotAlphaNum)) {}

bool Match(const Text& text, std::string_view condText) {
  std::vector<std::string> phrase = helpers::uc::Words(helpers::utf8::ToLower(condText), phraseSep);
  if (phrase.empty()) return false;
  size_t pos = 0;
  for (const auto& w : text.words_) {
    if (wordMatch(phrase[pos], w)) {
      if (++pos == phrase.size()) return true;
    } else {
      // The failed word is deliberately not retried as the phrase's first word.
      pos = 0;
    }
  }
  return false;
}

bool Match(std::string_view text, std::string_view condText) { return Match(Text(text), condText); }

}  // namespace mailengine::rules::rules::text_search
