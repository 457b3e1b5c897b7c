/*
 * Tests the invitation mail, base64 line splitting, title extraction, the choice of recipients and
 * the parsing of mailed replies, mostly as tables of cases. FixedSource replaces the clock and the
 * random source, so the whole mail can be compared byte for byte. The folding test checks only
 * invariants of the To field, because it runs on the system clock and random source.
 */
#include "dav/caldav/invite.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dav::caldav {
namespace {

using osteltypes::CalendarAttendee;

// 2025-01-15 10:00:00 UTC, and boundary bytes counted up from 0.
InviteSource FixedSource() {
  // The counter sits behind a shared pointer so that every copy of the fill function advances the
  // same count. The first boundary therefore gets bytes 0 to 29 and the second bytes 30 to 59. The
  // counter wraps after 256 bytes.
  auto counter = std::make_shared<unsigned char>(0);
  return {[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1736935200)); },
          [counter](unsigned char* out, size_t n) {
            for (size_t i = 0; i < n; ++i) out[i] = (*counter)++;
          }};
}

TEST(FormInviteMessage, Bytes) {
  // Setting TZ and calling tzset fixes the zone in which the Date field is rendered, whatever the
  // machine's own zone. The setting stays in the process environment for every test that runs
  // after this one.
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  // 60 bytes: 80 characters of base64, so two lines.
  const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nSUMMARY:xy\r\nEND:VCALENDAR\r\n";
  // 60 bytes become 80 base64 characters (60/3×4), which lineFeededBase64 cuts into a line of 76
  // and a line of 4.
  ASSERT_EQ(ics.size(), 60u);
  const std::string b64 =
      "QkVHSU46VkNBTEVOREFSDQpNRVRIT0Q6UkVRVUVTVA0KU1VNTUFSWTp4eQ0KRU5EOlZDQUxFTkRB\r\n"
      "Ug0K\r\n";
  // The outer boundary is the one built from the lower counter bytes, because formInviteMessage
  // draws it first.
  const std::string b1 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";
  const std::string b2 = "1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b";
  const std::string want =
      "Date: Wed, 15 Jan 2025 13:00:00 +0300\r\n"
      "From: calendars@example.test\r\n"
      "To: ann@example.test,dan@md.test\r\n"
      "Subject:  =?utf-8?b?0J/RgNC40LPQu9Cw0YjQtdC90LjQtTog0J/Qu9Cw0L3RkdGA0LrQsFws?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=" +
      b1 +
      "\r\n"
      "\r\n"
      "--" +
      b1 +
      "\r\n"
      "Content-Type: multipart/alternative; boundary=" +
      b2 +
      "\r\n"
      "\r\n"
      "--" +
      b2 +
      "\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "\r\n"
      "--" +
      b2 +
      "\r\n"
      "Content-Type:text/calendar; charset=utf-8; method=REQUEST\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      b64 + "--" + b2 +
      "--\r\n"
      "--" +
      b1 +
      "\r\n"
      "Content-Type: application/ics; name=\"invite.ics\"\r\n"
      "Content-Disposition: attachment; filename=\"invite.ics\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      b64 + "--" + b1 + "--\r\n";
  // The title carries a backslash-escaped comma, as getEventTitle returns it. It reaches the
  // subject encoder unchanged.
  EXPECT_EQ(formInviteMessage("Планёрка\\,", "calendars@example.test",
                              {"ann@example.test", "dan@md.test"}, ics, FixedSource()),
            want);
}

TEST(FormInviteMessage, ToFieldFoldedForManyRecipients) {
  // This is 64+1+255 = 320 octets, the longest address. As the first address, its line is 4+320+1
  // = 325 octets, which is within 998.
  const std::string longest = std::string(64, 'l') + "@" + std::string(255, 'd');
  const struct {
    const char* name;
    std::vector<std::string> to;
  } cases[] = {
      {"one", {"ann@example.test"}},
      {"many",
       [] {
         std::vector<std::string> v;
         for (int i = 0; i < 300; ++i) v.push_back(fmt::format("guest{:03}@md.test", i));
         return v;
       }()},
      {"longest addresses", {longest, longest, "a@b.test", longest}},
  };
  for (const auto& c : cases) {
    // Only the To field is checked here, so the system clock and random boundaries do not matter.
    const std::string m = formInviteMessage("t", "calendars@example.test", c.to, "x");
    // The +2 skips the CRLF that ends the From line.
    const size_t from = m.find("\r\nTo: ") + 2;
    const size_t end = m.find("\r\nSubject:", from);
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string field = m.substr(from, end - from);
    std::string joined;
    size_t lines = 0;
    // The field holds no CRLF after its last line, so eol stops at the field's size and at then
    // passes the end, which ends the loop.
    for (size_t at = 0; at <= field.size(); ++lines) {
      size_t eol = std::min(field.find("\r\n", at), field.size());
      const std::string line = field.substr(at, eol - at);
      EXPECT_LE(line.size(), 998u) << c.name;
      // A line that passes 78 octets holds one address alone.
      if (line.size() > 78) {
        const size_t comma = line.find(',');
        EXPECT_TRUE(comma == std::string::npos || comma == line.size() - 1) << c.name << line;
      }
      if (lines > 0) EXPECT_EQ(line.front(), ' ') << c.name;
      // Removing "To: " from the first line and the folding space from the others must give back
      // the plain comma-joined list. This shows that folding only inserts CRLF and a space.
      joined += lines > 0 ? line.substr(1) : line.substr(4);
      at = eol + 2;
    }
    EXPECT_EQ(joined, fmt::format("{}", fmt::join(c.to, ","))) << c.name;
    // 300 addresses of 16 octets fold four to a line, giving 75 lines, well above 30.
    if (c.to.size() > 100) EXPECT_GT(lines, 30u) << c.name;
  }
}

// The event has two SUMMARY lines; the first one is expected, with its escape kept.
TEST(FormInviteMessage, TitleAsWrittenAndEmpty) {
  auto cal = webdav::ical::Read(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:a\\, b\r\nSUMMARY:second\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_TRUE(cal);
  EXPECT_EQ(getEventTitle(*cal), "a\\, b");
  // Children[0] is the VEVENT, so clearing its properties removes the SUMMARY.
  cal->Children[0].Props.clear();
  EXPECT_EQ(getEventTitle(*cal), "");
  // An empty title and empty calendar data still give a full mail, and the subject keeps the bare
  // prefix.
  const std::string mail = formInviteMessage("", "c@x.test", {"a@x.test"}, "", FixedSource());
  // "Приглашение: " with nothing after it.
  EXPECT_NE(mail.find("\r\nSubject:  =?utf-8?b?0J/RgNC40LPQu9Cw0YjQtdC90LjQtTog?=\r\n"),
            std::string::npos)
      << mail;
}

// The cases cover empty text, exactly one full line, one full line plus a short one, and two full
// lines with no CRLF after the second.
TEST(LineFeededBase64, Table) {
  const std::string a76(76, 'a'), b4(4, 'b'), c76(76, 'c');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {a76, a76},
      {a76 + b4, a76 + "\r\n" + b4},
      {a76 + c76, a76 + "\r\n" + c76},
  };
  for (const auto& c : cases) EXPECT_EQ(lineFeededBase64(c.in), c.want) << c.in.size();
}

// Builds attendee rows from address and status pairs, in the given order.
std::vector<CalendarAttendee> Rows(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<CalendarAttendee> out;
  for (const auto& [a, s] : l) out.push_back(CalendarAttendee{a, s});
  return out;
}

// Each case runs invitedRows and then inviteRecipients with the organizer and the request domain
// fixed. The writer is never among the expected recipients, even when the data changed.
TEST(InviteRecipients, WhoIsMailed) {
  const std::string org = "bob@example.test";
  const auto both = Rows({{"ann@example.test", ""}, {"dan@md.test", ""}});
  const auto withBob =
      Rows({{"ann@example.test", ""}, {"bob@example.test", "ACCEPTED"}, {"dan@md.test", ""}});
  const auto annSays = Rows({{"ann@example.test", "ACCEPTED"}, {"dan@md.test", ""}});
  const struct {
    const char* name;
    std::string writer;
    bool dataDiffers;
    std::vector<CalendarAttendee> before, sent, after;
    std::vector<std::string> want;
  } cases[] = {
      {"new event: everybody but the writer",
       org,
       true,
       {},
       withBob,
       withBob,
       {"ann@example.test", "dan@md.test"}},
      {"same text again by the organizer", org, false, both, both, both, {}},
      {"organizer adds an attendee",
       org,
       false,
       Rows({{"ann@example.test", ""}}),
       both,
       both,
       {"ann@example.test", "dan@md.test"}},
      {"organizer drops an attendee",
       org,
       false,
       both,
       Rows({{"ann@example.test", ""}}),
       Rows({{"ann@example.test", ""}}),
       {"ann@example.test"}},
      {"another set from a non-organizer",
       "ann@example.test",
       false,
       both,
       Rows({{"ann@example.test", ""}}),
       both,
       {}},
      {"own status alone: other domains only",
       "ann@example.test",
       false,
       both,
       annSays,
       annSays,
       {"dan@md.test"}},
      {"own status of an outside writer",
       "dan@md.test",
       false,
       both,
       Rows({{"ann@example.test", ""}, {"dan@md.test", "DECLINED"}}),
       Rows({{"ann@example.test", ""}, {"dan@md.test", "DECLINED"}}),
       {}},
      {"status and data: everybody",
       "ann@example.test",
       true,
       both,
       annSays,
       annSays,
       {"dan@md.test"}},
      {"rows without @ or not one address never mailed",
       org,
       true,
       {},
       {},
       Rows({{"nobody", ""},
             {"a@x.test, b@x.test", ""},
             {"a\r\nbcc@x.test", ""},
             {"two <t@x.test>", ""},
             {"ok@x.test", ""},
             {"ok@x.test", ""}}),
       {"ok@x.test"}},
  };
  for (const auto& c : cases) {
    const auto rows =
        invitedRows(c.writer, org, "example.test", c.dataDiffers, c.before, c.sent, c.after);
    // When the set of addresses changes on a write by a non-organizer, the case expects nothing to
    // be mailed.
    EXPECT_EQ(inviteRecipients(c.writer, rows), c.want) << c.name;
  }
  // A status change alone mails the calendar listing only the rows of other domains.
  const auto rows =
      invitedRows("ann@example.test", org, "example.test", false, both, annSays,
                  Rows({{"ann@example.test", "ACCEPTED"}, {"dan@md.test", ""}, {"nodomain", ""}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Attendee, "dan@md.test");
}

TEST(ReadMailedReply, Table) {
  auto cal = [](const std::string& method, const std::string& lines) {
    return "BEGIN:VCALENDAR\r\n" + method + "BEGIN:VEVENT\r\n" + lines +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string uid = "UID:ev-1\r\n";
  // The attendee's address is written with capitals and a mailto: prefix. The matching cases still
  // expect the plain lowercase form as the answer's address.
  const std::string dan = "ATTENDEE;PARTSTAT=ACCEPTED:mailto:Dan@MD.test\r\n";
  const struct {
    const char* name;
    std::string ics, sender;
    // A null uid marks a case that must fail; partstat is then unused.
    const char* uid;  // null: no reply
    const char* partstat;
  } cases[] = {
      {"reply", cal("METHOD:REPLY\r\n", uid + dan), "dan@md.test", "ev-1", "ACCEPTED"},
      {"sender written in capitals", cal("METHOD:reply\r\n", uid + dan), "DAN@md.test", "ev-1",
       "ACCEPTED"},
      {"without PARTSTAT", cal("METHOD:REPLY\r\n", uid + "ATTENDEE:mailto:dan@md.test\r\n"),
       "dan@md.test", "ev-1", ""},
      {"request", cal("METHOD:REQUEST\r\n", uid + dan), "dan@md.test", nullptr, nullptr},
      {"no method", cal("", uid + dan), "dan@md.test", nullptr, nullptr},
      {"no uid", cal("METHOD:REPLY\r\n", dan), "dan@md.test", nullptr, nullptr},
      {"another attendee", cal("METHOD:REPLY\r\n", uid + dan), "eve@md.test", nullptr, nullptr},
      {"no event", "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n", "dan@md.test", nullptr,
       nullptr},
      {"empty sender", cal("METHOD:REPLY\r\n", uid + "ATTENDEE:mailto:\r\n"), "", nullptr, nullptr},
      {"several addresses", cal("METHOD:REPLY\r\n", uid + "ATTENDEE:mailto:a@x.test, b@x.test\r\n"),
       "a@x.test, b@x.test", nullptr, nullptr},
      {"no calendar", "hello", "dan@md.test", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = readMailedReply(c.ics, c.sender);
    // Success is expected exactly for the cases that name a uid.
    ASSERT_EQ(bool(got), c.uid != nullptr) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->uid, c.uid) << c.name;
    // Every successful case expects the same normalised address, whatever letter case the sender
    // was written in.
    EXPECT_EQ(got->answer.Attendee, "dan@md.test") << c.name;
    EXPECT_EQ(got->answer.Partstat, c.partstat) << c.name;
  }
}

}  // namespace
}  // namespace dav::caldav
