// The daily job's schedule over local days that are 24, 23 and 25 hours long.
#include "cmd/ostelsrv/daily_job.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Seconds since the epoch of a local wall-clock time.
std::time_t Local(int y, int mon, int d, int h, int min, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(DailyJob, RunsAtTheNextLocalMidnight) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    std::time_t now;
    seconds want;
  } cases[] = {
      {Local(2026, 6, 10, 23, 59, 59), seconds(1)},
      {Local(2026, 6, 10, 0, 0, 0), hours(24)},
      {Local(2026, 6, 10, 12, 0, 0), hours(12)},
      {Local(2026, 12, 31, 18, 0, 0), hours(6)},  // into the new year
      {Local(2026, 3, 29, 0, 0, 0), hours(23)},   // clocks go forward
      {Local(2026, 10, 25, 0, 0, 0), hours(25)},  // clocks go back
      {Local(2026, 10, 25, 1, 30, 0), hours(23) + std::chrono::minutes(30)},
  };
  for (const auto& c : cases) EXPECT_EQ(ostelsrv::UntilMidnight(c.now), c.want) << c.now;
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
