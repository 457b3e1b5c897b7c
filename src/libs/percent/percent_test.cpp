/*
 * Checks that Decode undoes Encode on awkward bytes, and that Decode reads hex of either case but
 * refuses a '%' without two hex digits after it.
 */
#include "libs/percent/percent.h"

#include <gtest/gtest.h>

namespace percent {
namespace {

TEST(Percent, DecodeUndoesEncode) {
  // Built with an explicit length so that the embedded NUL byte is kept.
  const std::string raw("a b/ü%\0\xff", 9);
  EXPECT_EQ(Decode(Encode(raw)), raw);
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%2f%2F%41", "//A"},
      {"100%25", "100%"},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace percent
