/*
 * Unit tests for the CalDAV path parser and path builders and for the event helpers of events.h.
 * They cover attendee extraction and comparison, event times and the rewriting of stored
 * attendees. Most tests run a table of cases, and each failure message names the input that
 * failed.
 */
#include "dav/caldav/caldav.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dav/caldav/events.h"
#include "dav/middlewares/middlewares.h"
#include "libs/commerr/error.h"

namespace dav::caldav {
namespace {

// Splitting "/caldav/USER/calendars/12/ev1.ics" at "/" gives six pieces, the first empty: "12" is
// the fifth and "ev1.ics" the sixth. "/caldav/USER/calendars/12" gives only five and fails. A
// trailing "/" gives an empty sixth piece and an empty uid. A single sign is accepted, while an
// empty id, "+-1", a trailing space and an id too large for int64_t are refused.
TEST(GetCalIdObjectUid, Table) {
  const struct {
    const char* path;
    bool ok;
    int64_t id;
    const char* uid;
  } cases[] = {
      {"/caldav/USER/calendars/12/ev1.ics", true, 12, "ev1"},
      {"/caldav/USER/calendars/12/", true, 12, ""},
      {"/caldav/USER/calendars/12/a/b.ics", true, 12, "a/b"},
      {"/caldav/USER/calendars/+7/x.ics", true, 7, "x"},
      {"/caldav/USER/calendars/-3/x.ics", true, -3, "x"},
      // One ".ics" comes off, and only at the end.
      {"/caldav/USER/calendars/1/x.ics.ics", true, 1, "x.ics"},
      {"/caldav/USER/calendars/1/x.icsy", true, 1, "x.icsy"},
      {"/caldav/USER/calendars/12", false, 0, ""},
      {"", false, 0, ""},
      {"/caldav/USER/calendars/x/ev.ics", false, 0, ""},
      {"/caldav/USER/calendars//ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/+-1/ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/1 /ev.ics", false, 0, ""},
      {"/caldav/USER/calendars/99999999999999999999/ev.ics", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = getCalIdObjectUid(c.path);
    // ASSERT stops at the first case whose success differs, since the later checks would read an
    // absent value.
    ASSERT_EQ(bool(got), c.ok) << c.path;
    if (!got) {
      EXPECT_TRUE(commerr::IsTracedError(got.error())) << c.path;
      continue;
    }
    EXPECT_EQ(got->calId, c.id) << c.path;
    EXPECT_EQ(got->uid, c.uid) << c.path;
  }
  // Once the trace is stripped, the error text is the fixed message followed by the whole path.
  EXPECT_EQ(commerr::UnTrace(getCalIdObjectUid("/caldav/u/calendars/12").error()).Text(),
            "bad path format: /caldav/u/calendars/12");
}

// The "+" in the login stays literal in every built path and in the mailto address.
TEST(Paths, UserUnescaped) {
  ctx::Context c = *middlewares::WithLogin(ctx::Background(), "a+b@ex.test", "");
  Backend b;
  EXPECT_EQ(*b.CurrentUserPrincipal(c), "/caldav/a+b@ex.test/");
  EXPECT_EQ(b.CalendarHomeSetPath(c), "/caldav/a+b@ex.test/calendars/");
  EXPECT_EQ(b.UserAddressSetPath(c), "mailto:a+b@ex.test");
  EXPECT_EQ(b.UserOutboxInboxPath(c), std::make_pair(std::string("/caldav/a+b@ex.test/outbox/"),
                                                     std::string("/caldav/a+b@ex.test/inbox/")));
  EXPECT_EQ(formFullPath("a+b@ex.test", 7, "u/1"), "/caldav/a+b@ex.test/calendars/7/u/1.ics");
  // "a@b@c" gives "b": only the text between the first and second "@" counts.
  EXPECT_EQ(getUserDomain("a@b@c"), "b");
  EXPECT_EQ(getUserDomain("a@b"), "b");
  EXPECT_EQ(getUserDomain("ab"), "");
}

// Wraps the event lines in a minimal VCALENDAR with one VEVENT; when parsing fails it records the
// failure and returns an empty Component, so the test goes on.
Component Cal(const std::string& event) {
  auto c = webdav::ical::Read("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:p\r\nBEGIN:VEVENT\r\n" +
                              event + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : Component{};
}

TEST(Events, OrganizerAndAttendees) {
  using A = osteltypes::CalendarAttendee;
  const struct {
    std::string event;
    const char* organizer;
    std::vector<A> attendees;
  } cases[] = {
      {"", "bob@x.test", {}},
      {"ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto:Ann@X.test\r\n"
       "ATTENDEE;PARTSTAT=TENTATIVE:mailto:Bob@x.test\r\n"
       "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@x.test\r\n"
       "ATTENDEE:mailto:ann@x.test\r\n",
       "ann@x.test",
       {{"bob@x.test", "TENTATIVE"}, {"ann@x.test", "ACCEPTED"}}},
      // Only the exact lower-case scheme comes off; what is then no plain address is dropped.
      {"ATTENDEE:MAILTO:c@x.test\r\nATTENDEE:mailto:a@b, c@d\r\nATTENDEE:mailto:\r\n"
       "ATTENDEE:mailto:Eve <eve@x.test>\r\nATTENDEE;PARTSTAT=ACCEPTED:d@x.test\r\n",
       "bob@x.test",
       {{"d@x.test", "ACCEPTED"}}},
      // Listed without a status (or an empty one): not answered yet.
      {"ATTENDEE:mailto:e@x.test\r\nATTENDEE;PARTSTAT=:mailto:f@x.test\r\n",
       "bob@x.test",
       {{"e@x.test", "NEEDS-ACTION"}, {"f@x.test", "NEEDS-ACTION"}}},
  };
  for (const auto& c : cases) {
    Component cal = Cal("UID:1\r\n" + c.event);
    // The user is given in mixed case to show that it is lowered like any ORGANIZER value.
    OrganizerAndAttendees got = getOrganizerAndAttendees(cal, "Bob@x.test");
    EXPECT_EQ(got.Organizer, c.organizer) << c.event;
    ASSERT_EQ(got.Attendees.size(), c.attendees.size()) << c.event;
    for (size_t i = 0; i < c.attendees.size(); ++i) {
      EXPECT_EQ(got.Attendees[i].Attendee, c.attendees[i].Attendee) << c.event;
      EXPECT_EQ(got.Attendees[i].Partstat, c.attendees[i].Partstat) << c.event;
    }
  }
  // The ORGANIZER property itself is rewritten: SCHEDULE-AGENT goes, PARTSTAT=ACCEPTED is set, and
  // CN stays.
  Component cal = Cal("ORGANIZER;SCHEDULE-AGENT=CLIENT;CN=A:mailto:ann@x.test\r\n");
  getOrganizerAndAttendees(cal, "bob@x.test");
  const auto* org = eventOf(cal)->Prop("ORGANIZER");
  EXPECT_EQ(org->GetParam("SCHEDULE-AGENT"), nullptr);
  EXPECT_EQ(org->ParamValue("PARTSTAT"), "ACCEPTED");
  EXPECT_EQ(org->ParamValue("CN"), "A");
}

TEST(Events, RepeatedAttendeesOfALargeEventCountOnce) {
  // Each of kMaxAttendees addresses written three times, in another case and with another
  // status each time: every address once, in order of first mention, with its first status.
  std::string lines;
  // Round 0 writes lower-case addresses with TENTATIVE, round 1 upper-case "G" with DECLINED and
  // round 2 lower case with DECLINED, so only lower-casing and first-wins deduplication leave the
  // expected list.
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < kMaxAttendees; ++i)
      lines += fmt::format("ATTENDEE;PARTSTAT={}:mailto:{}{}@x.test\r\n",
                           round == 0 ? "TENTATIVE" : "DECLINED", round == 1 ? "G" : "g", i);
  Component cal = Cal("UID:1\r\n" + lines);
  OrganizerAndAttendees got = getOrganizerAndAttendees(cal, "bob@x.test");
  ASSERT_EQ(got.Attendees.size(), kMaxAttendees);
  for (size_t i = 0; i < kMaxAttendees; ++i) {
    EXPECT_EQ(got.Attendees[i].Attendee, fmt::format("g{}@x.test", i));
    EXPECT_EQ(got.Attendees[i].Partstat, "TENTATIVE");
  }
}

// The cases show several rules. A reordered but equal list changes nothing, because entries are
// matched by address. Dropping b@x changes the size. Swapping in c@x keeps the size but finds an
// address not stored before. The user "A@x" is compared exactly, so it is not the organizer "a@x".
// Only b@x's own stored status counts, so b@x, new in the last case, changes nothing.
TEST(Events, AttendeeChangeFlags) {
  using L = std::vector<osteltypes::CalendarAttendee>;
  const L ab{{"a@x", "ACCEPTED"}, {"b@x", "NEEDS-ACTION"}};
  const struct {
    const char* user;
    const char* organizer;
    L now, before;
    bool attendees, status;
  } cases[] = {
      {"a@x", "a@x", ab, ab, false, false},
      {"a@x", "a@x", ab, {{"b@x", "NEEDS-ACTION"}, {"a@x", "ACCEPTED"}}, false, false},
      {"a@x", "a@x", {{"a@x", "ACCEPTED"}}, ab, true, false},
      {"a@x", "a@x", {{"a@x", "ACCEPTED"}, {"c@x", ""}}, ab, true, false},
      // Not the organizer (compared as written): the set's change does not count.
      {"A@x", "a@x", {{"a@x", "ACCEPTED"}}, ab, false, false},
      {"b@x", "a@x", {{"a@x", "ACCEPTED"}, {"b@x", "DECLINED"}}, ab, false, true},
      {"b@x", "a@x", {{"b@x", "DECLINED"}}, {{"a@x", "ACCEPTED"}}, false, false},
  };
  for (const auto& c : cases) {
    AttendeeChanges got = isAteendeesChanged(c.user, c.organizer, c.now, c.before);
    EXPECT_EQ(got.attendeesChanged, c.attendees) << c.user << " " << c.now.size();
    EXPECT_EQ(got.statusChanged, c.status) << c.user << " " << c.now.size();
  }
}

// The cases cover several rules. DTEND is used as given and PT90M adds 90 minutes. A DATE start
// without an end lasts 24 hours. An RRULE counts only when its value begins with "FREQ". A timed
// start without an end ends at its start. Transparency and recurrence are checked even for cases
// whose times fail.
TEST(Events, StartEndTransparencyRepetition) {
  using namespace std::chrono;
  const auto jan15 = sys_days{2025y / 1 / 15};
  const struct {
    std::string event;
    bool ok;
    system_clock::time_point start, end;
    bool transparent, scheduled;
  } cases[] = {
      {"DTSTART:20250115T100000Z\r\nDTEND:20250115T110000Z\r\n", true, jan15 + 10h, jan15 + 11h,
       false, false},
      {"DTSTART:20250115T100000Z\r\nDURATION:PT90M\r\nTRANSP:TRANSPARENT\r\n", true, jan15 + 10h,
       jan15 + 11h + 30min, true, false},
      {"DTSTART;VALUE=DATE:20250115\r\nRRULE:FREQ=DAILY;COUNT=2\r\nTRANSP:OPAQUE\r\n", true, jan15,
       jan15 + 24h, false, true},
      {"DTSTART:20250115T100000Z\r\nRRULE:COUNT=2;FREQ=DAILY\r\n", true, jan15 + 10h, jan15 + 10h,
       false, false},
      {"DTSTART:2025-01-15\r\n", false, {}, {}, false, false},
      // An end the clock cannot hold is refused, never wrapped.
      {"DTSTART:22610101T000000Z\r\nDURATION:P999999999W\r\n", false, {}, {}, false, false},
      {"DTSTART:16780101T000000Z\r\nDURATION:-P999999999W\r\n", false, {}, {}, false, false},
  };
  // The expected instants are in UTC; TZ is pinned to UTC while the cases run and unset
  // afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) {
    Component cal = Cal("UID:1\r\n" + c.event);
    auto got = getEventStartEnd(cal);
    ASSERT_EQ(bool(got), c.ok) << c.event;
    EXPECT_EQ(getTransparent(cal), c.transparent) << c.event;
    EXPECT_EQ(getScheduled(cal), c.scheduled) << c.event;
    if (!got) continue;
    EXPECT_EQ(got->Start.At, c.start) << c.event;
    EXPECT_EQ(got->End.At, c.end) << c.event;
  }
  unsetenv("TZ");
  tzset();
  // A calendar without an event has no times, and keeps what it holds.
  auto todo = webdav::ical::Read(
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nX-MOZ-A:1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  auto none = getEventStartEnd(*todo);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Start.At, system_clock::time_point{});
  removeXMozProps(*todo);
  EXPECT_NE(todo->Child("VTODO")->Prop("X-MOZ-A"), nullptr);
}

// "x-moz-kept" survives because the X-MOZ prefix match is case-sensitive. The original attendee,
// with its CN, is deleted. The rows come back sorted: a@x before z@x, with a@x's empty status
// written as NEEDS-ACTION.
TEST(Events, StoredAttendeesComeBackSortedWithTheirParameters) {
  Component cal =
      Cal("UID:1\r\nATTENDEE;CN=Z;PARTSTAT=DECLINED:mailto:z@x\r\nX-MOZ-LASTACK:1\r\n"
          "x-moz-kept:1\r\n");
  removeXMozProps(cal);
  deleteAttendees(cal);
  addAttendees(cal, {{"z@x", "DECLINED"}, {"a@x", ""}});
  auto text = webdav::ical::Write(cal);
  // Writing fails without DTSTAMP and DTSTART, so the properties are read from the component
  // itself.
  ASSERT_FALSE(text) << "no DTSTAMP, no DTSTART";
  std::vector<std::string> got;
  for (const auto& p : eventOf(cal)->Props) {
    std::string line = p.Name;
    // Only the first value of each parameter is shown, which is all that these properties hold.
    for (const auto& param : p.Params) line += ";" + param.Name + "=" + param.Values.at(0);
    got.push_back(line + ":" + p.Value);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "UID:1", "x-moz-kept:1",
                "ATTENDEE;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:"
                "mailto:a@x",
                "ATTENDEE;ROLE=REQ-PARTICIPANT;CUTYPE=INDIVIDUAL;RSVP=TRUE;PARTSTAT=DECLINED:"
                "mailto:z@x"}));
}

}  // namespace
}  // namespace dav::caldav
