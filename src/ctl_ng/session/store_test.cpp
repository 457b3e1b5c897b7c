/*
 * Tests the cookie store with an injected clock, so time-based checks run without waiting. They
 * cover a round trip and the one-hour limit, a fresh IV per value, the refusal of foreign, altered
 * and broken values, the length and UTF-8 limits, and the Set-Cookie and Cookie header handling.
 * The cookie parser gets its own table of cases.
 */
#include "ctl_ng/session/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace ctl_ng::session {
namespace {

// fn captures this, so the store sees later changes to now. The Clock must be declared before the
// store that uses it so that it outlives it.
struct Clock {
  std::atomic<int64_t> now{1'700'000'000};
  NowFunc fn() {
    return [this] { return now.load(); };
  }
};

TEST(CookieStoreTest, RoundTripAndTimeLimit) {
  Clock clock;
  CookieStore store(clock.fn());
  Values in{{kOstelUserName, "user@example.test"}, {kOstelIsAdmin, "1"}};
  auto v = store.Encode(kCookieName, in);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(
      v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The plain text appears nowhere in the output, which shows the values are encrypted rather than
  // only encoded.
  EXPECT_EQ(v->find("example"), std::string::npos);  // confidential

  auto out = store.Decode(kCookieName, *v);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, in);

  // The clock reaches start + 3599, still accepted, and then start + 3600, which is expired.
  clock.now += kMaxAgeSec - 1;
  EXPECT_TRUE(store.Decode(kCookieName, *v));
  clock.now += 1;  // an hour after it was made
  auto expired = store.Decode(kCookieName, *v);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(commerr::Is(expired.error(), ErrValueExpired));
  EXPECT_TRUE(IsCookieValueError(expired.error()));

  // start + 3600 - 7200 = start - 3600, which is earlier than the stamp, so the value is refused
  // as coming from the future.
  clock.now -= 2 * kMaxAgeSec;  // a value stamped after "now"
  EXPECT_TRUE(commerr::Is(store.Decode(kCookieName, *v).error(), ErrValueFromFuture));
}

TEST(CookieStoreTest, FreshIvPerValue) {
  CookieStore store;
  Values in{{kOstelUserName, "admin"}};
  auto a = store.Encode(kCookieName, in);
  auto b = store.Encode(kCookieName, in);
  ASSERT_TRUE(a && b);
  // Identical input gives different output because each Encode draws its own IV.
  EXPECT_NE(*a, *b);
}

TEST(CookieStoreTest, RefusesForgedForeignAndBrokenValues) {
  CookieStore store;
  CookieStore other;  // another start of the server: other keys
  auto good = store.Encode(kCookieName, {{kOstelUserName, "admin"}});
  ASSERT_TRUE(good);

  std::string flipped = *good;
  // The middle character is always changed, to 'B' if it was 'A' and to 'A' otherwise.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string value;
    commerr::Error want;
  };
  // Other keys and edits keep a well-formed blob of at least 56 bytes, so they fail at the MAC.
  // "AAAA" decodes to 3 bytes and "" to 0, both too short. The 4097 'A's are refused before any
  // decoding.
  const Case cases[] = {
      {"other keys", *other.Encode(kCookieName, {{kOstelUserName, "admin"}}), ErrValueForged},
      {"one character changed", flipped, ErrValueForged},
      {"truncated", good->substr(0, good->size() - 4), ErrValueForged},
      {"not base64", "!!!!", ErrValueMalformed},
      {"too short", "AAAA", ErrValueMalformed},
      {"empty", "", ErrValueMalformed},
      {"too long", std::string(kMaxEncodedLength + 1, 'A'), ErrValueTooLong},
  };
  for (const auto& c : cases) {
    auto r = store.Decode(kCookieName, c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(commerr::Is(r.error(), c.want)) << c.what << ": " << r.error().Text();
    EXPECT_TRUE(IsCookieValueError(r.error())) << c.what;
  }
  // A value is bound to its cookie name.
  EXPECT_TRUE(commerr::Is(store.Decode("otherCookie", *good).error(), ErrValueForged));
}

TEST(CookieStoreTest, RefusesValuesBeyondTheLengthLimit) {
  CookieStore store;
  // 4000 bytes of name grow past 4096 characters once JSON, framing and base64 are added.
  auto r = store.Encode(kCookieName, {{kOstelUserName, std::string(4000, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrValueTooLong));
  // A lone 0xff byte is not UTF-8, so the JSON dump fails and Encode returns an error.
  EXPECT_FALSE(store.Encode(kCookieName, {{kOstelUserName, "\xff"}}));  // not UTF-8
}

TEST(CookieStoreTest, RequestAndResponse) {
  Clock clock;
  CookieStore store(clock.fn());
  web::Request req;
  // A request without a Cookie field gives an empty session and no error.
  auto none = store.New(req);
  EXPECT_TRUE(none.values.empty());
  EXPECT_FALSE(none.err);

  web::Response w;
  req.tls = true;
  ASSERT_FALSE(store.Save(req, w, {{kOstelUserName, "admin"}}));
  std::string set = w.headers.Get("Set-Cookie");
  EXPECT_EQ(set.rfind("ostelCtlSession=", 0), 0u) << set;
  // Expires is the clock's 1,700,000,000 plus 3600 seconds, formatted in GMT.
  for (const char* attr : {"; Path=/;", "; Max-Age=3600;", "; HttpOnly", "; SameSite=Strict",
                           "; Secure", "; Expires=Tue, 14 Nov 2023 23:13:20 GMT"})
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  EXPECT_EQ(set.find("Domain"), std::string::npos);

  web::Response plain;
  req.tls = false;
  ASSERT_FALSE(store.Save(req, plain, {}));
  EXPECT_EQ(plain.headers.Get("Set-Cookie").find("Secure"), std::string::npos);

  // 16 is the length of "ostelCtlSession=", so this takes the value up to the first ';'.
  std::string value = set.substr(16, set.find(';') - 16);
  web::Request back;
  back.headers.Add("Cookie", "a=b; ostelCtlSession=" + value + "; c=d");
  auto got = store.New(back);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.values.at(kOstelUserName), "admin");

  web::Request bad;
  // "garbage" does not decode into a valid value, so New reports a value error and returns an
  // empty session.
  bad.headers.Add("Cookie", "ostelCtlSession=garbage");
  auto refused = store.New(bad);
  EXPECT_TRUE(refused.values.empty());
  EXPECT_TRUE(IsCookieValueError(refused.err));
}

TEST(CookieValueTest, FirstOfTheName) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  };
  // Each case lists Cookie fields in the order they are added, together with the value CookieValue
  // must return from them.
  const Case cases[] = {
      {{}, ""},
      {{"x=1"}, ""},
      {{"ostelCtlSession=abc"}, "abc"},
      {{" ostelCtlSession = abc"}, ""},  // a name with blanks is another name
      {{"a=1;ostelCtlSession=abc;b=2"}, "abc"},
      {{"ostelCtlSession=\"q\""}, "q"},
      {{"ostelCtlSessionX=1; ostelCtlSession=two"}, "two"},
      {{"ostelCtlSession=first", "ostelCtlSession=second"}, "first"},
  };
  for (const auto& c : cases) {
    web::Headers h;
    for (const auto& f : c.fields) h.Add("Cookie", f);
    EXPECT_EQ(CookieValue(h, kCookieName), c.want);
  }
}

}  // namespace
}  // namespace ctl_ng::session
