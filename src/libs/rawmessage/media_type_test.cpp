/*
 * Table tests of the values ParseMediaType accepts and the exact texts of its errors, and of
 * FormatMediaType's quoting, encoding, rejection of non-token names and round trip through the
 * parser.
 */
#include "libs/rawmessage/media_type.h"

#include <gtest/gtest.h>

namespace rawmessage {
namespace {

// The type and names come out lower-cased while values keep their case. A backslash inside quotes
// escapes only a tspecial, and encoded words stay as written. RFC 2231 values and continuations
// are decoded, and a parameter with an unknown charset is dropped.
TEST(ParseMediaType, Values) {
  struct Case {
    std::string in;
    std::string type;
    Params params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {"Multipart/Mixed; Boundary=\"AbC=_x\"", "multipart/mixed", {{"boundary", "AbC=_x"}}},
      {"text/plain; charset=UTF-8; format=flowed",
       "text/plain",
       {{"charset", "UTF-8"}, {"format", "flowed"}}},
      {"text/plain; charset=\"us-ascii\";", "text/plain", {{"charset", "us-ascii"}}},
      {"attachment; filename=\"a \\\"b\\\".txt\"", "attachment", {{"filename", "a \"b\".txt"}}},
      {"attachment; filename=\"C:\\dev\\f.txt\"", "attachment", {{"filename", "C:\\dev\\f.txt"}}},
      {"attachment; filename=\"=?utf-8?B?0YQ=?=\"",
       "attachment",
       {{"filename", "=?utf-8?B?0YQ=?="}}},
      {"attachment; filename*=UTF-8''%D1%84%D0%B0%D0%B9%D0%BB.bin",
       "attachment",
       {{"filename", "файл.bin"}}},
      {"attachment; filename*0*=utf-8''%D1%84; filename*1=\".txt\"",
       "attachment",
       {{"filename", "ф.txt"}}},
      {"attachment; filename*0=\"long \"; filename*1=name",
       "attachment",
       {{"filename", "long name"}}},
      {"attachment; filename*=koi8-r''%C6", "attachment", {{"filename", "ф"}}},
      {"attachment; filename*=x-unknown''%C6", "attachment", {}},
      {"text/plain; a=1; a=1", "text/plain", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->type, c.type) << c.in;
    EXPECT_EQ(r->params, c.params) << c.in;
  }
}

// A backslash is a tspecial, so "text\plain" ends the first token at text and fails for want of a
// slash. "/plain" fails earlier, because the first token is empty.
TEST(ParseMediaType, Failures) {
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "mime: no media type"},
      {"/plain", "mime: no media type"},
      {"text/plain extra", "mime: unexpected content after media subtype"},
      {"text plain", "mime: expected slash after first token"},
      {"text\\plain", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; charset=\"open", "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

// Parameters come out sorted by name with lower-cased names. A space in a value forces quotes, and
// a quote inside one is escaped. Non-ASCII text uses the utf-8 RFC 2231 form, with its space as
// %20.
TEST(FormatMediaType, QuotingAndEncoding) {
  EXPECT_EQ(FormatMediaType("Text/HTML", {{"charset", "utf-8"}}), "text/html; charset=utf-8");
  EXPECT_EQ(FormatMediaType("multipart/mixed", {{"boundary", "a b"}, {"Alpha", "x\"y"}}),
            "multipart/mixed; alpha=\"x\\\"y\"; boundary=\"a b\"");
  EXPECT_EQ(FormatMediaType("attachment", {{"filename", "файл 1.txt"}}),
            "attachment; filename*=utf-8''%D1%84%D0%B0%D0%B9%D0%BB%201.txt");
  EXPECT_EQ(FormatMediaType("not a token", {}), "");
  EXPECT_EQ(FormatMediaType("text/plain", {{"bad name", "x"}}), "");
  // What is written parses back to the same values.
  Params p{{"filename", "отчёт \"Q1\".pdf"}, {"size", "10"}};
  // The filename has non-ASCII letters and quotes, so it goes out in RFC 2231 form and comes back
  // through the utf-8 branch of the decoder.
  auto back = ParseMediaType(FormatMediaType("attachment", p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params, p);
}

}  // namespace
}  // namespace rawmessage
