/*
 * Tests the array text form in both directions. It covers the literals ArrayLiteral writes, what
 * ParseArray accepts and refuses, a seeded random round trip through both, the typed array
 * readers, and the scalar parsers, including a FormatFloat round trip.
 */
#include "libs/pgsql/array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "libs/pgsql/errors.h"

namespace pgsql {
namespace {

using Elems = std::vector<std::optional<std::string>>;

TEST(ArrayLiteral, Shapes) {
  EXPECT_EQ(ArrayLiteral(std::vector<std::string>{}), "{}");
  // Every text is quoted, so the empty text, blanks, the word NULL, quotes, backslashes and braces
  // all stay plain data.
  EXPECT_EQ(ArrayLiteral(std::vector<std::string>{"a", "", "b c", "NULL", "x\"y\\z", "{,}"}),
            R"({"a","","b c","NULL","x\"y\\z","{,}"})");
  EXPECT_EQ(ArrayLiteral(Elems{"a", std::nullopt}), R"({"a",NULL})");
  EXPECT_EQ(ArrayLiteral(std::vector<int64_t>{0, -1, std::numeric_limits<int64_t>::min()}),
            "{0,-1,-9223372036854775808}");
  // Doubles are quoted too; 1e300 is written in fmt's shortest form, "1e+300".
  EXPECT_EQ(ArrayLiteral(std::vector<double>{0.1, -2, 1e300, NAN, INFINITY, -INFINITY}),
            R"({"0.1","-2","1e+300","NaN","Infinity","-Infinity"})");
  EXPECT_EQ(ArrayLiteral(std::vector<bool>{true, false}), "{true,false}");
}

TEST(ParseArray, Accepts) {
  struct {
    const char* in;
    Elems want;
  } cases[] = {
      {"{}", {}},
      {" { } ", {}},
      {"{a}", {"a"}},
      {"{a,b,c}", {"a", "b", "c"}},
      {R"({"a b","",NULL,null,"NULL"})", {"a b", "", std::nullopt, std::nullopt, "NULL"}},
      {R"({"x\"y\\z"})", {"x\"y\\z"}},
      {R"({ a , b })", {"a", "b"}},
      {R"({a\,b,c\ })", {"a,b", "c "}},
      {R"({\NULL})", {"NULL"}},
      {"[0:1]={x,y}", {"x", "y"}},
      {"[-3:-3]={1}", {"1"}},
      {"{1.5,-Infinity,NaN}", {"1.5", "-Infinity", "NaN"}},
  };
  for (const auto& c : cases) {
    auto got = ParseArray(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Each refusal is ErrBadArray: empty or unbraced input, missing or extra closing braces, empty
// elements, nested braces, malformed bounds, and a stray quote or trailing backslash.
TEST(ParseArray, Refuses) {
  for (const char* in :
       {"", "a", "{", "}", "{a", "{a,}", "{,a}", "{a b\"c}", "{{1},{2}}", "{\"a}", "{\"a\\}",
        "{a}x", "{a}}", "[1:2]{a}", "[1]={a}", "[1:2][1:2]={{a}}", "{a,,b}", "{\"a\"b}", "{a\\"}) {
    auto got = ParseArray(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(commerr::Is(got.error(), ErrBadArray)) << in;
  }
}

// The fixed seed keeps the 500 rounds reproducible. The alphabet mixes the characters the quoting
// must protect, the letters of NULL in both cases, a tab, a newline and a multi-byte UTF-8 letter.
// About one element in seven is null.
TEST(ParseArray, RoundTripOfBuiltLiterals) {
  std::mt19937 rng(42);
  const std::string alphabet = std::string("ab ,{}\"\\'NULnul\t\n") + "я";
  for (int round = 0; round < 500; ++round) {
    Elems v;
    int n = int(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (rng() % 7 == 0) {
        v.emplace_back(std::nullopt);
        continue;
      }
      std::string s;
      int len = int(rng() % 8);
      for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
      v.emplace_back(s);
    }
    // Whatever ArrayLiteral builds, ParseArray must give back exactly the same elements, nulls
    // included.
    auto got = ParseArray(ArrayLiteral(v));
    ASSERT_TRUE(got) << ArrayLiteral(v);
    EXPECT_EQ(*got, v) << ArrayLiteral(v);
  }
}

TEST(ParseArray, TypedElements) {
  EXPECT_EQ(*ParseIntArray("{1,-2,9223372036854775807}"),
            (std::vector<int64_t>{1, -2, 9223372036854775807}));
  auto f = ParseFloatArray("{0.1,1e+300,-Infinity}");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<double>{0.1, 1e300, -INFINITY}));
  EXPECT_TRUE(std::isnan((*ParseFloatArray("{NaN}"))[0]));
  // A NULL element fails with ErrNullValue, a non-number with ErrBadValue, and a value past the
  // int64 range also with ErrBadValue, from the overflow check.
  EXPECT_TRUE(commerr::Is(ParseIntArray("{1,NULL}").error(), ErrNullValue));
  EXPECT_TRUE(commerr::Is(ParseIntArray("{1,x}").error(), ErrBadValue));
  EXPECT_TRUE(commerr::Is(ParseIntArray("{99999999999999999999}").error(), ErrBadValue));
  EXPECT_EQ(*ParseTextArray(R"({"",a})"), (std::vector<std::string>{"", "a"}));
}

TEST(ParseScalars, Table) {
  EXPECT_EQ(*ParseInt("-42"), -42);
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("1 "));
  // from_chars does not take a leading plus sign, so "+1" is refused.
  EXPECT_FALSE(ParseInt("+1"));
  EXPECT_EQ(*ParseBool("t"), true);
  EXPECT_EQ(*ParseBool("false"), false);
  EXPECT_FALSE(ParseBool("yes"));
  EXPECT_EQ(*ParseFloat("Infinity"), INFINITY);
  EXPECT_FALSE(ParseFloat("1.0x"));
  // Covers both zeros, values with long shortest forms, a subnormal and the largest double. The
  // signbit check tells -0.0 from 0.0, which compare equal.
  for (double d : {0.0, -0.0, 0.1, 1.0 / 3, 1e-320, 1.7976931348623157e308}) {
    auto back = ParseFloat(FormatFloat(d));
    ASSERT_TRUE(back) << FormatFloat(d);
    EXPECT_EQ(*back, d);
    EXPECT_EQ(std::signbit(*back), std::signbit(d));
  }
}

}  // namespace
}  // namespace pgsql
