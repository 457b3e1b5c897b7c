/*
 * Checks ParseInt64 and Int64OrZero against one shared table of inputs, then paramsWithoutKey and
 * getStyle on fixed values.
 */
#include "ctl_ng/actions/collections/list_tools.h"

#include <gtest/gtest.h>

#include <limits>

namespace ctl_ng::actions::collections {
namespace {

// These are the exact 64-bit bounds the table expects at and just past each edge.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ListTools, Numbers) {
  struct Case {
    const char* text;
    std::optional<int64_t> parsed;
    int64_t orZero;
  };
  // A value one past a bound fails ParseInt64 but clamps to that bound in Int64OrZero. Malformed
  // shapes give none and 0: a bare sign, a double sign, an exponent, a leading space, a decimal
  // point.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+5", 5, 5},
      {"-7", -7, -7},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"9223372036854775808", std::nullopt, kMax},
      {"-99999999999999999999", std::nullopt, kMin},
      {"", std::nullopt, 0},
      {"+", std::nullopt, 0},
      {"-", std::nullopt, 0},
      {"+-1", std::nullopt, 0},
      {"1e3", std::nullopt, 0},
      {" 1", std::nullopt, 0},
      {"abc", std::nullopt, 0},
      {"1.5", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Streaming the text names the failing input in the test output.
    EXPECT_EQ(ParseInt64(c.text), c.parsed) << c.text;
    EXPECT_EQ(Int64OrZero(c.text), c.orZero) << c.text;
  }
}

TEST(ListTools, ParamsWithoutKeyLeavesTheGivenMap) {
  const Params p{{"page", "2"}, {"search", "x"}, {"cal_id", "3"}};
  // A key that is absent is ignored, and the source map keeps its three entries.
  EXPECT_EQ(paramsWithoutKey(p, {"page", "search", "absent"}), (Params{{"cal_id", "3"}}));
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(getStyle("admin"), "width: 223px;");
  // Only the exact user "admin" gets the narrow width; an address containing "admin" does not.
  EXPECT_EQ(getStyle("admin@example.test"), "width: 256px;");
}

}  // namespace
}  // namespace ctl_ng::actions::collections
