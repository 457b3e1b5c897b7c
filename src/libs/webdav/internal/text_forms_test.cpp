#include "libs/webdav/internal/text_forms.h"

#include <gtest/gtest.h>

#include <chrono>

#include "libs/webdav/internal/errors.h"

namespace webdav::internal {
namespace {

using namespace std::chrono;

TEST(StatusText, WritesAndReads) {
  EXPECT_EQ((Status{404, ""}).MarshalText(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ((Status{207, "Custom text"}).MarshalText(), "HTTP/1.1 207 Custom text");
  EXPECT_EQ((Status{599, ""}).MarshalText(), "HTTP/1.1 599 ");

  const struct {
    const char* in;
    int code;
    const char* text;
    const char* err;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK", ""},
      {"HTTP/1.1 404 Not Found", 404, "Not Found", ""},
      {"", 7, "kept", ""},  // an empty text leaves the record as it was
      {"HTTP/1.1 200", 7, "kept",
       "webdav: invalid HTTP status \"HTTP/1.1 200\": expected 3 fields"},
      {"HTTP/1.1 abc OK", 7, "kept",
       "webdav: invalid HTTP status \"HTTP/1.1 abc OK\": failed to parse code: strconv.Atoi: "
       "parsing \"abc\": invalid syntax"},
      {"HTTP/1.1  200 OK", 7, "kept",
       "webdav: invalid HTTP status \"HTTP/1.1  200 OK\": failed to parse code: strconv.Atoi: "
       "parsing \"\": invalid syntax"},
      {"HTTP/1.1 99999999999 OK", 7, "kept",
       "webdav: invalid HTTP status \"HTTP/1.1 99999999999 OK\": failed to parse code: "
       "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    Status s{7, "kept"};
    commerr::Error err = s.UnmarshalText(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
    EXPECT_EQ(s.Code, c.code) << c.in;
    EXPECT_EQ(s.Text, c.text) << c.in;
  }
}

TEST(StatusText, ErrIsAnHTTPErrorUnless200) {
  EXPECT_FALSE((Status{200, ""}).Err());
  commerr::Error err = (Status{403, "whatever"}).Err();
  ASSERT_NE(FindHTTPError(err), nullptr);
  EXPECT_EQ(FindHTTPError(err)->Code, 403);
  EXPECT_EQ(err.Text(), "403 Forbidden");
}

TEST(ETagText, QuotesAndUnquotes) {
  EXPECT_EQ((ETag{"abc"}).MarshalText(), "\"abc\"");
  EXPECT_EQ((ETag{"a\"b\\c\x01"}).MarshalText(), "\"a\\\"b\\\\c\\x01\"");

  const struct {
    const char* in;
    const char* want;  // null: fails
  } cases[] = {
      {"\"abc\"", "abc"}, {"\"a\\\"b\"", "a\"b"}, {"`a\\b`", "a\\b"},
      {"'x'", "x"},       {"W/\"abc\"", nullptr}, {"\"a\", \"b\"", nullptr},
      {"abc", nullptr},   {"'xy'", nullptr},      {"", nullptr},
  };
  for (const auto& c : cases) {
    ETag e{"before"};
    commerr::Error err = e.UnmarshalText(c.in);
    if (c.want) {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(e.Text, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Text(), "webdav: failed to unquote ETag: invalid syntax") << c.in;
      EXPECT_EQ(e.Text, "before") << c.in;
    }
  }
}

TEST(TimeText, ReadsTheThreeFormsAndWritesIMFFixdateInUTC) {
  const sys_seconds want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT",
                         "Sunday, 06-Nov-94 08:49:37 UTC"}) {
    Time t;
    EXPECT_FALSE(t.UnmarshalText(in)) << in;
    EXPECT_EQ(t.T, want) << in;
    EXPECT_EQ(t.MarshalText(), "Sun, 06 Nov 1994 08:49:37 GMT") << in;
  }
  // 12:00 three hours east of Greenwich is 09:00 GMT.
  Time east;
  EXPECT_FALSE(east.UnmarshalText("Monday, 02-Jan-06 12:00:00 GMT+3"));
  EXPECT_EQ(east.MarshalText(), "Mon, 02 Jan 2006 09:00:00 GMT");
  // Sub-second parts are kept on reading and dropped on writing.
  Time frac;
  EXPECT_FALSE(frac.UnmarshalText("Mon Jan  2 15:04:05.250 2006"));
  EXPECT_EQ(frac.T.time_since_epoch() % 1s, 250ms);
  EXPECT_EQ(frac.MarshalText(), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(TimeText, FailsWithTheErrorOfTheLastForm) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"nonsense",
       "parsing time \"nonsense\" as \"Mon Jan _2 15:04:05 2006\": cannot parse \"nonsense\" as "
       "\"Mon\""},
      // A day that does not exist fails the first form too, but the last one speaks.
      {"Sun, 31 Feb 1994 08:49:37 GMT",
       "parsing time \"Sun, 31 Feb 1994 08:49:37 GMT\" as \"Mon Jan _2 15:04:05 2006\": cannot "
       "parse \", 31 Feb 1994 08:49:37 GMT\" as \" \""},
      {"Mon Feb 31 08:49:37 1994", "parsing time \"Mon Feb 31 08:49:37 1994\": day out of range"},
      {"Sun Nov  6 25:49:37 1994", "parsing time \"Sun Nov  6 25:49:37 1994\": hour out of range"},
      {"Sun Nov  6 08:61:37 1994",
       "parsing time \"Sun Nov  6 08:61:37 1994\": minute out of range"},
      {"Sun Nov  6 08:49:37 1994 x",
       "parsing time \"Sun Nov  6 08:49:37 1994 x\": extra text: \" x\""},
      {"Sun Nov  6 08:49:3 1994",
       "parsing time \"Sun Nov  6 08:49:3 1994\" as \"Mon Jan _2 15:04:05 2006\": cannot parse "
       "\"3 1994\" as \"05\""},
      {"Sun Nov  6 08:49:37 19x4",
       "parsing time \"Sun Nov  6 08:49:37 19x4\" as \"Mon Jan _2 15:04:05 2006\": cannot parse "
       "\"19x4\" as \"2006\""},
  };
  for (const auto& c : cases) {
    Time t;
    EXPECT_EQ(t.UnmarshalText(c.in).Text(), c.err) << c.in;
  }
}

TEST(HrefText, ReadsAndWritesURLReferences) {
  const struct {
    const char* in;
    const char* path;
    const char* out;
  } cases[] = {
      {"/a%20b/c", "/a b/c", "/a%20b/c"},
      {"/caldav/u@example.com/calendars/", "/caldav/u@example.com/calendars/",
       "/caldav/u@example.com/calendars/"},
      // An escaping other than the default one is kept.
      {"/a%2Fb", "/a/b", "/a%2Fb"},
      {"/a%7e", "/a~", "/a%7e"},
      {"http://h.example:8080/x/?y=1#frag", "/x/", "http://h.example:8080/x/?y=1#frag"},
      {"//h.example/x", "/x", "//h.example/x"},
      {"http://u:p%40ss@h.example/", "/", "http://u:p%40ss@h.example/"},
      {"relative/path", "relative/path", "relative/path"},
      {"/x?", "/x", "/x?"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto h = Href::Parse(c.in);
    ASSERT_TRUE(h) << c.in << ": " << h.error().Text();
    EXPECT_EQ(h->Path, c.path) << c.in;
    EXPECT_EQ(h->String(), c.out) << c.in;
  }
  auto full = Href::Parse("HTTP://u:p@h.example:80/p?q#f");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Scheme, "http");
  EXPECT_EQ(full->User->Username, "u");
  EXPECT_EQ(full->User->Password, "p");
  EXPECT_EQ(full->Host, "h.example:80");
  EXPECT_EQ(full->RawQuery, "q");
  EXPECT_EQ(full->Fragment, "f");

  // A bare path comes out encoded as a path needs.
  EXPECT_EQ(Href::OfPath("/a b?#%\xd1\x8f/c:d@e").String(), "/a%20b%3F%23%25%D1%8F/c:d@e");
  EXPECT_EQ(Href::OfPath("a:b/c").String(), "./a:b/c");
  EXPECT_EQ(Href::OfPath("*").String(), "*");
}

TEST(HrefText, ParseFailures) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h%41/", "parse \"http://h%41/\": invalid URL escape \"%41\""},
      {"http://a<b@h/", "parse \"http://a<b@h/\": net/url: invalid userinfo"},
      {"/a\x01", "parse \"/a\\x01\": net/url: invalid control character in URL"},
      {"/a#%zz", "parse \"/a#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto h = Href::Parse(c.in);
    ASSERT_FALSE(h) << c.in;
    EXPECT_EQ(h.error().Text(), c.err) << c.in;
  }
}

TEST(DepthText, ThreeValues) {
  EXPECT_EQ(DepthText(Depth::kZero), "0");
  EXPECT_EQ(DepthText(Depth::kOne), "1");
  EXPECT_EQ(DepthText(Depth::kInfinity), "infinity");
}

}  // namespace
}  // namespace webdav::internal
