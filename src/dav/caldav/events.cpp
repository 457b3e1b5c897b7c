/*
 * Event helpers over a parsed iCalendar component: they find the VEVENT, drop X-MOZ properties,
 * add a missing DTSTAMP, and work out the times, transparency and recurrence. They also normalize
 * addresses and read, rewrite and compare attendee lists. Every helper but addMissingDTStamp works
 * only on the first VEVENT; addMissingDTStamp visits each direct child of the kinds it names.
 * getOrganizerAndAttendees rewrites PARTSTAT and SCHEDULE-AGENT while it reads, so the component
 * it is given changes along with the result.
 */
#include "dav/caldav/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelmail/address.h"

namespace dav::caldav {

namespace ical = webdav::ical;
using osteltypes::CalendarAttendee;

Component* eventOf(Component& cal) { return cal.Child("VEVENT"); }
const Component* eventOf(const Component& cal) { return cal.Child("VEVENT"); }

// The prefix test is case-sensitive: "x-moz-kept" stays.
void removeXMozProps(Component& cal) {
  if (Component* ev = eventOf(cal))
    ev->RemoveProps([](const std::string& name) { return name.starts_with("X-MOZ"); });
}

// Only direct children of cal are visited, and they all get the same now.
void addMissingDTStamp(Component& cal, std::chrono::system_clock::time_point now) {
  for (Component& c : cal.Children) {
    if (c.Name != "VEVENT" && c.Name != "VTODO" && c.Name != "VJOURNAL" && c.Name != "VFREEBUSY")
      continue;
    if (!c.Prop("DTSTAMP")) c.Add(ical::Property{"DTSTAMP", {}, ical::UTCDateTime(now)});
  }
}

// DTEND wins over DURATION. DTSTART 10:00Z with DURATION PT90M gives 10:00 to 11:30. A parse error
// from DTSTART or DTEND is passed on as it is.
commerr::Result<StartEnd> getEventStartEnd(const Component& cal) {
  const Component* ev = eventOf(cal);
  if (!ev) return StartEnd{};
  const ical::Property* dtstart = ev->Prop("DTSTART");
  if (!dtstart) return commerr::Err(commerr::New("event without DTSTART"));
  auto start = ical::convertToTime(*dtstart);
  if (!start) return commerr::Err(start.error());
  // The end starts equal to the start and stays so when there is no DTEND or DURATION and the
  // start is not a DATE.
  StartEnd out{*start, *start};
  if (const ical::Property* dtend = ev->Prop("DTEND")) {
    auto end = ical::convertToTime(*dtend);
    if (!end) return commerr::Err(end.error());
    out.End = *end;
  } else if (const ical::Property* dur = ev->Prop("DURATION")) {
    auto d = ical::ParseDuration(dur->Value);
    if (!d) return commerr::Err(commerr::New(fmt::format("malformed DURATION {}", dur->Value)));
    // An end the clock cannot hold is refused, never wrapped.
    auto end = ical::AddDuration(out.End.At, *d);
    if (!end)
      return commerr::Err(commerr::New(fmt::format("DURATION {} out of range", dur->Value)));
    out.End.At = *end;
  } else if (ical::IsDate(*dtstart)) {
    // RFC 5545 section 3.6.1: an all-day event without an end lasts that day.
    out.End.At += std::chrono::hours(24);
  }
  return out;
}

bool getTransparent(const Component& cal) {
  const Component* ev = eventOf(cal);
  const ical::Property* p = ev ? ev->Prop("TRANSP") : nullptr;
  // With no event or no TRANSP the answer is false; "TRANSPARENT" or any other value but "OPAQUE"
  // gives true.
  return p && p->Value != "OPAQUE";
}

bool getScheduled(const Component& cal) {
  const Component* ev = eventOf(cal);
  if (!ev) return false;
  // "COUNT=2;FREQ=DAILY" does not count, since only the start of the value is checked.
  return std::any_of(ev->Props.begin(), ev->Props.end(), [](const ical::Property& p) {
    return p.Name == "RRULE" && p.Value.starts_with("FREQ");
  });
}

std::string Address(std::string_view value) {
  // "MAILTO:" is not taken off; lower-casing touches ASCII letters only.
  if (value.starts_with("mailto:")) value.remove_prefix(7);
  std::string out(value);
  out = helpers::utf8::AsciiLower(out);
  return out;
}

// Refuses empty values, values over 320 bytes and any byte that is a space, a control character or
// DEL. The parsed address must then equal the input, lower-cased. An input with upper-case letters
// therefore fails, as does anything with a display name, brackets or a second address.
bool PlainAddress(const std::string& a) {
  if (a.empty() || a.size() > 320) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == 0x7F) return false;
  auto parsed = ostelmail::ParseAddress(a);
  if (!parsed) return false;
  std::string got = parsed->Address;
  got = helpers::utf8::AsciiLower(got);
  return got == a;
}

OrganizerAndAttendees getOrganizerAndAttendees(Component& cal, const std::string& user) {
  OrganizerAndAttendees out;
  Component* ev = eventOf(cal);
  if (!ev) return out;
  // The ORGANIZER property is rewritten in place while it is read.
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
    // This runs before the plain-address and duplicate checks, so every ATTENDEE equal to the
    // organizer is marked, repeats included, and the status read below is ACCEPTED.
    if (addr == out.Organizer) p.SetParam("PARTSTAT", {"ACCEPTED"});
    // An address enters seen only after it passes PlainAddress.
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

// rows is taken by value, so the sort leaves the caller's vector alone; the stable sort keeps
// equal addresses in the order given. The new properties come after the event's existing ones.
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

// Matching is by address, case-sensitive, so order does not count. Stored ab against now [a
// ACCEPTED] differs in size and counts as changed. The user's status is compared only when the
// user's address was stored before. The map keys and values point into before, so they are valid
// only during the call.
AttendeeChanges isAteendeesChanged(const std::string& user, const std::string& organizer,
                                   const std::vector<CalendarAttendee>& now,
                                   const std::vector<CalendarAttendee>& before) {
  // The first status stored for each address, as a search from the front would find it.
  std::unordered_map<std::string_view, std::string_view> stored;
  // try_emplace keeps the first status of a repeated address.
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
  // user and organizer are compared exactly, so "A@x" is not the organizer "a@x".
  out.attendeesChanged = changed && user == organizer;
  return out;
}

}  // namespace dav::caldav
