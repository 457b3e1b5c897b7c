/*
 * Checks Match through a table of text, phrase and expected result. The table covers wildcards,
 * the restart after a broken partial match, punctuation and underscore as separators, empty inputs
 * and Cyrillic case folding.
 */
#include "mailengine/rules/rules/text_search/text_search.h"

#include <gtest/gtest.h>

namespace {

using mailengine::rules::rules::text_search::Match;

// In "x a c a b" the phrase "a b" is found at the second "a", after the miss on "c" resets the
// phrase. "quarterly-results report" fails because "results" becomes a word between the two phrase
// words.
TEST(TextSearchMatch, Table) {
  struct Case {
    const char* text;
    const char* phrase;
    bool want;
  };
  const Case cases[] = {
      {"the quarterly report, attached", "Quarterly Report", true},
      {"quarterly-results report", "Quarterly Report", false},
      {"monthly reports", "report*", true},
      {"report", "report*", true},
      {"a report", "*port", true},
      {"reporting", "*por*", true},
      {"reporting", "*xyz*", false},
      {"anything", "*", true},
      {"word", "**", true},
      {"repo", "report*", false},
      {"reports", "report", false},
      {"see the quarterly", "quarterly report", false},
      {"a a b", "a b", false},
      {"a b a b", "a b", true},
      {"x a c a b", "a b", true},
      {"", "hello", false},
      {" ,.;!", "hello", false},
      {"Hello World", "hello, world!", true},
      {"hello_world", "hello world", true},
      {"it's", "it s", true},
      {"v1.2", "v1 2", true},
      {"some text", "", false},
      {"some text", " ,.!", false},
      {"", "", false},
      {"re*port", "re*port", false},
      {"Привет, МИР и всем", "привет мир", true},
      {"ПРИВЕТСТВУЮ всех", "привет*", true},
      {"Ёлка", "ёлка", true},
      {"счёт 42 рубля", "счёт 42", true},
      {"mixed Латиница text", "*тиниц* TEXT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.phrase);
    EXPECT_EQ(Match(c.text, c.phrase), c.want);
  }
}

}  // namespace
