/*
 * Tests the free-busy steps of the schedule outbox that need no storage: the refusals and size
 * bounds of readFreeBusyRequest, its turning of DTSTART and DTEND into instants under several
 * zones, attendeeAddress, the written text of formFreeBusyReply, and the shape of newUUID. Each
 * test parses its calendar from text through FreeBusyCalendar, which wraps the given VFREEBUSY
 * properties in a VCALENDAR that also holds a VTIMEZONE and a VEVENT. The zone test changes TZ for
 * the whole process and unsets it again at its end.
 */
#include "dav/caldav/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace dav::caldav {
namespace {

using std::chrono::system_clock;
using webdav::ical::Component;

// outer is placed among the calendar's own properties, ahead of its components; the default puts
// METHOD:REQUEST there, and passing an empty string leaves METHOD out altogether.
Component FreeBusyCalendar(const std::vector<std::string>& props,
                           const std::string& outer = "METHOD:REQUEST\r\n") {
  // The VEVENT comes before the VFREEBUSY, so the reader must find the VFREEBUSY child by its name
  // rather than by taking the first child.
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//c//EN\r\n" + outer +
                     "BEGIN:VTIMEZONE\r\nTZID:Europe/Moscow\r\nEND:VTIMEZONE\r\n"
                     "BEGIN:VEVENT\r\nUID:e\r\nEND:VEVENT\r\nBEGIN:VFREEBUSY\r\nUID:q\r\n";
  for (const auto& p : props) text += p + "\r\n";
  auto cal = webdav::ical::Read(text + "END:VFREEBUSY\r\nEND:VCALENDAR\r\n");
  EXPECT_TRUE(cal) << cal.error().Text();
  return *cal;
}

// kStart is a local time in a named zone and kEnd is a UTC time, so every request built from them
// mixes both forms.
const std::string kOrg = "ORGANIZER;CN=Bob:mailto:bob@d.test", kAnn = "ATTENDEE:mailto:ann@d.test",
                  kStart = "DTSTART;TZID=Europe/Moscow:20250115T120000",
                  kEnd = "DTEND:20250115T180000Z";

// The cases pin down the order of the checks: properties are checked as ORGANIZER, ATTENDEE,
// DTSTART, DTEND and only the first missing one is named, so a request holding only DTEND is
// refused for ORGANIZER; the time conversions run only once all four are present.
TEST(ReadFreeBusyRequest, RefusalsInOrder) {
  const struct {
    std::vector<std::string> props;
    const char* want;
  } cases[] = {
      {{kAnn, kStart, kEnd}, "no ORGANIZER prop"},
      {{kOrg, kStart, kEnd}, "no ATTENDEE prop"},
      {{kOrg, kAnn, kEnd}, "no DTSTART prop"},
      {{kOrg, kAnn, kStart}, "no DTEND prop"},
      {{kEnd}, "no ORGANIZER prop"},
      {{kOrg, kAnn, "DTSTART:2025-01-15", kEnd},
       "parsing time \"2025-01-15\" as \"20060102\": cannot parse"},
      {{kOrg, kAnn, kStart, "DTEND:20250115T1800"},
       "parsing time \"20250115T1800\" as \"20060102T150405\": cannot parse"},
  };
  for (const auto& c : cases) {
    auto got = readFreeBusyRequest(FreeBusyCalendar(c.props));
    ASSERT_FALSE(got) << c.want;
    // Refusals are returned as they were made, not wrapped in a trace, so their text reaches the
    // caller unchanged.
    EXPECT_FALSE(commerr::IsTracedError(got.error())) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // A calendar whose only component is a VEVENT has no VFREEBUSY child and is refused as
  // "unsupported".
  auto events = webdav::ical::Read(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:p\r\nBEGIN:VEVENT\r\nUID:e\r\n"
      "DTSTART:20250115T120000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(readFreeBusyRequest(*events).error().Text(), "unsupported");
}

// Each attendee's reply repeats the calendar's properties, ORGANIZER, DTSTART and DTEND: a
// request may not make the answer many times its own size.
TEST(ReadFreeBusyRequest, WhatEachReplyRepeatsIsBounded) {
  // Builds ORGANIZER, DTSTART and DTEND followed by n distinct attendees a0 to a(n-1).
  auto attendees = [](size_t n) {
    std::vector<std::string> props{kOrg, kStart, kEnd};
    for (size_t i = 0; i < n; ++i) props.push_back(fmt::format("ATTENDEE:mailto:a{}@d.test", i));
    return props;
  };
  // big is exactly kMaxFreeBusyShared octets (16384); together with a property name and the other
  // shared properties it passes the bound, while 8000 of its octets stay within it.
  const std::string big(kMaxFreeBusyShared, 'x');
  const struct {
    std::vector<std::string> props;
    std::string outer;
    const char* want;  // empty: read
  } cases[] = {
      {attendees(kMaxFreeBusyAttendees), "", ""},
      {attendees(kMaxFreeBusyAttendees + 1), "", "free-busy asked of more than 1000 attendees"},
      {attendees(2), "X-PAD:" + big.substr(0, 8000) + "\r\n", ""},
      {attendees(2), "X-PAD:" + big + "\r\n", "free-busy request repeats too much in each reply"},
      {{"ORGANIZER;CN=" + big + ":mailto:bob@d.test", kAnn, kStart, kEnd},
       "",
       "free-busy request repeats too much in each reply"},
  };
  for (const auto& c : cases) {
    auto got = readFreeBusyRequest(FreeBusyCalendar(c.props, c.outer));
    // An empty want means the request must be read without error.
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(ReadFreeBusyRequest, ZonesAndEveryAttendee) {
  // Tokyo is at +09:00, unlike both Moscow and UTC, so a time written without a zone shows that
  // the server's local zone was used: 18:00 in Tokyo is 09:00 UTC, which is 1736931600.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  const struct {
    std::string start, end;
    int64_t wantStart, wantEnd;  // Unix seconds
  } cases[] = {
      // 12:00 in Moscow is 09:00 UTC; "Z" is UTC whatever the server's zone.
      {kStart, kEnd, 1736931600, 1736964000},
      {"DTSTART:20250115T090000Z", "DTEND;TZID=America/New_York:20250115T130000", 1736931600,
       1736964000},
      // Without a zone, the server's own.
      {"DTSTART:20250115T180000", kEnd, 1736931600, 1736964000},
  };
  for (const auto& c : cases) {
    // The three attendees differ in form: a plain mailto, one with a parameter and an upper-case
    // address, and one without any "mailto:".
    Component cal = FreeBusyCalendar(
        {kOrg, kAnn, "ATTENDEE;CN=Dan:mailto:DAN@d.test", "ATTENDEE:carl@d.test", c.start, c.end});
    auto got = readFreeBusyRequest(cal);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(system_clock::to_time_t(got->start.At), c.wantStart) << c.start;
    EXPECT_EQ(system_clock::to_time_t(got->end.At), c.wantEnd) << c.end;
    std::vector<std::string> addresses;
    for (const auto* a : got->attendees) addresses.push_back(attendeeAddress(*a));
    // Taken as written: no lower-casing, and only a "mailto:" comes off.
    EXPECT_EQ(addresses, (std::vector<std::string>{"ann@d.test", "DAN@d.test", "carl@d.test"}));
  }
  // Restores the process's zone so that later tests see the default again.
  unsetenv("TZ");
  tzset();
}

// Builds busy events that have only Start and End set, which is all formFreeBusyReply reads from
// them.
osteltypes::RecordList<osteltypes::CalendarObject> Busy(
    std::vector<std::pair<osteltypes::Time, osteltypes::Time>> spans) {
  osteltypes::RecordList<osteltypes::CalendarObject> out;
  for (const auto& [s, e] : spans) {
    auto o = std::make_shared<osteltypes::CalendarObject>();
    o->Start = s;
    o->End = e;
    out.push_back(o);
  }
  return out;
}

TEST(FormFreeBusyReply, OneAttendeeInUTC) {
  // The offsets differ from one event to the next to show that the reply writes every time in UTC
  // whatever offset it carries: 1736935200 with +03:00 is still written as 20250115T100000Z.
  const auto at = [](int64_t s, int32_t offset) {
    return osteltypes::Time{system_clock::from_time_t(s), offset};
  };
  const auto busy = Busy({{at(1736935200, 3 * 3600), at(1736938800, 3 * 3600)},
                          {at(1736942400, -5 * 3600), at(1736946000, 0)}});
  // The expected properties appear in name order, not in the order formFreeBusyReply adds them;
  // DTSTART keeps its TZID because it is copied from the request, while DTSTAMP comes from
  // 1740823872, which is 20250301T101112Z.
  const std::string fb =
      "BEGIN:VFREEBUSY\r\nATTENDEE;CN=Dan:mailto:DAN@d.test\r\n"
      "DTEND:20250115T180000Z\r\nDTSTAMP:20250301T101112Z\r\n"
      "DTSTART;TZID=Europe/Moscow:20250115T120000\r\n"
      "FREEBUSY;FBTYPE=BUSY:20250115T100000Z/20250115T110000Z\r\n"
      "FREEBUSY;FBTYPE=BUSY:20250115T120000Z/20250115T130000Z\r\n"
      "ORGANIZER;CN=Bob:mailto:bob@d.test\r\nUID:u-1\r\nEND:VFREEBUSY\r\n";
  const struct {
    std::string outer;
    std::string wantOuter;
  } cases[] = {
      {"METHOD:REQUEST\r\nX-KEPT:1\r\n",
       "METHOD:REPLY\r\nPRODID:-//c//EN\r\nVERSION:2.0\r\nX-KEPT:1\r\n"},
      // A request without METHOD is still answered as a reply.
      {"", "METHOD:REPLY\r\nPRODID:-//c//EN\r\nVERSION:2.0\r\n"},
  };
  for (const auto& c : cases) {
    Component cal =
        FreeBusyCalendar({kOrg, kAnn, "ATTENDEE;CN=Dan:mailto:DAN@d.test", kStart, kEnd}, c.outer);
    auto req = readFreeBusyRequest(cal);
    ASSERT_TRUE(req);
    // attendees[1] is Dan, so only Dan's ATTENDEE line appears in the reply, not Ann's.
    Component reply = formFreeBusyReply(cal, *req, *req->attendees[1], busy,
                                        system_clock::from_time_t(1740823872), "u-1");
    auto text = webdav::ical::Write(reply);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, "BEGIN:VCALENDAR\r\n" + c.wantOuter + fb + "END:VCALENDAR\r\n");
  }
  // No busy event: the reply holds no FREEBUSY.
  Component cal = FreeBusyCalendar({kOrg, kAnn, kStart, kEnd});
  auto req = readFreeBusyRequest(cal);
  auto text = webdav::ical::Write(
      formFreeBusyReply(cal, *req, *req->attendees[0], {}, system_clock::now(), newUUID()));
  ASSERT_TRUE(text);
  // The search is for "FREEBUSY;" because "BEGIN:VFREEBUSY" itself contains "FREEBUSY".
  EXPECT_EQ(text->find("FREEBUSY;"), std::string::npos) << *text;
}

TEST(NewUUID, VersionFourTextEachTimeNew) {
  const std::string a = newUUID(), b = newUUID();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(id[i], '-') << id;
    // Position 14 is the first character of the third group, where the version digit is written.
    EXPECT_EQ(id[14], '4') << id;
  }
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dav::caldav
