/*
 * Quotes IMAP strings, matches LIST and LSUB wildcard patterns against folder names, chooses the
 * bare or quoted form of a folder name for replies, and turns APPEND date-times into UTC time
 * points. MailboxNameText falls back to ImapQuoted for any name that is not a plain atom. The
 * helpers keep no state between calls.
 */
#include "mailengine/mbox/texts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <vector>

#include "libs/helpers/utf8/utf8.h"

namespace mailengine::mbox {

using osteltypes::TimePoint;

namespace {

// The empty text is not digits, so an empty field always fails the date checks.
bool Digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The from_chars result is ignored, so v stays 0 on failure; every caller first passes Digits and
// at most four digits, so the value fits an int.
int ToInt(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::string ImapQuoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Each '"' or '\\' gets one backslash in front; a"b becomes "a\"b".
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool MatchPattern(std::string_view pattern, std::string_view name, std::string_view sep,
                  bool prefix_only) {
  // row[j]: the pattern read so far matches name[0, j). One row per pattern character keeps
  // the work at pattern length times name length whatever the wildcards.
  const size_t n = name.size();
  // A literal pattern character never sets next[0], since it must consume one name character.
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[0] = 1;
  for (char pc : pattern) {
    std::fill(next.begin(), next.end(), 0);
    if (pc == '*') {
      bool any = false;
      for (size_t j = 0; j <= n; ++j) {
        any = any || row[j];
        next[j] = any;
      }
    } else if (pc == '%') {
      // '%' may not consume a separator. For pattern "a%", name "a/b" and sep "/", the row after
      // 'a' is [0,1,0,0] and '%' gives [0,1,0,0], so the full match fails but prefix_only succeeds
      // on "a".
      bool run = false;
      for (size_t j = 0; j <= n; ++j) {
        if (j > 0 && sep.find(name[j - 1]) != std::string_view::npos) run = false;
        run = run || row[j];
        next[j] = run;
      }
    } else {
      for (size_t j = 1; j <= n; ++j) next[j] = row[j - 1] && name[j - 1] == pc;
    }
    row.swap(next);
  }
  // With an empty pattern only row[0] is set: it matches an empty name, and under prefix_only it
  // matches every name.
  if (!prefix_only) return row[n];
  return std::any_of(row.begin(), row.end(), [](char v) { return v != 0; });
}

std::string MailboxNameText(std::string_view name) {
  // RFC 3501 section 9: an astring is bare only when every character is an ASTRING-CHAR.
  bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    unsigned char u = static_cast<unsigned char>(ch);
    return u > 0x20 && u < 0x7f && std::string_view("(){%*\"\\").find(ch) == std::string_view::npos;
  });
  if (bare) return std::string(name);
  return ImapQuoted(name);
}

std::optional<TimePoint> ParseImapDateTime(std::string_view s) {
  // RFC 3501 date-time without its quotes: "d-Mon-yyyy hh:mm:ss +zzzz", the day in one or
  // two digits or space-padded, the hour in one or two digits.
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view day = s.substr(0, dash);
  s.remove_prefix(dash + 1);
  if (s.size() < 4 || s[3] != '-') return std::nullopt;
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    // The month abbreviation is compared case-insensitively; the twelve names differ, so at most
    // one sets month.
    for (int i = 0; i < 3; ++i) same = same && helpers::utf8::AsciiLower(s[i]) == kMonths[m][i];
    if (same) month = m;
  }
  if (month < 0) return std::nullopt;
  s.remove_prefix(4);
  if (s.size() < 5 || s[4] != ' ') return std::nullopt;
  std::string_view year = s.substr(0, 4);
  s.remove_prefix(5);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hour = s.substr(0, colon);
  s.remove_prefix(colon + 1);
  // Tracing " 5-Jan-2020 7:08:09 +0130": the space is dropped, day "5", month 0, year "2020" and
  // hour "7" are split off, leaving "08:09 +0130", exactly eleven characters.
  if (s.size() != 2 + 1 + 2 + 1 + 5 || s[2] != ':' || s[5] != ' ') return std::nullopt;
  std::string_view min = s.substr(0, 2), sec = s.substr(3, 2), zone = s.substr(6);
  if (!Digits(day) || day.size() > 2 || !Digits(year) || year.size() != 4 || !Digits(hour) ||
      hour.size() > 2 || !Digits(min) || !Digits(sec) || (zone[0] != '+' && zone[0] != '-') ||
      !Digits(zone.substr(1)))
    return std::nullopt;
  int d = ToInt(day), y = ToInt(year), h = ToInt(hour), mi = ToInt(min), se = ToInt(sec);
  int zh = ToInt(zone.substr(1, 2)), zm = ToInt(zone.substr(3, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int month_days = kDays[month] + (month == 1 && leap ? 1 : 0);
  // The zone minutes must be at most 59, and February 29 passes only in a leap year (2000 yes,
  // 1900 no).
  if (d < 1 || d > month_days || h > 23 || mi > 59 || se > 59 || zm > 59) return std::nullopt;
  // The internal date is a system_clock time point (nanoseconds): years it cannot hold are
  // refused rather than wrapped.
  if (y < 1678 || y > 2261) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads tm as UTC, so the local offset is applied separately.
  int64_t utc = static_cast<int64_t>(timegm(&tm));
  int64_t offset = (zh * 60 + zm) * 60;
  // A '+' zone is ahead of UTC, so its offset is subtracted: +0130 gives (60+30)*60 = 5400 seconds
  // taken off.
  utc += zone[0] == '+' ? -offset : offset;
  return std::chrono::system_clock::time_point(std::chrono::seconds(utc));
}

}  // namespace mailengine::mbox
