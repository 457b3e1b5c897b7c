#include "dav/etags/etags.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dav::etags {
namespace {

TEST(ETag, WrittenAndReadBackAcrossZones) {
  using namespace std::chrono;
  const auto at = sys_days{2024y / 3 / 9} + 7h + 5min + 3s;
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  const struct {
    osteltypes::Time t;
    const char* want;
  } cases[] = {
      {{at, 0}, "2024-03-09 07:05:03 +0000 UTC"},
      // The server's own zone by its name, another one by its offset.
      {{at + 120ms, 3 * 3600}, "2024-03-09 10:05:03.12 +0300 MSK"},
      {{at + 1ns, -(5 * 3600 + 30 * 60)}, "2024-03-09 01:35:03.000000001 -0530 -0530"},
      {{at + 250ms, 2 * 3600}, "2024-03-09 09:05:03.25 +0200 +02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ETagOf(c.t), c.want);
    EXPECT_EQ(ParseETag(ETagOf(c.t)), c.t.At) << c.want;
  }
  unsetenv("TZ");
  tzset();
  // The same instant written in another zone reads as the same instant.
  EXPECT_EQ(ParseETag("2024-03-09 10:05:03 +0300 MSK"), ParseETag("2024-03-09 07:05:03 +0000 UTC"));
  for (const char* bad : {"", "*", "2024-03-09 07:05:03", "2024-03-09 07:05:03 +0000",
                          "2024-13-09 07:05:03 +0000 UTC", "2024-03-09T07:05:03 +0000 UTC",
                          "2024-03-09 07:05:03. +0000 UTC", "2024-03-09 07:05:03 0000 UTC"})
    EXPECT_FALSE(ParseETag(bad)) << bad;
}

}  // namespace
}  // namespace dav::etags
