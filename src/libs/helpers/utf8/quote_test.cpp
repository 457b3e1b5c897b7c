#include "libs/helpers/utf8/quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace helpers::utf8 {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c'", "\"a\\\"b\\\\c'\""},
      {"\r\n\t\a\b\f\v", "\"\\r\\n\\t\\a\\b\\f\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      // Each byte that is not UTF-8 on its own, a truncated sequence among them.
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"a\xe2\x82", "\"a\\xe2\\x82\""},
      {"Алиса €", "\"Алиса €\""},
      // A real U+FFFD is a printable character, not an invalid byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8", "\"\\u0085\\u00a0\\u2028\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, Rune) {
  const struct {
    char32_t in;
    const char* want;
  } cases[] = {
      {'\r', "'\\r'"},
      {'\'', "'\\''"},
      {'"', "'\"'"},
      {0x1, "'\\x01'"},
      {0x44F, "'я'"},
      {0x200B, "'\\u200b'"},
      {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteRune(c.in), c.want) << c.want;
}

TEST(Unquote, ReadsTheThreeLiteralForms) {
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {"\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"\"\\r\\n\\t\\a\\b\\f\\v\"", "\r\n\t\a\b\f\v"},
      {"\"\\x41\\u00e9\\U0001F600\\101\"",
       "A\xc3\xa9\xf0\x9f\x98\x80"
       "A"},
      // \x gives the byte itself; a raw byte that is not UTF-8 becomes U+FFFD.
      {"\"\\xff\"", "\xff"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"я\"", "я"},
      {"`a\\\"b\r\nc`", "a\\\"b\nc"},
      {"'x'", "x"},
      {"'я'", "я"},
      {"'\\n'", "\n"},
      {"'\"'", "\""},
      // What Quote writes reads back.
      {Quote("\x01\x7f\u2028"), "\x01\x7f\u2028"},
      // Refused: no quotes, unbalanced, a bare newline, text after the closing quote, a
      // quote of the other kind escaped, bad escapes, a surrogate, more or fewer than one
      // character in single quotes, a back quote inside back quotes.
      {"abc", std::nullopt},
      {"\"", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {"\"a\" ", std::nullopt},
      {"\"\\'\"", std::nullopt},
      {"\"\\q\"", std::nullopt},
      {"\"\\x4\"", std::nullopt},
      {"\"\\400\"", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"\\\"", std::nullopt},
      {"W/\"abc\"", std::nullopt},
      {"''", std::nullopt},
      {"'ab'", std::nullopt},
      {"`a`b`", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unquote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace helpers::utf8
