/*
 * Table tests of Words and WordsEdges with SepIsNotAlphaNum, one with a custom separator, and
 * per-code-point checks of the classifier.
 */
#include "libs/helpers/uc/uc.h"

#include <gtest/gtest.h>

namespace {

using helpers::uc::SepIsNotAlphaNum;
using Strings = std::vector<std::string>;
using Edges = std::vector<std::pair<int, int>>;

TEST(Words, Table) {
  struct Case {
    const char* name;
    std::string text;
    Strings words;
    Edges edges;
  };
  // "привет" is 6 code points but 12 bytes, so "мир" spans 7..10. "²" is not Nd, so "x²" yields
  // only "x" at 6..7. The invalid byte becomes U+FFFD, one separator position, so "cd" is at 3..5.
  const std::vector<Case> cases = {
      {"separators around", "  hello, world! ", {"hello", "world"}, {{2, 7}, {9, 14}}},
      {"no separators", "one", {"one"}, {{0, 3}}},
      {"empty", "", {}, {}},
      {"only separators", " ,.;", {}, {}},
      {"positions in characters", "привет мир", {"привет", "мир"}, {{0, 6}, {7, 10}}},
      {"digits and letters", "a1 ٣٤ x²", {"a1", "٣٤", "x"}, {{0, 2}, {3, 5}, {6, 7}}},
      {"invalid byte is a separator",
       "ab\xff"
       "cd",
       {"ab", "cd"},
       {{0, 2}, {3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpers::uc::Words(c.text, SepIsNotAlphaNum), c.words);
    EXPECT_EQ(helpers::uc::WordsEdges(c.text, SepIsNotAlphaNum), c.edges);
  }
}

// Here only a space separates, so U+FFFD stays inside the first word as its three UTF-8 bytes.
TEST(Words, ACustomSeparatorKeepsInvalidBytesAsReplacement) {
  auto words = helpers::uc::Words("a\xff b", [](char32_t c) { return c == ' '; });
  EXPECT_EQ(words, (Strings{"a\xEF\xBF\xBD", "b"}));
}

TEST(SepIsNotAlphaNum, Table) {
  struct Case {
    char32_t c;
    bool sep;
  };
  // Latin-1 letters such as ª and µ count as letters even below U+0100, while ², ¼, Ⅻ, a combining
  // mark, an emoji and U+FFFD are all separators.
  for (const Case& c : {
           Case{U'a', false},   Case{U'Z', false},  Case{U'5', false},
           Case{U'ж', false},   Case{U'ß', false},  Case{U'ª', false},  // Lo below U+0100
           Case{U'µ', false},                                           // Ll below U+0100
           Case{U'²', true},                                            // No, not Nd
           Case{U'¼', true},    Case{U' ', true},   Case{U'-', true},
           Case{U'_', true},    Case{U'٣', false},  // Arabic-Indic digit (Nd)
           Case{U'Ⅻ', true},                        // Nl: a number, not a letter
           Case{0x0301, true},                      // combining acute (Mn)
           Case{U'中', false},  Case{U'ʰ', false},  // Lo, Lm
           Case{0x1F600, true}, Case{0xFFFD, true},
       }) {
    // The code point is printed in hex on failure, since the char32_t alone would not say which
    // case failed.
    EXPECT_EQ(SepIsNotAlphaNum(c.c), c.sep) << std::hex << uint32_t(c.c);
  }
}

}  // namespace
