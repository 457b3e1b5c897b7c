// HTTP dates (RFC 7231 section 7.1.1.1): written as IMF-fixdate, read in any of the three
// forms. The reader follows Go's time.Parse for these layouts, error texts included, so
// that a client sees the text it would get from a Go server.
#include <fmt/format.h>

#include <span>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/internal/text_forms.h"

namespace webdav::internal {
namespace {

using namespace std::chrono;

// Indexed by weekday c_encoding (0 is Sunday) and by month minus one; MarshalText and ParseLayout
// rely on this order.
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each value is a field a layout can hold; the comment shows the token that marks it in the layout
// strings below.
enum class Field {
  kEnd,
  kWeekDay,      // Mon
  kLongWeekDay,  // Monday
  kZeroDay,      // 02
  kUnderDay,     // _2
  kMonth,        // Jan
  kLongYear,     // 2006
  kYear,         // 06
  kHour,         // 15
  kMinute,       // 04
  kSecond,       // 05
  kZone,         // MST
};

// A layout as literal text before each field.
struct Chunk {
  std::string_view prefix;
  Field field;
  // The field's token, named in the error message when the field fails to parse.
  std::string_view text;
};
struct Layout {
  std::string_view text;
  // Each layout ends with a kEnd chunk, whose prefix is the trailing literal (" GMT" for
  // IMF-fixdate); leftover text is refused there.
  std::span<const Chunk> chunks;
};

constexpr Chunk kIMFFixdate[] = {
    {"", Field::kWeekDay, "Mon"},    {", ", Field::kZeroDay, "02"}, {" ", Field::kMonth, "Jan"},
    {" ", Field::kLongYear, "2006"}, {" ", Field::kHour, "15"},     {":", Field::kMinute, "04"},
    {":", Field::kSecond, "05"},     {" GMT", Field::kEnd, ""},
};
// Takes a two-digit year and an arbitrary zone abbreviation.
constexpr Chunk kRFC850[] = {
    {"", Field::kLongWeekDay, "Monday"}, {", ", Field::kZeroDay, "02"}, {"-", Field::kMonth, "Jan"},
    {"-", Field::kYear, "06"},           {" ", Field::kHour, "15"},     {":", Field::kMinute, "04"},
    {":", Field::kSecond, "05"},         {" ", Field::kZone, "MST"},    {"", Field::kEnd, ""},
};
// The day is blank-padded rather than zero-padded.
constexpr Chunk kAsctime[] = {
    {"", Field::kWeekDay, "Mon"},    {" ", Field::kMonth, "Jan"}, {" ", Field::kUnderDay, "_2"},
    {" ", Field::kHour, "15"},       {":", Field::kMinute, "04"}, {":", Field::kSecond, "05"},
    {" ", Field::kLongYear, "2006"}, {"", Field::kEnd, ""},
};
// UnmarshalText tries these in this order; the text is the layout name shown in error messages.
constexpr Layout kLayouts[] = {
    {"Mon, 02 Jan 2006 15:04:05 GMT", kIMFFixdate},
    {"Monday, 02-Jan-06 15:04:05 MST", kRFC850},
    {"Mon Jan _2 15:04:05 2006", kAsctime},
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Reads at most two digits, so "123" reads as 12 and leaves "3".
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The index of the name at the front of s, compared without regard to ASCII case.
bool Lookup(std::span<const std::string_view> names, std::string_view& s, int& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view n = names[i];
    if (s.size() < n.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k)
      same = (s[k] | 0x20) == (n[k] | 0x20) && ((s[k] | 0x20) >= 'a' && (s[k] | 0x20) <= 'z');
    if (same) {
      index = static_cast<int>(i);
      s.remove_prefix(n.size());
      return true;
    }
  }
  return false;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// Literal layout text; a blank in it matches any run of blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix.front() == ' ') {
      // A layout blank needs at least one blank in the value, unless the value is already used up.
      if (!value.empty() && value.front() != ' ') return false;
      prefix = TrimBlanks(prefix);
      value = TrimBlanks(value);
      continue;
    }
    if (value.empty() || value.front() != prefix.front()) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// The length of a zone abbreviation at the front of s, GMT with an hour offset included;
// 0 when there is none.
size_t ZoneLength(std::string_view s, int& gmt_hours) {
  if (s.size() < 3) return 0;
  if (s.starts_with("ChST") || s.starts_with("MeST")) return 4;
  // GMT may carry a signed hour offset: "GMT+3" gives length 5 and gmt_hours 3. An offset above
  // 23, or one with no digits, leaves just "GMT".
  if (s.starts_with("GMT")) {
    std::string_view off = s.substr(3);
    if (off.empty() || (off[0] != '+' && off[0] != '-')) return 3;
    size_t digits = 0;
    long hours = 0;
    while (IsDigit(off, 1 + digits) && hours < 100) hours = hours * 10 + (off[1 + digits++] - '0');
    if (digits == 0 || hours > 23) return 3;
    gmt_hours = static_cast<int>(off[0] == '-' ? -hours : hours);
    return 4 + digits;
  }
  // Otherwise a run of capitals counts when it is three long, four long and ending in 'T' or equal
  // to "WITA", or five long and ending in 'T'. "PST" gives 3; "ABCD" gives 0.
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  if (upper == 3) return 3;
  if (upper == 4 && (s[3] == 'T' || s.starts_with("WITA"))) return 4;
  if (upper == 5 && s[4] == 'T') return 5;
  return 0;
}

commerr::Error ParseError(std::string_view value, std::string_view layout, std::string_view elem,
                          std::string_view field) {
  return commerr::New(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                  helpers::utf8::Quote(value), helpers::utf8::Quote(layout),
                                  helpers::utf8::Quote(elem), helpers::utf8::Quote(field)));
}
commerr::Error RangeError(std::string_view value, std::string_view message) {
  return commerr::New(fmt::format("parsing time {}{}", helpers::utf8::Quote(value), message));
}

// Matches each chunk's literal prefix, then its field, and builds the time only after the kEnd
// chunk. A literal mismatch reports the remaining value against the prefix. A failed field reports
// the text where the field began against the field's token. A value out of range names the field.
commerr::Result<system_clock::time_point> ParseLayout(const Layout& layout, std::string_view all) {
  std::string_view value = all;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, gmt_hours = 0;
  nanoseconds frac{0};
  for (const Chunk& c : layout.chunks) {
    if (!Skip(value, c.prefix))
      return commerr::Unexpected(ParseError(all, layout.text, value, c.prefix));
    if (c.field == Field::kEnd) {
      if (!value.empty())
        return commerr::Unexpected(RangeError(all, ": extra text: " + helpers::utf8::Quote(value)));
      break;
    }
    const std::string_view hold = value;
    bool ok = true;
    std::string_view range;
    int ignored = 0;
    switch (c.field) {
      case Field::kWeekDay:
        ok = Lookup(kShortDays, value, ignored);
        break;
      case Field::kLongWeekDay:
        ok = Lookup(kLongDays, value, ignored);
        break;
      case Field::kMonth:
        ok = Lookup(kMonths, value, month);
        // Lookup gives a 0-based index, so adding one makes January 1; after a failed lookup the
        // value is not used, since ok is false.
        ++month;
        break;
      case Field::kUnderDay:
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        [[fallthrough]];
      case Field::kZeroDay:
        ok = GetNum(value, c.field == Field::kZeroDay, day);
        break;
      case Field::kLongYear:
        ok = value.size() >= 4 && IsDigit(value, 0) && IsDigit(value, 1) && IsDigit(value, 2) &&
             IsDigit(value, 3);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                 (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case Field::kYear:
        ok = value.size() >= 2 && IsDigit(value, 0) && IsDigit(value, 1);
        if (ok) {
          year = (value[0] - '0') * 10 + (value[1] - '0');
          // Two-digit years 69 to 99 fall in the 1900s and 00 to 68 in the 2000s: "94" gives 1994
          // and "06" gives 2006.
          year += year >= 69 ? 1900 : 2000;
          value.remove_prefix(2);
        }
        break;
      case Field::kHour:
        ok = GetNum(value, false, hour);
        // The hour may be one digit; 24 or more is a range error rather than a parse error.
        if (ok && hour >= 24) range = "hour";
        break;
      case Field::kMinute:
        ok = GetNum(value, true, minute);
        if (ok && minute >= 60) range = "minute";
        break;
      case Field::kSecond:
        ok = GetNum(value, true, second);
        if (ok && second >= 60) {
          range = "second";
        } else if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') &&
                   IsDigit(value, 1)) {
          // A fractional second the layout does not show is taken all the same.
          size_t n = 1;
          int64_t ns = 0;
          for (; IsDigit(value, n); ++n)
            if (n < 10) ns = ns * 10 + (value[n] - '0');
          for (size_t k = std::min<size_t>(n, 10); k < 10; ++k) ns *= 10;
          frac = nanoseconds(ns);
          value.remove_prefix(n);
        }
        break;
      case Field::kZone:
        // UTC is accepted as offset zero before the generic abbreviation check.
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
        } else if (size_t n = ZoneLength(value, gmt_hours)) {
          value.remove_prefix(n);
        } else {
          ok = false;
        }
        break;
      case Field::kEnd:
        break;
    }
    if (!range.empty())
      return commerr::Unexpected(RangeError(all, ": " + std::string(range) + " out of range"));
    if (!ok) return commerr::Unexpected(ParseError(all, layout.text, hold, c.text));
  }
  // The calendar is checked only after all fields are read, so day 31 in February fails with day
  // out of range.
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  if (day < 1 || !date.ok()) return commerr::Unexpected(RangeError(all, ": day out of range"));
  // A zone abbreviation other than GMT with an offset counts as UTC, as HTTP dates are.
  return sys_days(date) + hours(hour - gmt_hours) + minutes(minute) + seconds(second) + frac;
}

}  // namespace

// Floors to whole seconds and days, so fractions are dropped and times before the epoch still get
// the right calendar day. The output is always IMF-fixdate in GMT.
std::string Time::MarshalText() const {
  sys_seconds s = floor<seconds>(T);
  sys_days d = floor<days>(s);
  year_month_day ymd(d);
  hh_mm_ss hms(s - d);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kShortDays[weekday(d).c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Tries IMF-fixdate, then RFC 850, then asctime; the first to parse wins, and only then is T set.
// When all three fail, the asctime error is returned.
commerr::Error Time::UnmarshalText(std::string_view text) {
  commerr::Error last;
  for (const Layout& layout : kLayouts) {
    auto t = ParseLayout(layout, text);
    if (t) {
      T = *t;
      return {};
    }
    last = t.error();
  }
  return last;
}

}  // namespace webdav::internal
