#include "libs/helpers/utf7/utf7.h"

#include <gtest/gtest.h>

#include <string>

namespace helpers::utf7 {
namespace {

struct Pair {
  std::string plain;
  std::string encoded;
};

TEST(Utf7, RoundTripVectors) {
  const Pair cases[] = {
      {"", ""},
      {"INBOX", "INBOX"},
      {"A & B", "A &- B"},
      {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
      {"Ä", "&AMQ-"},
      {"a😀b", "a&2D3eAA-b"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Отправленные/2024", "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-/2024"},
      {"tab\there", "tab&AAk-here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.plain), c.encoded) << c.plain;
    auto d = DecodeString(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain) << c.encoded;
  }
}

TEST(Utf7, EncoderReplacesInvalidUtf8) {
  EXPECT_EQ(EncodeString("\xff"), "&,,0-");
  // A truncated sequence and an encoded surrogate are each one U+FFFD per byte.
  EXPECT_EQ(*DecodeString(EncodeString("x\xd0")), "x\xef\xbf\xbd");
  EXPECT_EQ(*DecodeString(EncodeString("\xed\xa0\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf7, DecoderFailures) {
  const char* bad[] = {
      "&AMQ-&AMQ-",   // two runs back to back
      "&AEE-",        // a run that encodes the direct "A"
      "&AMQ",         // no closing "-"
      "&AMQ=-",       // "=" padding
      "&A-",          // length leaves a remainder of one
      "&AM-",         // odd number of bytes
      "&2D0-",        // lone high surrogate
      "&3gA-",        // lone low surrogate
      "&2D3YPQ-",     // high surrogate followed by another high one
      "&AM\nQ-",      // line break inside a run
      "caf\xc3\xa9",  // raw 8-bit input
      "a\tb",         // control character
      "&AM*-",        // not in the alphabet
      "&AMQ/-",       // standard base64 slash
  };
  for (const char* b : bad) {
    auto r = DecodeString(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error(), ErrInvalidUTF7) << b;
    EXPECT_EQ(r.error().Text(), "utf7: invalid UTF-7");
  }
  // A run after a direct character or after "&-" is fine.
  EXPECT_EQ(*DecodeString("&AMQ-x&AMQ-"), "ÄxÄ");
  EXPECT_EQ(*DecodeString("&AMQ-&-&AMQ-"), "Ä&Ä");
}

TEST(Utf7, ChunkedTransformAsksForMoreInput) {
  Encoder e;
  char dst[64];
  std::string in = "ab\xd0\x92";  // "ab" then the first byte... of "В"
  auto r = e.Transform(dst, std::string_view(in).substr(0, 3), false);
  EXPECT_EQ(r.err, ErrShortSrc);
  EXPECT_EQ(r.n_src, 2u);  // up to the start of the run
  EXPECT_EQ(std::string(dst, r.n_dst), "ab");
  r = e.Transform(dst, std::string_view(in).substr(2), true);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(dst, r.n_dst), "&BBI-");

  Decoder d;
  r = d.Transform(dst, "x&BB", false);
  EXPECT_EQ(r.err, ErrShortSrc);
  EXPECT_EQ(r.n_src, 1u);
  r = d.Transform(dst, "&BBI-", true);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(dst, r.n_dst), "В");
}

TEST(Utf7, ShortDestinationStopsBeforeTheItem) {
  Encoder e;
  char dst[3];
  auto r = e.Transform(dst, "a\xc3\x84", true);
  EXPECT_EQ(r.err, ErrShortDst);
  EXPECT_EQ(r.n_src, 1u);
  EXPECT_EQ(r.n_dst, 1u);

  Decoder d;
  r = d.Transform(std::span<char>(dst, 1), "&-&-", true);
  EXPECT_EQ(r.err, ErrShortDst);
  EXPECT_EQ(r.n_src, 2u);
  EXPECT_EQ(r.n_dst, 1u);
}

TEST(Utf7, DecoderStateAndReset) {
  Decoder d;
  char dst[16];
  auto r = d.Transform(dst, "&AMQ-", false);
  ASSERT_FALSE(r.err);
  // The previous chunk ended in a run, so a run at the start of this one touches it.
  r = d.Transform(dst, "&AMQ-", false);
  EXPECT_EQ(r.err, ErrInvalidUTF7);
  d.Reset();
  r = d.Transform(dst, "&AMQ-", true);
  EXPECT_FALSE(r.err);
  // The end of the input resets the flag.
  r = d.Transform(dst, "&AMQ-", true);
  EXPECT_FALSE(r.err);
}

}  // namespace
}  // namespace helpers::utf7
