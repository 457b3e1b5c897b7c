/*
 * Round-trips a record with non-ASCII text through a response, checks that broken data leaves the
 * target unchanged, and checks that text which is not UTF-8 fails encoding.
 */
#include "libs/tools/tools.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ResponseTest, RoundTripAndBrokenData) {
  structs::Config c;
  c.ServerVersion = "v9";
  c.General.WebInboxCn = "Входящие";
  auto r = ToResponse(c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->data().find('\n'), std::string::npos);  // compact
  structs::Config back;
  ASSERT_FALSE(FromResponse(*r, back));
  EXPECT_EQ(back.General.WebInboxCn, "Входящие");
  EXPECT_EQ(back.ServerVersion, "v9");

  ctl::Response broken;
  broken.set_data("{not json");
  structs::Config untouched;
  untouched.ServerVersion = "keep";
  // A set Error is truthy; the parse failure returns before target is touched.
  EXPECT_TRUE(FromResponse(broken, untouched));
  EXPECT_EQ(untouched.ServerVersion, "keep");

  c.General.ServerName = "\xff";  // not UTF-8
  EXPECT_FALSE(ToResponse(c));
}

}  // namespace
}  // namespace tools
