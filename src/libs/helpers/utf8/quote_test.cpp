#include "libs/helpers/utf8/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace helpers::utf8
