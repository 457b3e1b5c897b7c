/*
 * Builds and takes apart CalDAV object paths and forms entity tags from stored times. formFullPath
 * writes a path from user, calendar id and uid; getCalIdObjectUid splits a path at every slash,
 * reads the fifth piece as a decimal calendar id and joins every later piece as the uid, with one
 * ".ics" taken off. ETagOf writes a time as local date and time of its own offset, followed by the
 * offset and a zone name, and getUserDomain picks the domain part out of an address.
 */
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "dav/caldav/caldav.h"

namespace dav::caldav {

// The calendar id is written in decimal, the form getCalIdObjectUid reads back.
std::string formFullPath(const std::string& user, int64_t calId, const std::string& uid) {
  return fmt::format("{}/{}/calendars/{}/{}.ics", kPrefix, user, calId, uid);
}

std::string ETagOf(const osteltypes::Time& t) {
  using namespace std::chrono;
  // Moving by the offset before splitting into date and clock gives the wall time of that offset:
  // 09:00 UTC with an offset of 10800 gives "2025-01-15 12:00:00 +0300 +03".
  const auto local = t.At + seconds(t.UtcOffset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  // Flooring to nanoseconds makes subseconds a count of nanoseconds, so the fraction is nine
  // digits before its trailing zeros are cut; 1.5 s gives ".5" and a whole second gives no
  // fraction and no dot.
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};
  std::string fraction = fmt::format("{:09}", hms.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // Offsets are taken in whole minutes: 19800 gives "+0530 +0530", -18000 gives "-0500 -05", and 0
  // gives "+0000 UTC".
  const int32_t offset_min = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  // A zone known only by its offset is named by it, as "+03" or "+0530"; UTC by "UTC".
  std::string zone = t.UtcOffset == 0 ? "UTC"
                     : offset_min % 60 == 0
                         ? fmt::format("{}{:02}", sign, offset_min / 60)
                         : fmt::format("{}{:02}{:02}", sign, offset_min / 60, offset_min % 60);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {}{:02}{:02} {}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction.empty() ? "" : ".",
                     fraction, sign, offset_min / 60, offset_min % 60, zone);
}

commerr::Result<CalIdObjectUid> getCalIdObjectUid(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // Empty pieces are kept, so a leading slash yields an empty first piece and a trailing slash
    // yields an empty uid.
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Six pieces are needed so that a uid piece exists, even when it is empty.
  if (pieces.size() < 6)
    return commerr::Err(commerr::New(fmt::format("bad path format: {}", path)));
  std::string_view id = pieces[4];
  // A leading "+" is taken like "-".
  if (id.starts_with('+')) id.remove_prefix(1);
  CalIdObjectUid out;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.calId);
  // "+-5" is refused here because, once the "+" is removed, from_chars would take "-5"; id.empty()
  // covers both "" and a lone "+". The message quotes the piece as it was sent.
  if (id.empty() || pieces[4].starts_with("+-") || ec != std::errc() ||
      end != id.data() + id.size())
    return commerr::Err(commerr::New(fmt::format(
        "bad calendar id {:?}: {}", pieces[4],
        ec == std::errc::result_out_of_range ? "value out of range" : "not a decimal integer")));
  // A uid that holds slashes is rejoined with them, so "a/b.ics" gives the uid "a/b".
  for (size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) out.uid += '/';
    out.uid += pieces[i];
  }
  if (out.uid.ends_with(".ics")) out.uid.resize(out.uid.size() - 4);
  return out;
}

// Returns the text between the first '@' and the next one, so "a@b@c" gives "b"; an address
// without '@' gives an empty string.
std::string getUserDomain(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = address.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

}  // namespace dav::caldav
