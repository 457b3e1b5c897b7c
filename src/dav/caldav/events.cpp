#include "dav/caldav/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "libs/ostelmail/address.h"

namespace dav::caldav {

namespace ical = webdav::ical;
using osteltypes::CalendarAttendee;

Component* eventOf(Component& cal) { return cal.Child("VEVENT"); }
const Component* eventOf(const Component& cal) { return cal.Child("VEVENT"); }

void removeXMozProps(Component& cal) {
  if (Component* ev = eventOf(cal))
    ev->RemoveProps([](const std::string& name) { return name.starts_with("X-MOZ"); });
}

void addMissingDTStamp(Component& cal, std::chrono::system_clock::time_point now) {
  for (Component& c : cal.Children) {
    if (c.Name != "VEVENT" && c.Name != "VTODO" && c.Name != "VJOURNAL" && c.Name != "VFREEBUSY")
      continue;
    if (!c.Prop("DTSTAMP")) c.Add(ical::Property{"DTSTAMP", {}, ical::UTCDateTime(now)});
  }
}

commerr::Result<StartEnd> getEventStartEnd(const Component& cal) {
  const Component* ev = eventOf(cal);
  if (!ev) return StartEnd{};
  const ical::Property* dtstart = ev->Prop("DTSTART");
  if (!dtstart) return commerr::Err(commerr::New("event without DTSTART"));
  auto start = ical::convertToTime(*dtstart);
  if (!start) return commerr::Err(start.error());
  StartEnd out{*start, *start};
  if (const ical::Property* dtend = ev->Prop("DTEND")) {
    auto end = ical::convertToTime(*dtend);
    if (!end) return commerr::Err(end.error());
    out.End = *end;
  } else if (const ical::Property* dur = ev->Prop("DURATION")) {
    auto d = ical::ParseDuration(dur->Value);
    if (!d) return commerr::Err(commerr::New(fmt::format("malformed DURATION {}", dur->Value)));
    // The clock counts nanoseconds: an end it cannot hold is refused, never wrapped.
    using std::chrono::seconds;
    const seconds limit =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::duration::max());
    const seconds at = std::chrono::duration_cast<seconds>(out.End.At.time_since_epoch());
    if (*d > seconds(0) ? at > limit - *d : at < -limit - *d)
      return commerr::Err(commerr::New(fmt::format("DURATION {} out of range", dur->Value)));
    out.End.At += *d;
  } else if (ical::IsDate(*dtstart)) {
    // RFC 5545 section 3.6.1: an all-day event without an end lasts that day.
    out.End.At += std::chrono::hours(24);
  }
  return out;
}

bool getTransparent(const Component& cal) {
  const Component* ev = eventOf(cal);
  const ical::Property* p = ev ? ev->Prop("TRANSP") : nullptr;
  return p && p->Value != "OPAQUE";
}

bool getScheduled(const Component& cal) {
  const Component* ev = eventOf(cal);
  if (!ev) return false;
  return std::any_of(ev->Props.begin(), ev->Props.end(), [](const ical::Property& p) {
    return p.Name == "RRULE" && p.Value.starts_with("FREQ");
  });
}

std::string Address(std::string_view value) {
  if (value.starts_with("mailto:")) value.remove_prefix(7);
  std::string out(value);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool PlainAddress(const std::string& a) {
  if (a.empty() || a.size() > 320) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == 0x7F) return false;
  auto parsed = ostelmail::ParseAddress(a);
  if (!parsed) return false;
  std::string got = parsed->Address;
  for (char& c : got)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return got == a;
}

OrganizerAndAttendees getOrganizerAndAttendees(Component& cal, const std::string& user) {
  OrganizerAndAttendees out;
  Component* ev = eventOf(cal);
  if (!ev) return out;
  if (ical::Property* org = ev->Prop("ORGANIZER")) {
    org->DelParam("SCHEDULE-AGENT");
    org->SetParam("PARTSTAT", {"ACCEPTED"});
    out.Organizer = Address(org->Value);
  } else {
    out.Organizer = Address(user);
  }
  // An event may list thousands: each address is looked up once, not against every other.
  std::unordered_set<std::string> seen;
  for (ical::Property& p : ev->Props) {
    if (p.Name != "ATTENDEE") continue;
    std::string addr = Address(p.Value);
    if (addr == out.Organizer) p.SetParam("PARTSTAT", {"ACCEPTED"});
    if (!PlainAddress(addr) || !seen.insert(addr).second) continue;
    std::string status = p.ParamValue("PARTSTAT");
    // RFC 5545 section 3.2.12: without a status an attendee has not answered.
    if (status.empty()) status = kNeedsAction;
    out.Attendees.push_back(CalendarAttendee{std::move(addr), std::move(status)});
  }
  return out;
}

void deleteAttendees(Component& cal) {
  if (Component* ev = eventOf(cal))
    ev->RemoveProps([](const std::string& name) { return name == "ATTENDEE"; });
}

void addAttendees(Component& cal, std::vector<CalendarAttendee> rows) {
  Component* ev = eventOf(cal);
  if (!ev) return;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.Attendee < b.Attendee; });
  for (const CalendarAttendee& a : rows) {
    ev->Add(ical::Property{"ATTENDEE",
                           {{"ROLE", {"REQ-PARTICIPANT"}},
                            {"CUTYPE", {"INDIVIDUAL"}},
                            {"RSVP", {"TRUE"}},
                            {"PARTSTAT", {a.Partstat.empty() ? kNeedsAction : a.Partstat}}},
                           "mailto:" + a.Attendee});
  }
}

AttendeeChanges isAteendeesChanged(const std::string& user, const std::string& organizer,
                                   const std::vector<CalendarAttendee>& now,
                                   const std::vector<CalendarAttendee>& before) {
  // The first status stored for each address, as a search from the front would find it.
  std::unordered_map<std::string_view, std::string_view> stored;
  for (const CalendarAttendee& a : before) stored.try_emplace(a.Attendee, a.Partstat);
  bool changed = now.size() != before.size();
  AttendeeChanges out;
  for (const CalendarAttendee& a : now) {
    auto old = stored.find(a.Attendee);
    if (old == stored.end()) {
      changed = true;
    } else if (a.Attendee == user && old->second != a.Partstat) {
      out.statusChanged = true;
    }
  }
  out.attendeesChanged = changed && user == organizer;
  return out;
}

namespace {

// The abbreviation of the server's zone at t when its offset there is that of t (a time
// read back from the storage is in the server's zone); otherwise the offset stands in for
// the name, as "+03" or "+0530".
std::string ZoneName(const osteltypes::Time& t) {
  if (t.UtcOffset == 0) return "UTC";
  const time_t secs = std::chrono::system_clock::to_time_t(t.At);
  std::tm tm{};
  if (localtime_r(&secs, &tm) && tm.tm_gmtoff == t.UtcOffset && tm.tm_zone && *tm.tm_zone)
    return tm.tm_zone;
  const int32_t m = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  return m % 60 == 0 ? fmt::format("{}{:02}", sign, m / 60)
                     : fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

}  // namespace

std::string ETagOf(const osteltypes::Time& t) {
  using namespace std::chrono;
  const auto local = t.At + seconds(t.UtcOffset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};
  std::string fraction = fmt::format("{:09}", hms.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const int32_t offset_min = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {}{:02}{:02} {}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction.empty() ? "" : ".",
                     fraction, sign, offset_min / 60, offset_min % 60, ZoneName(t));
}

std::optional<std::chrono::system_clock::time_point> ParseETag(std::string_view tag) {
  using namespace std::chrono;
  // "YYYY-MM-DD hh:mm:ss[.f{1,9}] +hhmm ZONE"
  auto num = [&](size_t at, size_t n) -> int {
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
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  const year_month_day ymd{year{y}, month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t i = 19;
  nanoseconds frac{0};
  if (tag[i] == '.') {
    size_t start = ++i;
    int64_t f = 0;
    while (i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && i - start < 9)
      f = f * 10 + (tag[i++] - '0');
    if (i == start) return std::nullopt;
    for (size_t k = i - start; k < 9; ++k) f *= 10;
    frac = nanoseconds(f);
  }
  if (i + 7 > tag.size() || tag[i] != ' ' || (tag[i + 1] != '+' && tag[i + 1] != '-'))
    return std::nullopt;
  const int oh = num(i + 2, 2), om = num(i + 4, 2);
  if (oh < 0 || om < 0 || om > 59) return std::nullopt;
  i += 6;
  // The zone's name that follows says nothing the offset does not.
  if (i >= tag.size() || tag[i] != ' ' || i + 1 == tag.size()) return std::nullopt;
  for (size_t k = i + 1; k < tag.size(); ++k)
    if (tag[k] <= ' ') return std::nullopt;
  const seconds offset = (tag[i - 5] == '-' ? -1 : 1) * (hours(oh) + minutes(om));
  const auto local = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s);
  return time_point_cast<system_clock::duration>(local - offset + frac);
}

}  // namespace dav::caldav
