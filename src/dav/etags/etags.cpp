/*
 * Turns a stored time with its UTC offset into ETag text, and reads such text back into an
 * instant. CheckCondition uses that to test If-Match and If-None-Match against the stored time.
 * ParseETag accepts the layout ETagOf writes, and WriteCondition passes the stored time on only
 * when a condition header is present.
 */
#include "dav/etags/etags.h"

#include <fmt/format.h>

#include <ctime>

#include "libs/osteltypes/errors.h"

namespace dav::etags {

namespace {

// The abbreviation of the server's zone at t when its offset there is that of t (a time
// read back from the storage is in the server's zone); otherwise the offset stands in for
// the name, as "+03" or "+0530".
std::string ZoneName(const osteltypes::Time& t) {
  // A zero offset is always named "UTC", without asking the local zone.
  if (t.UtcOffset == 0) return "UTC";
  const time_t secs = std::chrono::system_clock::to_time_t(t.At);
  std::tm tm{};
  // tm_gmtoff and tm_zone are the platform's extensions to std::tm; the abbreviation is used only
  // when the local offset at that instant equals the stored one.
  if (localtime_r(&secs, &tm) && tm.tm_gmtoff == t.UtcOffset && tm.tm_zone && *tm.tm_zone)
    return tm.tm_zone;
  // Seconds of the offset are dropped, so 19800 gives 330 minutes and "+0530", 10800 gives "+03",
  // and -18000 gives "-05".
  const int32_t m = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  return m % 60 == 0 ? fmt::format("{}{:02}", sign, m / 60)
                     : fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

}  // namespace

std::string ETagOf(const osteltypes::Time& t) {
  using namespace std::chrono;
  // Shifting the instant by the offset gives the wall-clock time to print.
  const auto local = t.At + seconds(t.UtcOffset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};
  // For example, 120000000 ns prints as "120000000", is trimmed to "12" and written ".12"; a zero
  // fraction leaves no dot at all.
  std::string fraction = fmt::format("{:09}", hms.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const int32_t offset_min = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  // The layout is "YYYY-MM-DD hh:mm:ss[.f] +hhmm ZONE", with the offset always written as four
  // digits here, unlike the zone fallback.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {}{:02}{:02} {}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction.empty() ? "" : ".",
                     fraction, sign, offset_min / 60, offset_min % 60, ZoneName(t));
}

std::optional<std::chrono::system_clock::time_point> ParseETag(std::string_view tag) {
  using namespace std::chrono;
  // "YYYY-MM-DD hh:mm:ss[.f{1,9}] +hhmm ZONE"
  auto num = [&](size_t at, size_t n) -> int {
    // Any digit out of range or past the end gives -1, which each caller rejects.
    if (at + n > tag.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (tag[i] < '0' || tag[i] > '9') return -1;
      v = v * 10 + (tag[i] - '0');
    }
    return v;
  };
  if (tag.size() < 26 || tag[4] != '-' || tag[7] != '-' || tag[10] != ' ' || tag[13] != ':' ||
      tag[16] != ':')
    return std::nullopt;
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  // Hours, minutes and seconds are range-checked, and ok() below rejects a day the month lacks.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  const year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  // Index 19 exists because the size check above requires at least 26 characters.
  if (tag[i] == '.') {
    size_t start = ++i;
    int64_t f = 0;
    // Reads at most nine digits; a tenth is left behind and then fails the space check below.
    // ".12" gives 12, which is scaled by 10^7 to 120000000 ns.
    while (i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && i - start < 9)
      f = f * 10 + (tag[i++] - '0');
    if (i == start) return std::nullopt;
    for (size_t k = i - start; k < 9; ++k) f *= 10;
    frac = nanoseconds(f);
  }
  // After the fraction, a space, a sign, four digits and a space must follow.
  if (i + 7 > tag.size() || tag[i] != ' ' || (tag[i + 1] != '+' && tag[i + 1] != '-'))
    return std::nullopt;
  const int oh = num(i + 2, 2), om = num(i + 4, 2);
  if (oh < 0 || om < 0 || om > 59) return std::nullopt;
  i += 6;
  // The zone's name that follows says nothing the offset does not.
  if (i >= tag.size() || tag[i] != ' ' || i + 1 == tag.size()) return std::nullopt;
  for (size_t k = i + 1; k < tag.size(); ++k)
    if (tag[k] <= ' ') return std::nullopt;
  // After i += 6, i-5 is the sign; "+0530" makes an offset of 5h30m, which is subtracted from the
  // wall time to reach UTC.
  const seconds offset = (tag[i - 5] == '-' ? -1 : 1) * (hours(oh) + minutes(om));
  const auto local = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s);
  return time_point_cast<system_clock::duration>(local - offset + frac);
}

std::optional<osteltypes::Time> WriteCondition(const webdav::ConditionalMatch& ifMatch,
                                               const webdav::ConditionalMatch& ifNoneMatch,
                                               const std::optional<osteltypes::Time>& stored) {
  // With neither header set there is no condition to check, so the stored time is not handed on.
  if (!ifMatch.IsSet() && !ifNoneMatch.IsSet()) return std::nullopt;
  return stored;
}

// ifMatch is true when m came from If-Match and false when it came from If-None-Match.
commerr::Error CheckCondition(const webdav::ConditionalMatch& m, bool ifMatch,
                              const std::optional<osteltypes::Time>& stored) {
  if (!m.IsSet()) return {};
  if (m.IsWildcard()) {
    // RFC 7232 section 3: "*" matches any current representation.
    return (stored.has_value() == ifMatch) ? commerr::Error() : osteltypes::EtagError;
  }
  auto text = m.ETag();
  // A tag that is missing or does not parse fails either header.
  if (!text) return osteltypes::EtagError;
  auto at = ParseETag(*text);
  if (!at) return osteltypes::EtagError;
  // With no stored object, If-Match fails and If-None-Match passes.
  if (!stored) return ifMatch ? osteltypes::EtagError : commerr::Error();
  // Instants are compared exactly, so the fraction and offset count but the zone name does not.
  const bool same = *at == stored->At;
  return same == ifMatch ? commerr::Error() : osteltypes::EtagError;
}

}  // namespace dav::etags
