/*
 * Tests for reading, writing, the jCal round trip, Check and the value helpers. Fixtures are
 * written with LF and turned into CRLF by Crlf before reading, as a client would send them. The
 * round-trip test writes each fixture, stores it as jCal, reads it back and writes it again. It
 * compares the result with the first text after Normalise has applied the changes the stored form
 * is allowed to make. Table tests pin exact error texts, so changing any message in the reader or
 * Check means changing it here too. ConvertToTime sets the process TZ variable and unsets it at
 * the end.
 */
#include "libs/webdav/ical/ical.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace webdav::ical {
namespace {

using namespace std::chrono;

// Puts a CR before each LF, so the LF-written fixtures read as the CRLF lines of the wire form.
std::string Crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What the stored form keeps of a calendar: names in capitals, and a VALUE parameter only
// where it names a type other than the property's default.
void Normalise(Component& c) {
  // jCal keeps names in lower case and FromJProperty brings them back in capitals, so
  // x-custom-flag returns as X-CUSTOM-FLAG; the expected text is raised the same way.
  for (Property& p : c.Props) {
    for (char& ch : p.Name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    // VALUE is restored from jCal only when the type is not the name's default; the desktop
    // fixture writes TRIGGER;VALUE=DURATION, which the stored form does not bring back, so it is
    // dropped here too.
    if (p.Name == "TRIGGER" && p.ParamValue("VALUE") == "DURATION") p.DelParam("VALUE");
  }
  // Recurses so that alarms and time-zone observances are normalised as well.
  for (Component& child : c.Children) Normalise(child);
}

// A read failure is recorded as a test failure, but an empty component is still returned, so the
// calling test keeps running and reports its own mismatches.
Component MustRead(std::string_view text) {
  auto c = Read(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().Text());
  return c ? *c : Component{};
}

// What a generated benchmark event, a desktop client's event (zone, alarm, attendees, folded
// Cyrillic text, its own properties) and a bare to-do look like.
const char* const kFixtures[] = {
    R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//bench//dav-bench//EN
CALSCALE:GREGORIAN
BEGIN:VEVENT
UID:bench-17
DTSTAMP:20241220T120000Z
SEQUENCE:2
SUMMARY:Планёрка #17
DTSTART;VALUE=DATE:20250110
DTEND;VALUE=DATE:20250111
RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=6
EXDATE:20250113T000000Z,20250115T000000Z
LOCATION:HQ\, 5th floor
END:VEVENT
END:VCALENDAR
)",
    R"(BEGIN:VCALENDAR
PRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN
VERSION:2.0
BEGIN:VTIMEZONE
TZID:Europe/Moscow
BEGIN:STANDARD
TZOFFSETFROM:+0300
TZOFFSETTO:+0300
TZNAME:MSK
DTSTART:19700101T000000
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
CREATED:20250101T100000Z
LAST-MODIFIED:20250101T100000Z
DTSTAMP:20250101T100000Z
UID:c1f0-77@client
SUMMARY:Совещание по бюджету: обсудить план\, бюджет и сроки\; подготовить с
 лайды для руководства
ORGANIZER;CN="Анна, отдел";SCHEDULE-AGENT=SERVER:mailto:anna@ex.test
ATTENDEE;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;CN=Bob:mailto:bob@ex.test
DTSTART;TZID=Europe/Moscow:20250115T100000
DTEND;TZID=Europe/Moscow:20250115T113000
TRANSP:OPAQUE
GEO:55.75;37.61
X-MOZ-GENERATION:3
x-custom-flag;X-P=a,"b:c":keep\,as written
DESCRIPTION:line one\nline two
BEGIN:VALARM
ACTION:DISPLAY
TRIGGER;VALUE=DURATION:-PT15M
DESCRIPTION:Напоминание
END:VALARM
END:VEVENT
END:VCALENDAR
)",
    R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:x
BEGIN:VTODO
UID:todo-1
DTSTAMP:20250101T100000Z
PERCENT-COMPLETE:40
DUE;VALUE=DATE:20250301
FREEBUSY:20250101T100000Z/PT1H
REQUEST-STATUS:2.0;Success
CATEGORIES:a\,b,c
END:VTODO
END:VCALENDAR
)",
};

// For each fixture the test reads, writes, stores as jCal, reads the jCal back and writes again.
// The second text must equal the first after Normalise, and storing the read-back calendar must
// give the same JSON byte for byte.
TEST(Ical, JCalRoundTripKeepsEveryCalendar) {
  for (const char* fixture : kFixtures) {
    Component cal = MustRead(Crlf(fixture));
    auto text = Write(cal);
    ASSERT_TRUE(text) << text.error().Text();
    const std::string json = ToJCal(cal);
    auto back = FromJCal(json);
    ASSERT_TRUE(back) << back.error().Text() << "\n" << json;
    auto again = Write(*back);
    ASSERT_TRUE(again) << again.error().Text();
    // Names come back in capitals (jCal keeps them in lower case); nothing else moves.
    Component want = MustRead(*text);
    // The first written text is read again and normalised, rather than cal itself, so both sides
    // of the comparison pass through the writer the same number of times.
    Normalise(want);
    EXPECT_EQ(*again, *Write(want)) << json;
    // A second ToJCal of the read-back calendar must repeat the JSON exactly, so the stored form
    // does not drift when it is stored again.
    EXPECT_EQ(ToJCal(*back), json);
  }
  // The stored form is jCal: typed values, lower-case names, VALUE as the type.
  const std::string j = ToJCal(MustRead(Crlf(kFixtures[0])));
  // DTSTART;VALUE=DATE becomes type "date" with no VALUE parameter left, and 20250110 takes its
  // dashed form.
  EXPECT_NE(j.find(R"(["dtstart",{},"date","2025-01-10"])"), std::string::npos) << j;
  // The rule becomes an object with lower-case keys: the two BYDAY items stay an array, while the
  // single COUNT item is unwrapped and becomes a JSON number.
  EXPECT_NE(j.find(R"(["rrule",{},"recur",{"freq":"WEEKLY","byday":["MO","WE"],"count":6}])"),
            std::string::npos)
      << j;
  // The two EXDATE instants become two separate values after the type, each in the dashed, colon
  // form.
  EXPECT_NE(j.find(R"(["exdate",{},"date-time","2025-01-13T00:00:00Z","2025-01-15T00:00:00Z"])"),
            std::string::npos)
      << j;
  // Text values are stored unescaped: the \, of the fixture becomes a plain comma.
  EXPECT_NE(j.find(R"(["location",{},"text","HQ, 5th floor"])"), std::string::npos) << j;
}

// The written text is split on CRLF, then checked for fold width, UTF-8 safe folds, parameter
// quoting, property order, and a folded value that reads back whole.
TEST(Ical, WriterSortsFoldsAndKeepsParameters) {
  Component cal = MustRead(Crlf(kFixtures[1]));
  auto text = Write(cal);
  ASSERT_TRUE(text) << text.error().Text();
  size_t start = 0;
  std::vector<std::string> lines;
  while (start < text->size()) {
    size_t end = text->find("\r\n", start);
    // A last line without CRLF would stop the test here.
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text->substr(start, end - start));
    start = end + 2;
  }
  for (const std::string& l : lines) {
    // A continuation line's leading space counts within the 75 octets.
    EXPECT_LE(l.size(), 75u) << l;
    // A folded line never starts inside a UTF-8 character.
    if (l.size() > 1 && l[0] == ' ') {
      // A byte of the form 10xxxxxx is a UTF-8 continuation byte; the byte after the fold's space
      // must not be one.
      EXPECT_NE(static_cast<unsigned char>(l[1]) & 0xC0, 0x80) << l;
    }
  }
  // A parameter value holding a comma must stay quoted to read back as one value; the line breaks
  // after exactly 75 octets and goes on after a single space.
  EXPECT_NE(
      text->find("ORGANIZER;CN=\"Анна, отдел\";SCHEDULE-AGENT=SERVER:mailto:anna@ex.te\r\n st"),
      std::string::npos)
      << *text;
  // Only the value holding a colon is quoted, the property name keeps its lower case, and the
  // value keeps its escape.
  EXPECT_NE(text->find("x-custom-flag;X-P=a,\"b:c\":keep\\,as written"), std::string::npos);
  // Properties of the event in name order, its alarm after them.
  const size_t event = text->find("BEGIN:VEVENT");
  std::vector<std::string> names;
  // Collects the name of each content line of the event up to its alarm, skipping continuation
  // lines and taking the text up to the first ';' or ':'.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "BEGIN:VEVENT") {
      for (size_t k = i + 1; lines[k] != "BEGIN:VALARM"; ++k)
        if (lines[k][0] != ' ') names.push_back(lines[k].substr(0, lines[k].find_first_of(";:")));
    }
  }
  // std::is_sorted compares bytes, so the lower-case x-custom-flag must follow every upper-case
  // name.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << *text;
  EXPECT_LT(event, text->find("BEGIN:VALARM"));
  // The folded summary reads back whole.
  Component back = MustRead(*text);
  // The SUMMARY of the fixture is folded inside a Cyrillic word; the value read back must equal
  // the one read from the original lines.
  EXPECT_EQ(back.Child("VEVENT")->Prop("SUMMARY")->Value,
            cal.Child("VEVENT")->Prop("SUMMARY")->Value);
}

// Each text must fail with exactly this message; line numbers in messages count physical lines
// from one.
TEST(Ical, ReaderRefusesWhatIsNoCalendar) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "ical: no calendar in the text"},
      {"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", "ical: unexpected end of the text"},
      {"BEGIN:VEVENT\r\nEND:VEVENT\r\n", "ical: line 1: expected BEGIN:VCALENDAR"},
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VCALENDAR\r\n",
       "ical: line 3: END:\"VCALENDAR\" inside VEVENT"},
      {"BEGIN:VCALENDAR\r\nSUMMARY no colon\r\nEND:VCALENDAR\r\n",
       "ical: line 2: missing \":\" after the property name"},
      {"BEGIN:VCALENDAR\r\nX;P=\"open:v\r\nEND:VCALENDAR\r\n",
       "ical: line 2: unterminated quoted parameter value"},
      {"BEGIN:VCALENDAR\r\nX;P=a\"b:v\r\nEND:VCALENDAR\r\n",
       "ical: line 2: double quote inside a parameter value"},
      {"BEGIN:VCALENDAR\r\nX:a\x01z\r\nEND:VCALENDAR\r\n",
       "ical: line 2: control character in a value"},
      {"BEGIN:VCALENDAR\r\nX:\xff\r\nEND:VCALENDAR\r\n", "ical: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
  }
  // A VCALENDAR with kMaxDepth + 2 nested X components is deeper than the reader allows; only the
  // failure is asserted, not which message it carries.
  std::string deep = "BEGIN:VCALENDAR\n";
  for (int i = 0; i < kMaxDepth + 2; ++i) deep += "BEGIN:X\n";
  EXPECT_FALSE(Read(deep));
  // What follows the first calendar is not read; LF alone and blank lines are taken.
  auto first = Read("BEGIN:VCALENDAR\n\nX:1\nEND:VCALENDAR\ngarbage\n");
  ASSERT_TRUE(first);
  // Only X:1 is a property; had the garbage line been parsed, it would have failed for lacking a
  // colon.
  EXPECT_EQ(first->Props.size(), 1u);
}

// Each body is wrapped in a calendar holding VERSION and PRODID and must read; Check must then
// pass (null error) or fail with exactly the given text.
TEST(Ical, CheckTable) {
  const std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\n";
  const std::string tail = "END:VCALENDAR\r\n";
  const std::string ev = "UID:1\r\nDTSTAMP:20250101T000000Z\r\n";
  const struct {
    std::string body;
    const char* error;  // null: passes
  } cases[] = {
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART:20250101T000000\r\nEND:VEVENT\r\n", nullptr},
      {"BEGIN:VEVENT\r\nUID:1\r\nDTSTART;VALUE=DATE:20250101\r\nEND:VEVENT\r\n",
       "ical: VEVENT without DTSTAMP"},
      {"BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;VALUE=DATE:20250101\r\nEND:VEVENT\r\n",
       "ical: VEVENT without UID"},
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART:2025-01-01\r\nEND:VEVENT\r\n",
       "ical: DTSTART of VEVENT: malformed date-time value \"2025-01-01\""},
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART;VALUE=DATE:20251301\r\nEND:VEVENT\r\n",
       "ical: DTSTART of VEVENT: malformed date value \"20251301\""},
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART;VALUE=DATE:20250101\r\nRRULE:COUNT=2\r\nEND:VEVENT\r\n",
       "ical: RRULE of VEVENT: malformed recur value \"COUNT=2\""},
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART;VALUE=DATE:20250101\r\nDURATION:PT1X\r\nEND:VEVENT\r\n",
       "ical: DURATION of VEVENT: malformed duration value \"PT1X\""},
      {"BEGIN:VEVENT\r\n" + ev +
           "DTSTART;VALUE=DATE:20250101\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nEND:VALARM\r\nEND:"
           "VEVENT\r\n",
       "ical: VALARM without TRIGGER"},
      {"BEGIN:VTODO\r\n" + ev + "END:VTODO\r\n", nullptr},
      // Found by fuzzing: the stored form kept one type of two, and could not be written.
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART;VALUE=TEXT;VALUE=DATE:20250101\r\nEND:VEVENT\r\n",
       "ical: DTSTART of VEVENT: more than one VALUE"},
      {"BEGIN:VEVENT\r\n" + ev + "DTSTART;VALUE=DATE,TEXT:20250101\r\nEND:VEVENT\r\n",
       "ical: DTSTART of VEVENT: more than one VALUE"},
  };
  for (const auto& c : cases) {
    auto cal = Read(head + c.body + tail);
    ASSERT_TRUE(cal) << cal.error().Text();
    commerr::Error err = Check(*cal);
    if (!c.error) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // An empty string stands for no error, so a Check that passes shows up as a mismatch against
      // the expected text.
      EXPECT_EQ(err ? err.Text() : "", c.error);
    }
  }
  // A calendar with PRODID but no VERSION fails on VERSION even though it holds no component.
  auto noVersion = Read("BEGIN:VCALENDAR\r\nPRODID:x\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(Check(*noVersion).Text(), "ical: VCALENDAR without VERSION");
}

TEST(Ical, ConvertToTime) {
  // The server's zone is set through TZ to a zone with one offset all year, so values without a
  // usable zone get a known +05 offset.
  setenv("TZ", "Asia/Yekaterinburg", 1);  // the server's zone: +05 all year
  tzset();
  // Builds the expected UTC instant from calendar fields.
  auto at = [](int y, unsigned m, unsigned d, int h, int mi) {
    return sys_days{year{y} / m / d} + hours{h} + minutes{mi};
  };
  const struct {
    const char* value;
    const char* tzid;
    bool ok;
    system_clock::time_point want;
    int32_t offset;
  } cases[] = {
      {"20250115T100000Z", nullptr, true, at(2025, 1, 15, 10, 0), 0},
      {"20250115T100000", "Europe/Berlin", true, at(2025, 1, 15, 9, 0), 3600},
      {"20250715T100000", "Europe/Berlin", true, at(2025, 7, 15, 8, 0), 7200},
      // "Z" wins over the zone.
      {"20250115T100000Z", "Europe/Berlin", true, at(2025, 1, 15, 10, 0), 0},
      // No zone, an unknown zone, or a name that is no zone name: the server's zone.
      {"20250115T100000", nullptr, true, at(2025, 1, 15, 5, 0), 5 * 3600},
      {"20250115T100000", "Mars/Olympus", true, at(2025, 1, 15, 5, 0), 5 * 3600},
      {"20250115T100000", "../../../etc/passwd", true, at(2025, 1, 15, 5, 0), 5 * 3600},
      {"20250115", "Europe/Moscow", true, at(2025, 1, 14, 21, 0), 3 * 3600},
      {"20250115", nullptr, true, at(2025, 1, 14, 19, 0), 5 * 3600},
      {"2025-01-15", nullptr, false, {}, 0},
      {"20250115T10", nullptr, false, {}, 0},
      {"20250115T100000ZZ", nullptr, false, {}, 0},
      {"", nullptr, false, {}, 0},
      // Beyond what the clock holds: refused, never wrapped.
      {"28250115T100000", nullptr, false, {}, 0},
      {"28250115T100000Z", nullptr, false, {}, 0},
      {"28250115T100000", "Europe/Berlin", false, {}, 0},
      {"16000101", nullptr, false, {}, 0},
  };
  // Berlin is +01 in January and +02 in July, so 10:00 local becomes 09:00 and 08:00 UTC. A DATE
  // in Moscow (+03) is midnight there, which is 21:00 UTC the day before. Years 2825 and 1600 fall
  // outside the roughly 1677 to 2262 span of a nanosecond system_clock.
  for (const auto& c : cases) {
    Property p{"DTSTART", {}, c.value};
    if (c.tzid) p.SetParam("TZID", {c.tzid});
    auto got = convertToTime(p);
    ASSERT_EQ(bool(got), c.ok) << c.value << " " << (c.tzid ? c.tzid : "");
    if (!got) {
      // Every refusal carries the parse error text.
      EXPECT_TRUE(got.error().Text().starts_with("parsing time \"")) << got.error().Text();
      continue;
    }
    EXPECT_EQ(got->At, c.want) << c.value << " " << (c.tzid ? c.tzid : "");
    EXPECT_EQ(got->UtcOffset, c.offset) << c.value << " " << (c.tzid ? c.tzid : "");
  }
  // Unsetting TZ returns later tests in the process to the system default zone.
  unsetenv("TZ");
  tzset();
}

// PT1H30M is 3600 + 1800 = 5400 seconds and P2W is 14 days. P and PT with no element, hours before
// T, days after T and a missing P are all refused.
TEST(Ical, Durations) {
  const struct {
    const char* text;
    std::optional<seconds> want;
  } cases[] = {
      {"PT1H30M", seconds(5400)}, {"-PT15M", seconds(-900)}, {"P2W", seconds(14 * 86400)},
      {"P1DT1S", seconds(86401)}, {"P", std::nullopt},       {"PT", std::nullopt},
      {"P1H", std::nullopt},      {"PT1D", std::nullopt},    {"1H", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace webdav::ical
