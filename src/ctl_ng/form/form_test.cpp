/*
 * Table-driven and example tests for the form readers. They cover query splitting and unescaping
 * with their failures, media type extraction, and multipart fields and files built by the
 * Multipart helper. They also cover the refusal of non-multipart and header-breaking input, and
 * the order in which ParseForm merges query and body values.
 */
#include "ctl_ng/form/form.h"

#include <gtest/gtest.h>

namespace ctl_ng::form {
namespace {

TEST(QueryTest, PairsEscapesAndFailures) {
  struct Case {
    const char* query;
    Fields want;
    commerr::Error err;
  };
  // Notable cases: "a" gets an empty value, and the empty pair in "a=&&b" is skipped. "%4" has
  // only one hex digit before the end. The pair "a=1;b=2" is dropped whole while c survives.
  const Case cases[] = {
      {"", {}, {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, {}},
      {"a", {{"a", {""}}}, {}},
      {"a=&&b=x+y", {{"a", {""}}, {"b", {"x y"}}}, {}},
      {"%D0%B8%D0%BC%D1%8F=%3D%26", {{"имя", {"=&"}}}, {}},
      {"a=%zz&b=2", {{"b", {"2"}}}, ErrInvalidEscape},
      {"a=%4&b=2", {{"b", {"2"}}}, ErrInvalidEscape},
      {"a=%", {}, ErrInvalidEscape},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, ErrSemicolon},
  };
  for (const auto& c : cases) {
    Fields got;
    commerr::Error err = ParseQuery(c.query, got);
    EXPECT_EQ(got, c.want) << c.query;
    // commerr::Is is used because ParseQuery returns the semicolon error wrapped by Trace.
    if (c.err)
      EXPECT_TRUE(commerr::Is(err, c.err)) << c.query;
    else
      EXPECT_FALSE(err) << c.query << ": " << err.Text();
  }
}

TEST(MediaTypeTest, LowerCasedWithoutParameters) {
  EXPECT_EQ(MediaType(" Multipart/Form-Data; boundary=x"), "multipart/form-data");
  EXPECT_EQ(MediaType("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaType(""), "");
}

constexpr const char* kBoundary = "----XyZ";

// Example: a single part "X" gives "------XyZ\r\nX\r\n------XyZ--\r\n": the boundary with its "--"
// prefix before each part, and the closing form after the last.
std::string Multipart(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& p : parts) body += std::string("--") + kBoundary + "\r\n" + p + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

TEST(MultipartTest, FieldsAndFiles) {
  // Binary content with a zero byte, 0xff, a line break and a line that starts like a delimiter
  // but is not the boundary. The explicit length is needed because the first byte is zero; 22
  // takes the 21 written bytes plus the literal's closing zero byte.
  std::string bin("\x00\x01\xff\r\n--not-a-boundary", 22);
  std::string body = Multipart({
      "Content-Disposition: form-data; name=\"action\"\r\n\r\nsettings",
      "Content-Disposition: form-data; name=\"action\"\r\n\r\nsecond",
      "Content-Disposition: form-data; name=\"attachment\"; filename=\"a.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
          bin,
      "Content-Disposition: form-data; name=\"enc\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVsbG8=",
      "Content-Disposition: form-data\r\n\r\nno name",
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n",
  });
  Fields fields;
  Files files;
  ASSERT_FALSE(ParseMultipart(std::string("multipart/form-data; boundary=") + kBoundary, body,
                              fields, files));
  // action keeps both values in order and enc is base64-decoded to hello. The nameless part is
  // absent, and empty keeps an empty value.
  EXPECT_EQ(fields,
            (Fields{{"action", {"settings", "second"}}, {"enc", {"hello"}}, {"empty", {""}}}));
  ASSERT_EQ(files.count("attachment"), 1u);
  ASSERT_EQ(files["attachment"].size(), 1u);
  EXPECT_EQ(files["attachment"][0].filename, "a.bin");
  EXPECT_EQ(files["attachment"][0].content, bin);
}

TEST(MultipartTest, RefusesWhatIsNotAMultipartForm) {
  Fields fields;
  Files files;
  EXPECT_TRUE(commerr::Is(ParseMultipart("text/plain", "x", fields, files), ErrNotMultipart));
  // A line break in the Content-Type would add header lines to the text given to GMime, so it is
  // refused before parsing.
  EXPECT_TRUE(
      commerr::Is(ParseMultipart("multipart/form-data; boundary=x\r\nX-Evil: 1", "", fields, files),
                  ErrMalformedMultipart));
  // Garbage bodies never crash and give at most what could be read.
  for (const char* body : {"", "--", "--x\r\n", "garbage\r\n\r\n", "--x--"})
    (void)ParseMultipart("multipart/form-data; boundary=x", body, fields, files);
  (void)ParseMultipart("multipart/form-data", "--x\r\n\r\n", fields, files);
}

TEST(ParseFormTest, OrderOfQueryAndBody) {
  // A url-encoded body comes before the query, so its value is the first one.
  auto p = ParseForm("POST", "a=q&q=1", "application/x-www-form-urlencoded", "a=b");
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.fields, (Fields{{"a", {"b", "q"}}, {"q", {"1"}}}));

  // Other methods read only the query.
  p = ParseForm("GET", "a=q", "application/x-www-form-urlencoded", "a=b");
  EXPECT_EQ(p.fields, (Fields{{"a", {"q"}}}));

  // A body of another type is not read and is no error.
  p = ParseForm("POST", "a=q", "application/json", "{\"a\":1}");
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.fields, (Fields{{"a", {"q"}}}));

  // A broken query is reported after the rest was read.
  p = ParseForm("POST", "x=%zz", "application/x-www-form-urlencoded", "a=b");
  EXPECT_TRUE(commerr::Is(p.err, ErrInvalidEscape));
  EXPECT_EQ(p.fields, (Fields{{"a", {"b"}}}));

  std::string body = Multipart({"Content-Disposition: form-data; name=\"a\"\r\n\r\nm"});
  // For multipart, the query's q comes before the part's m, the reverse of the url-encoded order
  // above.
  p = ParseForm("POST", "a=q", std::string("multipart/form-data; boundary=") + kBoundary, body);
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.fields, (Fields{{"a", {"q", "m"}}}));
}

}  // namespace
}  // namespace ctl_ng::form
