// Date and time values: DATE and DATE-TIME values as instants, with TZID names resolved
// through the system's time-zone database (by the iCalendar library, which reads tzdata),
// durations, and UTC DATE-TIME texts.
#include <fmt/format.h>
#include <libical/ical.h>

#include <charconv>
#include <ctime>
#include <mutex>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/ical/text.h"

namespace webdav::ical {

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The zone library keeps loaded zones in process-wide tables; one caller at a time.
std::mutex& ZoneMutex() {
  static std::mutex m;
  return m;
}

// A zone name as the database spells them ("Europe/Berlin", "America/Argentina/Salta",
// "Etc/GMT+3"); anything else (a path that climbs, a Windows zone name) is no name of it
// and must not reach the library, which looks names up as files.
bool ZoneName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n.front() == '/' || n.back() == '/') return false;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
          c == '_' || c == '-' || c == '+'))
      return false;
  return n.find("//") == std::string_view::npos && n.find("..") == std::string_view::npos;
}

// The years a system_clock time point holds whole, with a day of zone offset to spare.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

struct Wall {
  int year, month, day, hour = 0, minute = 0, second = 0;
};

int TimeNum(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Wall time in the named zone; none when the database has no such zone.
std::optional<osteltypes::Time> InZone(const std::string& zone, const Wall& w) {
  if (!ZoneName(zone)) return std::nullopt;
  std::lock_guard lock(ZoneMutex());
  icaltimezone* tz = icaltimezone_get_builtin_timezone(zone.c_str());
  if (!tz) return std::nullopt;
  icaltimetype tt = icaltime_null_time();
  tt.year = w.year;
  tt.month = w.month;
  tt.day = w.day;
  tt.hour = w.hour;
  tt.minute = w.minute;
  tt.second = w.second;
  int dst = 0;
  const int offset = icaltimezone_get_utc_offset(tz, &tt, &dst);
  const time_t t = icaltime_as_timet_with_zone(tt, tz);
  return osteltypes::Time{system_clock::from_time_t(t), offset};
}

osteltypes::Time InLocal(const Wall& w) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  return osteltypes::Time{system_clock::from_time_t(t), int32_t(tm.tm_gmtoff)};
}

osteltypes::Time InUTC(const Wall& w) {
  using namespace std::chrono;
  const auto day = sys_days{year{w.year} / w.month / w.day};
  return osteltypes::Time{time_point_cast<system_clock::duration>(
                              day + hours{w.hour} + minutes{w.minute} + seconds{w.second}),
                          0};
}

}  // namespace

commerr::Result<osteltypes::Time> convertToTime(const Property& prop) {
  std::string_view v = prop.Value;
  bool utc = false;
  if (v.ends_with('Z')) {
    v.remove_suffix(1);
    utc = true;
  }
  const bool date = v.find('T') == std::string_view::npos;
  if (date ? !ValidDate(v) : v.size() != 15 || !ValidDateTime(v))
    return commerr::Unexpected(commerr::New(
        fmt::format("parsing time {} as {}: cannot parse", helpers::utf8::Quote(prop.Value),
                    date ? "\"20060102\"" : "\"20060102T150405\"")));
  Wall w{TimeNum(v.substr(0, 4)), TimeNum(v.substr(4, 2)), TimeNum(v.substr(6, 2))};
  // The clock counts nanoseconds: years outside about 1678-2261 cannot be held.
  if (w.year < kFirstYear || w.year > kLastYear)
    return commerr::Unexpected(commerr::New(
        fmt::format("parsing time {}: year out of range", helpers::utf8::Quote(prop.Value))));
  if (!date) {
    w.hour = TimeNum(v.substr(9, 2));
    w.minute = TimeNum(v.substr(11, 2));
    w.second = TimeNum(v.substr(13, 2));
  }
  if (utc) return InUTC(w);
  if (auto t = InZone(prop.ParamValue("TZID"), w)) return *t;
  return InLocal(w);
}

bool IsDate(const Property& prop) {
  return prop.Value.find('T') == std::string::npos && ValidDate(prop.Value);
}

std::optional<seconds> ParseDuration(std::string_view s) {
  int64_t sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  bool inTime = false, any = false;
  int64_t total = 0;
  while (!s.empty()) {
    if (s[0] == 'T') {
      if (inTime) return std::nullopt;
      inTime = true;
      s.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 9 || n == s.size()) return std::nullopt;
    const int64_t v = TimeNum(s.substr(0, n));
    const char unit = s[n];
    s.remove_prefix(n + 1);
    if (!inTime && unit == 'W') {
      total += v * 7 * 86400;
    } else if (!inTime && unit == 'D') {
      total += v * 86400;
    } else if (inTime && unit == 'H') {
      total += v * 3600;
    } else if (inTime && unit == 'M') {
      total += v * 60;
    } else if (inTime && unit == 'S') {
      total += v;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return seconds(sign * total);
}

std::optional<system_clock::time_point> AddDuration(system_clock::time_point t, seconds d) {
  const seconds limit = std::chrono::duration_cast<seconds>(system_clock::duration::max());
  const seconds at = std::chrono::duration_cast<seconds>(t.time_since_epoch());
  if (d > seconds(0) ? at > limit - d : at < -limit - d) return std::nullopt;
  return t + d;
}

std::string UTCDateTime(system_clock::time_point t) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

}  // namespace webdav::ical
