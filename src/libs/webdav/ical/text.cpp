/*
 * Classifies and checks the text of iCalendar property values. TypeOf combines a property's VALUE
 * parameter, looked up among the lowercase jCal type names, with the per-name default from
 * DefaultType; JCalTypeName maps a type back to its jCal name. SplitList cuts a value into items
 * for the list types, and ValidValue checks each item with the date, time, offset, number,
 * recurrence and duration checks. SplitUnescaped is shared by splitting and checking, so a
 * backslash-escaped separator never splits. UnescapeText and EscapeText convert between plain text
 * and its backslash-escaped form.
 */
#include "libs/webdav/ical/text.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "libs/helpers/utf8/utf8.h"

namespace webdav::ical {

bool ValidUTF8(std::string_view s) {
  // ASCII bytes are taken one at a time without decoding; any other byte starts a multi-byte
  // sequence that DecodeRune must accept, and d.size then skips its whole length. An empty string
  // is valid.
  while (!s.empty()) {
    if (static_cast<unsigned char>(s.front()) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    auto d = helpers::utf8::DecodeRune(s);
    if (helpers::utf8::IsInvalid(d)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

namespace {

// Property names in upper case mapped to their default value type. The function-local static is
// built once, on first use. Its string_view keys point at string literals, so they never dangle.
// Names missing from this table default to kUnknown in DefaultType.
const std::map<std::string_view, Type>& Defaults() {
  static const std::map<std::string_view, Type> m = {
      {"DTSTART", Type::kDateTime},
      {"DTEND", Type::kDateTime},
      {"DUE", Type::kDateTime},
      {"RECURRENCE-ID", Type::kDateTime},
      {"EXDATE", Type::kDateTime},
      {"RDATE", Type::kDateTime},
      {"CREATED", Type::kDateTime},
      {"DTSTAMP", Type::kDateTime},
      {"LAST-MODIFIED", Type::kDateTime},
      {"COMPLETED", Type::kDateTime},
      {"ACKNOWLEDGED", Type::kDateTime},
      {"DURATION", Type::kDuration},
      {"TRIGGER", Type::kDuration},
      {"REFRESH-INTERVAL", Type::kDuration},
      {"RRULE", Type::kRecur},
      {"EXRULE", Type::kRecur},
      {"FREEBUSY", Type::kPeriod},
      {"TZOFFSETFROM", Type::kUtcOffset},
      {"TZOFFSETTO", Type::kUtcOffset},
      {"PRIORITY", Type::kInteger},
      {"SEQUENCE", Type::kInteger},
      {"PERCENT-COMPLETE", Type::kInteger},
      {"REPEAT", Type::kInteger},
      {"GEO", Type::kGeo},
      {"ATTENDEE", Type::kCalAddress},
      {"ORGANIZER", Type::kCalAddress},
      {"URL", Type::kUri},
      {"TZURL", Type::kUri},
      {"ATTACH", Type::kUri},
      {"SOURCE", Type::kUri},
      {"CATEGORIES", Type::kTextList},
      {"RESOURCES", Type::kTextList},
      {"REQUEST-STATUS", Type::kRequestStatus},
      {"SUMMARY", Type::kText},
      {"DESCRIPTION", Type::kText},
      {"LOCATION", Type::kText},
      {"UID", Type::kText},
      {"COMMENT", Type::kText},
      {"CONTACT", Type::kText},
      {"STATUS", Type::kText},
      {"CLASS", Type::kText},
      {"TRANSP", Type::kText},
      {"ACTION", Type::kText},
      {"TZID", Type::kText},
      {"TZNAME", Type::kText},
      {"PRODID", Type::kText},
      {"VERSION", Type::kText},
      {"METHOD", Type::kText},
      {"CALSCALE", Type::kText},
      {"RELATED-TO", Type::kText},
      {"NAME", Type::kText},
      {"COLOR", Type::kText},
  };
  return m;
}

// Keys are lowercase, so TypeFromName callers must lower-case a VALUE parameter first, as TypeOf
// does.
const std::map<std::string_view, Type>& Names() {
  static const std::map<std::string_view, Type> m = {
      {"text", Type::kText},
      {"date", Type::kDate},
      {"date-time", Type::kDateTime},
      {"time", Type::kTime},
      {"duration", Type::kDuration},
      {"period", Type::kPeriod},
      {"recur", Type::kRecur},
      {"utc-offset", Type::kUtcOffset},
      {"integer", Type::kInteger},
      {"float", Type::kFloat},
      {"boolean", Type::kBoolean},
      {"cal-address", Type::kCalAddress},
      {"uri", Type::kUri},
      {"binary", Type::kBinary},
      {"unknown", Type::kUnknown},
  };
  return m;
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// from_chars leaves v at 0 when the text does not parse. Callers first pass the text through
// Digits and use two- or four-digit slices, so the result stays small.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool ValidTime(std::string_view v) {
  // A trailing Z (UTC) is dropped before the check. For example, "235960Z" becomes "235960": hour
  // 23 < 24, minute 59 < 60, second 60 <= 60, so it is valid.
  if (v.ends_with('Z')) v.remove_suffix(1);
  return v.size() == 6 && Digits(v) && Num(v.substr(0, 2)) < 24 && Num(v.substr(2, 2)) < 60 &&
         Num(v.substr(4, 2)) <= 60;
}

bool ValidOffset(std::string_view v) {
  // Accepts only "+HHMM" or "+HHMMSS" (or with '-'), for example "-0500" or "+053000". Hours and
  // minutes are range-checked after all the digits are checked.
  if (v.size() != 5 && v.size() != 7) return false;
  if (v[0] != '+' && v[0] != '-') return false;
  return Digits(v.substr(1)) && Num(v.substr(1, 2)) < 24 && Num(v.substr(3, 2)) < 60;
}

bool ValidNumber(std::string_view v, bool fraction) {
  // One leading sign is allowed. For example, "-12.5" strips to "12.5", dot is 2, "12" and "5" are
  // digits, so it is valid. "12." is also valid, but ".5" fails because the part before the dot is
  // empty. Without a dot, at most 18 digits are allowed, which always fits in a signed 64-bit
  // integer.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  size_t dot = fraction ? v.find('.') : std::string_view::npos;
  if (dot == std::string_view::npos) return Digits(v) && v.size() <= 18;
  return Digits(v.substr(0, dot)) && v.size() <= 40 &&
         (dot + 1 == v.size() || Digits(v.substr(dot + 1)));
}

}  // namespace

Type DefaultType(std::string_view upperName) {
  // The lookup is exact, so the caller must upper-case the name: "dtstart" gives kUnknown.
  auto it = Defaults().find(upperName);
  return it == Defaults().end() ? Type::kUnknown : it->second;
}

Type TypeOf(const Property& p) {
  // Text list and request-status defaults survive an explicit VALUE=TEXT, and GEO survives
  // VALUE=FLOAT. This keeps their splitting and checking: CATEGORIES;VALUE=TEXT stays kTextList. A
  // VALUE naming no known type, for example VALUE=X-FOO, yields kUnknown, which ValidValue then
  // accepts as it stands.
  const Type def = DefaultType(helpers::utf8::AsciiUpper(p.Name));
  std::string value = p.ParamValue("VALUE");
  if (value.empty()) return def;
  auto t = TypeFromName(helpers::utf8::AsciiLower(value));
  if (!t) return Type::kUnknown;
  // A list of texts stays a list when named TEXT.
  if (*t == Type::kText && (def == Type::kTextList || def == Type::kRequestStatus)) return def;
  if (*t == Type::kFloat && def == Type::kGeo) return def;
  return *t;
}

std::string_view JCalTypeName(Type t) {
  // Several internal types share one jCal name: the text lists and request status become "text",
  // and GEO becomes "float". So TypeFromName(JCalTypeName(t)) does not always give back t.
  switch (t) {
    case Type::kText:
    case Type::kTextList:
    case Type::kRequestStatus:
      return "text";
    case Type::kDate:
      return "date";
    case Type::kDateTime:
      return "date-time";
    case Type::kTime:
      return "time";
    case Type::kDuration:
      return "duration";
    case Type::kPeriod:
      return "period";
    case Type::kRecur:
      return "recur";
    case Type::kUtcOffset:
      return "utc-offset";
    case Type::kInteger:
      return "integer";
    case Type::kFloat:
    case Type::kGeo:
      return "float";
    case Type::kBoolean:
      return "boolean";
    case Type::kCalAddress:
      return "cal-address";
    case Type::kUri:
      return "uri";
    case Type::kBinary:
      return "binary";
    case Type::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<Type> TypeFromName(std::string_view lowerName) {
  auto it = Names().find(lowerName);
  if (it == Names().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> SplitUnescaped(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // A backslash skips the character after it, so "a\,b,c" splits into "a\,b" and "c", and the
  // escapes stay in the pieces. A trailing lone backslash steps past the end and ends the loop.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The final piece is always added, so an empty input gives one empty piece, and "a,,b" gives
  // "a", "" and "b".
  out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> SplitList(std::string_view value, Type t) {
  // Only text lists and the date, date-time, time and period types are split at commas. All other
  // types, including kRequestStatus and kGeo, stay one item, so ValidValue sees the whole value.
  switch (t) {
    case Type::kTextList:
      return SplitUnescaped(value, ',');
    case Type::kDate:
    case Type::kDateTime:
    case Type::kTime:
    case Type::kPeriod:
      return SplitUnescaped(value, ',');
    default:
      return {value};
  }
}

std::string UnescapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash as the last character is copied literally.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    // Both \n and \N become a newline, and \\, \; and \, become the character itself.
    if (n == 'n' || n == 'N') {
      out += '\n';
    } else if (n == '\\' || n == ';' || n == ',') {
      out += n;
    } else {
      // Not an escape of RFC 5545: kept as written.
      out += '\\';
      out += n;
    }
  }
  return out;
}

std::string EscapeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\n':
        out += "\\n";
        break;
      // Carriage returns are dropped, so a CRLF line break is written as a single \n escape.
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool ValidDate(std::string_view v) {
  // Only the month (1..12) and the day (1..31) are range-checked; the four-digit year may be any
  // digits.
  if (v.size() != 8 || !Digits(v)) return false;
  int m = Num(v.substr(4, 2)), d = Num(v.substr(6, 2));
  return m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

bool ValidDateTime(std::string_view v) {
  // The time part starts after the T at index 8 and may end in Z, so both "20240101T120000" and
  // "20240101T120000Z" pass.
  return v.size() >= 15 && v[8] == 'T' && ValidDate(v.substr(0, 8)) && ValidTime(v.substr(9));
}

bool ValidRecur(std::string_view v) {
  bool freq = false;
  // An empty rule gives one empty part with no '=', so it fails. Each part needs a non-empty key
  // and a non-empty value. Keys are compared in upper case.
  for (std::string_view part : SplitUnescaped(v, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    const std::string key = helpers::utf8::AsciiUpper(part.substr(0, eq));
    std::string_view val = part.substr(eq + 1);
    if (val.empty()) return false;
    if (key == "FREQ") freq = true;
    // COUNT and INTERVAL must be unsigned-or-signed integers, and UNTIL must be a date or a
    // date-time. Every BY* rule other than BYDAY must be a comma list of integers; BYDAY and all
    // other keys (such as WKST) are not checked further.
    if (key == "COUNT" || key == "INTERVAL") {
      if (!ValidNumber(val, false)) return false;
    } else if (key == "UNTIL") {
      if (!ValidDate(val) && !ValidDateTime(val)) return false;
    } else if (key.starts_with("BY") && key != "BYDAY") {
      for (std::string_view n : SplitUnescaped(val, ','))
        if (!ValidNumber(n, false)) return false;
    }
  }
  // The rule is valid only when a FREQ part appears: "FREQ=DAILY;COUNT=5" passes, and "COUNT=5"
  // fails.
  return freq;
}

bool ValidValue(std::string_view v, Type t) {
  switch (t) {
    case Type::kDate:
      return ValidDate(v);
    case Type::kDateTime:
      return ValidDateTime(v);
    case Type::kTime:
      return ValidTime(v);
    case Type::kDuration:
      return ParseDuration(v).has_value();
    case Type::kPeriod: {
      // A period is "start/end" or "start/duration". The start must be a date-time. For example,
      // "20240101T090000Z/PT1H" passes through ParseDuration.
      size_t slash = v.find('/');
      if (slash == std::string_view::npos) return false;
      std::string_view end = v.substr(slash + 1);
      return ValidDateTime(v.substr(0, slash)) &&
             (ValidDateTime(end) || ParseDuration(end).has_value());
    }
    case Type::kRecur:
      return ValidRecur(v);
    case Type::kUtcOffset:
      return ValidOffset(v);
    case Type::kInteger:
      return ValidNumber(v, false);
    case Type::kFloat:
      return ValidNumber(v, true);
    case Type::kGeo: {
      // GEO is latitude;longitude, such as "37.38;-122.08". It needs exactly two parts, and each
      // must be a number that may have a fraction.
      auto parts = SplitUnescaped(v, ';');
      return parts.size() == 2 && ValidNumber(parts[0], true) && ValidNumber(parts[1], true);
    }
    case Type::kBoolean: {
      std::string u = helpers::utf8::AsciiUpper(v);
      return u == "TRUE" || u == "FALSE";
    }
    // Text, text lists, request status, cal-address, uri, binary and unknown values are not
    // checked beyond the UTF-8 and control-character checks done elsewhere.
    default:
      return true;
  }
}

}  // namespace webdav::ical
