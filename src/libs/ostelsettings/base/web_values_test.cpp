/*
 * Table tests for the web value parsers, run without any database. They cover the exact-match
 * boolean, the strict integer syntax and its error texts, outer trimming of strings, and the
 * per-line list rules, including UTF-8 lower-casing and bytes that pass through unchanged.
 */
#include "libs/ostelsettings/base/web_values.h"

#include <gtest/gtest.h>

namespace ostelsettings::base {
namespace {

// Only the exact lowercase "on" is true; other case, a leading blank, or other truthy words are
// false.
TEST(WebValues, Bool) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"on", true}, {"On", false}, {"ON", false},  {"true", false},
               {"1", false}, {"", false},   {" on", false}, {"off", false}};
  for (const auto& c : cases) EXPECT_EQ(WebBool(c.text), c.want) << c.text;
}

// The whole int64 range parses and one past either end fails. Blanks, underscores, hex, decimals
// and fullwidth digits are all rejected.
TEST(WebValues, Int64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"25", true, 25},
      {"-5", true, -5},
      {"+7", true, 7},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {" 25", false, 0},
      {"25 ", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"2.5", false, 0},
      {"１２", false, 0},
  };
  for (const auto& c : cases) {
    auto r = WebInt64(c.text);
    ASSERT_EQ(bool(r), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // The error text quotes the input after the prefix and names the cause: invalid syntax or value
  // out of range.
  EXPECT_EQ(WebInt64(" 25").error().Text(), "strconv.ParseInt: parsing \" 25\": invalid syntax");
  EXPECT_EQ(WebInt64("9223372036854775808").error().Text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  // A quote, a newline and a control byte in the input appear escaped inside the quoted text.
  EXPECT_EQ(WebInt64("a\"\n\x01").error().Text(),
            "strconv.ParseInt: parsing \"a\\\"\\n\\x01\": invalid syntax");
  // Bytes that are not UTF-8 and unprintable characters never reach the text as they are.
  EXPECT_EQ(WebInt64("\xff\a\xc2\xa0").error().Text(),
            "strconv.ParseInt: parsing \"\\xff\\a\\u00a0\": invalid syntax");
}

// Only outer white space is removed; the inner blank in "a b" stays, unlike in the list parser.
TEST(WebValues, String) {
  EXPECT_EQ(WebString("  mail.example.org \r\n"), "mail.example.org");
  EXPECT_EQ(WebString("a b"), "a b");
  EXPECT_EQ(WebString(" \t "), "");
}

// Each line is lower-cased, Cyrillic included; bytes that are not UTF-8 pass unchanged while the
// blank goes and X is lowered.
TEST(WebValues, StringList) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {" Alpha \r\n\nB eta", {"alpha", "beta"}},
      {"", {}},
      {"\n\n \n", {}},
      {"Gmail.COM\nmail.ru", {"gmail.com", "mail.ru"}},
      {"ПОЧТА.рф", {"почта.рф"}},
      {"a\tb", {"a\tb"}},  // only blanks go from inside a line
      {std::string("\xff\xfe X"), {std::string("\xff\xfex")}},
  };
  for (const auto& c : cases) EXPECT_EQ(WebStringList(c.text), c.want) << c.text;
}

// "1,5" and "+3" fail the digits-only check and the 20-digit line overflows; all three are dropped
// while the later lines are kept.
TEST(WebValues, Int64List) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  } cases[] = {
      {"300\n1 800\n-5\nabc\n\n\n", {300, 1800}},
      {"", {}},
      {" 60 \r\n120", {60, 120}},
      {"1,5\n+3\n7", {7}},
      {"99999999999999999999\n4", {4}},
      {"1\t800", {}},  // digits only, but the tab stays and the line does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(WebInt64List(c.text), c.want) << c.text;
}

// ASCII and non-ASCII letters are both mapped; each ill-formed sequence is returned byte for byte.
TEST(WebValues, ToLowerUtf8) {
  EXPECT_EQ(ToLowerUtf8("ABC xyz"), "abc xyz");
  EXPECT_EQ(ToLowerUtf8("ВХОДЯЩИЕ Äö"), "входящие äö");
  // Broken sequences pass through unchanged.
  EXPECT_EQ(ToLowerUtf8(std::string("\xd0")), std::string("\xd0"));
  EXPECT_EQ(ToLowerUtf8(std::string("\xc0\xaf")), std::string("\xc0\xaf"));
  EXPECT_EQ(ToLowerUtf8(std::string("\xed\xa0\x80")), std::string("\xed\xa0\x80"));
}

}  // namespace
}  // namespace ostelsettings::base
