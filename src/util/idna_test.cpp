/*
 * Table tests of the IDNA conversions. They cover domains in either form, malformed domains that
 * must fail with ErrIdna, addresses converted both ways, and address texts without a domain that
 * must fail with ErrInvalidEmailAddress.
 */
#include "util/idna.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// Unicode labels come out lower-cased in ASCII form ("Пример.РФ" gives the same as "пример.рф"),
// while ASCII labels keep their case.
TEST(IdnaDomainToPunycode, Table) {
  struct {
    const char* in;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"example.test", "example.test"},
      {"Example.TEST", "Example.TEST"},  // ASCII labels keep their case
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"Пример.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"почта.xn--p1ai", "xn--80a1acny.xn--p1ai"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"mail.пример.рф", "mail.xn--e1afmkfd.xn--p1ai"},
      {"a..b", nullptr},
      {"a.b.", nullptr},
      {".a", nullptr},
      {"", nullptr},
      {"xn--a.test", nullptr},   // decodes to an empty label
      {"xn--zz.test", nullptr},  // no valid Punycode
      {"a\xff.test", nullptr},   // no valid UTF-8
      {"☃.test", nullptr},       // a symbol no registry allows
  };
  for (const auto& c : cases) {
    auto r = IdnaDomainToPunycode(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      // The streamed message is built only when the assertion fails, that is when r holds a value,
      // so *r is valid there.
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_TRUE(commerr::Is(r.error(), ErrIdna)) << r.error().Text();
    }
  }
}

// Each input goes through both address functions. The rows with "<" or ">" alone show that the
// brackets are only honoured as a pair.
TEST(IdnaAddress, BothWays) {
  struct {
    const char* in;
    const char* unicode;
    const char* ascii;
  } cases[] = {
      {"user@пример.рф", "user@пример.рф", "user@xn--e1afmkfd.xn--p1ai"},
      {"user@xn--e1afmkfd.xn--p1ai", "user@пример.рф", "user@xn--e1afmkfd.xn--p1ai"},
      {"Иван <иван@почта.рф>", "иван@почта.рф", "иван@xn--80a1acny.xn--p1ai"},
      {"\"Bob\" <bob@example.test> trailing", "bob@example.test", "bob@example.test"},
      {"a@b@пример.рф", "a@b", "a@b"},  // parts after a second "@" are dropped
      {"a@пример.рф@b", "a@пример.рф", "a@xn--e1afmkfd.xn--p1ai"},
      {"<user@пример.рф", "<user@пример.рф", "<user@xn--e1afmkfd.xn--p1ai"},
      {"x>user@пример.рф", "x>user@пример.рф", "x>user@xn--e1afmkfd.xn--p1ai"},
  };
  for (const auto& c : cases) {
    auto u = IdnaAddressDomainToUnicode(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(*u, c.unicode) << c.in;
    auto a = IdnaAddressDomainToPunycode(c.in);
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().Text();
    EXPECT_EQ(*a, c.ascii) << c.in;
  }
}

TEST(IdnaAddress, RefusesTextsWithoutDomain) {
  // "<user@ >" fails because its domain is only blanks; the others lack an "@" in the text that is
  // searched.
  for (const char* in : {"user", "user@", "user@  \t", "Name <user>", "<user@ >", ""}) {
    for (auto* fn : {&IdnaAddressDomainToUnicode, &IdnaAddressDomainToPunycode}) {
      auto r = fn(in);
      ASSERT_FALSE(r.has_value()) << in;
      EXPECT_TRUE(r.error().Text().starts_with("invalid email address: ")) << r.error().Text();
      EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidEmailAddress));
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
    }
  }
  auto inner = IdnaAddressDomainToPunycode("Name <user>");
  EXPECT_TRUE(inner.error().Text().starts_with("invalid email address: user \n"))
      << "the error names the text between the brackets: " << inner.error().Text();
}

// An empty label inside an address fails the domain conversion with ErrIdna, not with the address
// error.
TEST(IdnaAddress, RefusesEmptyLabels) {
  auto r = IdnaAddressDomainToPunycode("user@a..пример.рф");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), ErrIdna));
}

}  // namespace
}  // namespace util
