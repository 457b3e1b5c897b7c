/*
 * Two calls must each give 32 lower-case hex digits and must differ; equal ids fail the test.
 */
#include "libs/helpers/randomid/randomid.h"

#include <gtest/gtest.h>

namespace helpers::randomid {
namespace {

TEST(NewHex, ThirtyTwoLowerHexDigitsEachTimeNew) {
  const std::string a = NewHex(), b = NewHex();
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace helpers::randomid
