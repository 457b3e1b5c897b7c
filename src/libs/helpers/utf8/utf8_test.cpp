/*
 * Table tests for the decoder, encoder, trimming, lowering, ASCII case mapping and
 * LoweredContains. Inputs are written as literal bytes so that each boundary and malformed form is
 * spelled out. LoweredContains is also checked against ToLower itself.
 */
#include "libs/helpers/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace helpers::utf8 {
namespace {

// The cases sit at each sequence length's edges: 0x80, 0x7FF and 0x800, and the highest scalar
// 0x10FFFF.
TEST(DecodeRune, ValidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xd0\x96tail", 0x416, 2},  // only the front character
  };
  // A real U+FFFD spans three bytes, so IsInvalid must stay false for it too.
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
    EXPECT_FALSE(IsInvalid(d)) << c.in;
  }
}

// Each malformed form must give kRuneError over exactly one byte, so a caller resumes decoding at
// the next byte.
TEST(DecodeRune, RefusesMalformedSequencesOneByteAtATime) {
  const char* bad[] = {
      "\x80",                  // lone continuation byte
      "\xc0\xaf",              // overlong
      "\xc1\xbf",              // overlong
      "\xe0\x80\xaf",          // overlong
      "\xf0\x8f\xbf\xbf",      // overlong
      "\xed\xa0\x80",          // surrogate
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xf5\x80\x80\x80",      // lead byte above F4
      "\xf8\x88\x80\x80\x80",  // five-byte form
      "\xff",
      "\xe2\x82",  // truncated
      "\xc3\x28",  // continuation missing
  };
  for (const char* b : bad) {
    DecodedRune d = DecodeRune(b);
    EXPECT_TRUE(IsInvalid(d)) << b;
    EXPECT_EQ(d.rune, kRuneError);
  }
  // An empty input consumes nothing, so a loop advancing by size must test for empty first.
  EXPECT_EQ(DecodeRune("").size, 0u);
}

// out starts as "x" to show that AppendRune appends rather than overwrites.
TEST(AppendRune, EncodesAndReplacesWhatUtf8CannotHold) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {'A', "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendRune(out, c.rune);
    // std::hex makes a failure report the rune in hexadecimal.
    EXPECT_EQ(out, "x" + c.want) << std::hex << uint32_t(c.rune);
  }
}

TEST(AppendRune, RoundTripsEveryScalarValue) {
  // Every value below 0x3000 is tried, covering all one- and two-byte forms. Above that, a step of
  // 97 samples the remaining range.
  for (char32_t r = 0; r <= 0x10FFFF; r += (r < 0x3000 ? 1 : 97)) {
    // Surrogates are skipped because AppendRune writes them as U+FFFD, which would not decode back
    // to r.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, r);
    DecodedRune d = DecodeRune(s);
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, s.size());
  }
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\fx y\t ", "x y"},
      {"\u00a0\u3000x\u2003\u2029", "x"},
      {"\u0085\u1680\u2000\u200a\u2028\u202f\u205fx", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \u00a0 ", ""},
      {"x\xc2\xa0\xa0", "x\xc2\xa0\xa0"},                  // a stray continuation byte ends it
      {"\xc2 x \xc2", "\xc2 x \xc2"},                      // invalid bytes are kept
      {"\xc0\xa0x\xe0\x82\xa0", "\xc0\xa0x\xe0\x82\xa0"},  // overlong blank, overlong NBSP
      {"\xef\xbf\xbd x", "\xef\xbf\xbd x"},                // U+FFFD is not white space
  };
  // TrimSpace returns a view into c.in, compared here with the wanted string.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

// Each case runs three times, so the default argument is checked to equal kKeep.
TEST(ToLower, Table) {
  struct Case {
    std::string in;
    std::string keep;     // InvalidBytes::kKeep
    std::string replace;  // InvalidBytes::kReplace
  };
  const Case cases[] = {
      {"", "", ""},
      {"ABC xyz", "abc xyz", "abc xyz"},
      {"ИВАН@Пример.РФ", "иван@пример.рф", "иван@пример.рф"},
      {"ÄÖÜ-ABC ΣΑΣ", "äöü-abc σασ", "äöü-abc σασ"},
      {"a\xff"
       "B",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xd0", "\xd0", "\xef\xbf\xbd"},                                          // truncated
      {"\xc0\xaf", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                      // overlong
      {"\xed\xa0\x80", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays
  };
  // With kReplace each byte of an invalid sequence becomes its own U+FFFD: two for the overlong
  // "\xc0\xaf", three for the surrogate.
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.keep) << c.in;
    EXPECT_EQ(ToLower(c.in, InvalidBytes::kKeep), c.keep) << c.in;
    EXPECT_EQ(ToLower(c.in, InvalidBytes::kReplace), c.replace) << c.in;
  }
}

// Bytes just outside 'A'..'Z' and 'a'..'z', such as '@', '[', '`' and '{', must stay unchanged.
TEST(AsciiCase, MapsAsciiLettersAlone) {
  const struct {
    const char *in, *lower, *upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type: X-Ab_9", "content-type: x-ab_9", "CONTENT-TYPE: X-AB_9"},
      // Letters beyond ASCII, and the bytes around the ranges, stay as they are.
      {"\xC3\x84pfel \xC3\xA4", "\xC3\x84pfel \xC3\xA4", "\xC3\x84PFEL \xC3\xA4"},
      {"@[`{\xFF", "@[`{\xFF", "@[`{\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(std::string_view(c.in)), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(std::string_view(c.in)), c.upper) << c.in;
  }
}

// The second check ties each expectation to ToLower(text).find, so LoweredContains's ASCII fast
// path must agree with lowering the whole text.
TEST(LoweredContains, AgreesWithLoweringTheText) {
  struct Case {
    std::string text, want;
    bool holds;
  };
  const Case cases[] = {
      {"Meeting ZEPPELIN notes", "zeppelin", true},
      {"zeppeli", "zeppelin", false},
      {"a zeppeliN", "zeppelin", true},  // at the very end
      {"zzeppelin", "zeppelin", true},   // after a false start
      {"ZEP PELIN", "zeppelin", false},
      {"\xe2\x84\xaa"
       "ey",
       "key", true},                  // the Kelvin sign lowers to k
      {"\xc4\xb0nfo", "info", true},  // capital I with a dot above
      {"\xc4\xb0nfo", "\xc4\xb1nfo", false},
      {"ОТЧЁТ за год", "отчёт", true},
      {"отчет", "отчёт", false},
      {"a\xff"
       "B",
       "\xff"
       "b",
       true},  // kept invalid bytes
      {"a\xff"
       "B",
       "ab", false},
      {"anything", "", true},
      {"", "a", false},
      {"Upper", "Upper", false},  // a lowered text holds no capitals
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoweredContains(c.text, c.want), c.holds) << c.text << " / " << c.want;
    EXPECT_EQ(ToLower(c.text).find(c.want) != std::string::npos, c.holds) << c.text;
  }
}

}  // namespace
}  // namespace helpers::utf8
