#include "libs/helpers/rfc2047/rfc2047.h"

#include <gtest/gtest.h>

namespace helpers::rfc2047 {
namespace {

TEST(DecodeText, Table) {
  struct Case {
    char encoding;
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {'B', "0J/RgNC40LLQtdGC", "Привет"},
      {'b', "YQ==", "a"},
      {'B', "YWI=", "ab"},
      {'B', "", ""},
      {'B', "YQ=", std::nullopt},       // not a whole quantum
      {'B', "Y===", std::nullopt},      // padding too early in the quantum
      {'B', "YQ==YWJj", std::nullopt},  // padding before the last quantum
      {'B', "YW=j", std::nullopt},      // a character after padding
      {'B', "YW\r\nJj", std::nullopt},  // line breaks are the caller's business
      {'B', "YW*j", std::nullopt},      // outside the alphabet
      {'Q', "a_b=3Dc", "a b=c"},
      {'q', "=c3=A9t=C3=a9", "\xc3\xa9t\xc3\xa9"},
      {'Q', "tab\there", "tab\there"},
      {'Q', "=4", std::nullopt},           // truncated escape
      {'Q', "=G0", std::nullopt},          // not hex
      {'Q', "caf\xc3\xa9", std::nullopt},  // raw 8-bit bytes
      {'X', "abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeText(c.encoding, c.text), c.want) << c.text;
}

TEST(ToUtf8, KnownCharsetsInAnyCase) {
  EXPECT_EQ(ToUtf8("UTF-8", "\xd0\x96"), "\xd0\x96");
  EXPECT_EQ(ToUtf8("utf-8", "\xff"), "\xff") << "UTF-8 content is taken as it is";
  EXPECT_EQ(ToUtf8("ISO-8859-1", "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(ToUtf8("Us-Ascii", "a\x80z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(ToUtf8("koi8-r", "a"), std::nullopt);
  EXPECT_EQ(ToUtf8("utf8", "a"), std::nullopt);
  EXPECT_EQ(ToUtf8("", "a"), std::nullopt);
}

}  // namespace
}  // namespace helpers::rfc2047
