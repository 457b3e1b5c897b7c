// The iCalendar text reader: content lines unfolded, parsed, and nested into components.
#include <fmt/format.h>

#include <algorithm>

#include "libs/helpers/utf8/quote.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/ical/text.h"

namespace webdav::ical {

namespace {

// The line is the physical line on which the failing content line began, counted from one.
commerr::Error Fail(size_t line, std::string_view what) {
  return commerr::New(fmt::format("ical: line {}: {}", line, what));
}

bool NameChar(char c) {
  // The characters of property, parameter and component names: ASCII letters, digits and '-'.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// RFC 5545 section 3.1: the characters a value may hold (any but controls other than HTAB).
bool ValueChar(unsigned char c) { return c >= 0x20 ? c != 0x7F : c == '\t'; }

// One unfolded content line: name, parameters, value.
commerr::Result<Property> ParseLine(std::string_view s, size_t line) {
  // Parses the name, then each ";NAME=v1,v2" group, then the value after the next ':'. The
  // property name keeps its case, while parameter names are raised.
  Property p;
  size_t i = 0;
  while (i < s.size() && NameChar(s[i])) ++i;
  if (i == 0) return commerr::Unexpected(Fail(line, "missing property name"));
  p.Name = std::string(s.substr(0, i));
  while (i < s.size() && s[i] == ';') {
    size_t start = ++i;
    while (i < s.size() && NameChar(s[i])) ++i;
    if (i == start || i >= s.size() || s[i] != '=')
      return commerr::Unexpected(Fail(line, "malformed parameter"));
    Param param{helpers::utf8::AsciiUpper(s.substr(start, i - start)), {}};
    do {
      ++i;  // past "=" or ","
      std::string v;
      // A quoted value runs to the next double quote and may hold ';', ':' and ','; the quotes are
      // not kept. Anything after the closing quote other than ',', ';' or ':' fails the colon
      // check below.
      if (i < s.size() && s[i] == '"') {
        size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos)
          return commerr::Unexpected(Fail(line, "unterminated quoted parameter value"));
        v = std::string(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else {
        // An unquoted value ends at the first ';', ':', ',' or quote, and it may be empty, as in
        // "P=:".
        size_t end = s.find_first_of(";:,\"", i);
        if (end == std::string_view::npos) end = s.size();
        if (end < s.size() && s[end] == '"')
          return commerr::Unexpected(Fail(line, "double quote inside a parameter value"));
        v = std::string(s.substr(i, end - i));
        i = end;
      }
      for (unsigned char c : v)
        if (!ValueChar(c))
          return commerr::Unexpected(Fail(line, "control character in a parameter value"));
      param.Values.push_back(std::move(v));
    } while (i < s.size() && s[i] == ',');
    p.Params.push_back(std::move(param));
  }
  if (i >= s.size() || s[i] != ':')
    return commerr::Unexpected(Fail(line, "missing \":\" after the property name"));
  // The value is everything after the first ':' past the parameters, so colons inside it, as in
  // "mailto:x", are kept.
  p.Value = std::string(s.substr(i + 1));
  for (unsigned char c : p.Value)
    if (!ValueChar(c)) return commerr::Unexpected(Fail(line, "control character in a value"));
  return p;
}

// Hands out unfolded lines one by one, with the number of the line each one began on.
class Lines {
 public:
  explicit Lines(std::string_view text) : t_(text) {}

  // Returns false once the text is used up. A logical line ends at the first physical line that
  // does not start with a space or tab, and that line is left unread for the next call, so each
  // call reads one line ahead.
  bool Next(std::string& out, size_t& line) {
    out.clear();
    for (;;) {
      if (pos_ >= t_.size()) return !out.empty() || started_;
      size_t nl = t_.find('\n', pos_);
      std::string_view raw = t_.substr(pos_, nl == std::string_view::npos ? nl : nl - pos_);
      // Dropping one trailing CR lets CRLF and LF texts read alike.
      if (raw.ends_with('\r')) raw.remove_suffix(1);
      const bool continuation = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
      if (started_ && !continuation) {
        started_ = false;
        return true;  // the physical line stays for the next call
      }
      ++number_;
      pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      if (!started_) {
        if (raw.empty()) continue;  // blank lines between content lines carry nothing
        line = number_;
        started_ = true;
        out.assign(raw);
        // A continuation with no line before it still starts a line, without its leading blank.
        if (continuation) out.erase(0, 1);
      } else {
        // Exactly one leading space or tab is removed and the rest is kept: "SUMMARY:a" followed
        // by " b" makes "SUMMARY:ab".
        out.append(raw.substr(1));
      }
      // A line running to the end of the text ends there, and the next call returns false.
      if (pos_ >= t_.size()) {
        started_ = false;
        return true;
      }
    }
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
  size_t number_ = 0;
  bool started_ = false;
};

}  // namespace

commerr::Result<Component> Read(std::string_view text) {
  // The whole text is checked as UTF-8 first, including anything after the calendar.
  if (!ValidUTF8(text)) return commerr::Unexpected(commerr::New("ical: text is not valid UTF-8"));
  Lines lines(text);
  std::vector<Component> open;
  std::string s;
  size_t line = 0;
  while (lines.Next(s, line)) {
    auto p = ParseLine(s, line);
    if (!p) return commerr::Unexpected(p.error());
    const std::string name = helpers::utf8::AsciiUpper(p->Name);
    if (name == "BEGIN") {
      // Only a VCALENDAR may open the outermost level; a text that opens with any other component
      // fails at its BEGIN.
      if (open.empty() && helpers::utf8::AsciiUpper(p->Value) != "VCALENDAR")
        return commerr::Unexpected(Fail(line, "expected BEGIN:VCALENDAR"));
      if (p->Value.empty() || !std::all_of(p->Value.begin(), p->Value.end(), NameChar))
        return commerr::Unexpected(Fail(line, "malformed component name"));
      // The VCALENDAR counts as a level, so at most kMaxDepth components can be open at once.
      if (open.size() >= size_t(kMaxDepth))
        return commerr::Unexpected(Fail(line, "components nested too deep"));
      open.push_back(Component{helpers::utf8::AsciiUpper(p->Value), {}, {}});
      continue;
    }
    // A property before the first BEGIN fails the same way.
    if (open.empty()) return commerr::Unexpected(Fail(line, "expected BEGIN:VCALENDAR"));
    if (name == "END") {
      // Component names compare case-insensitively, and END must name the innermost open
      // component.
      if (helpers::utf8::AsciiUpper(p->Value) != open.back().Name)
        return commerr::Unexpected(Fail(
            line,
            fmt::format("END:{} inside {}", helpers::utf8::Quote(p->Value), open.back().Name)));
      Component done = std::move(open.back());
      open.pop_back();
      // Closing the VCALENDAR returns at once, so nothing after it is read.
      if (open.empty()) return done;
      open.back().Children.push_back(std::move(done));
      continue;
    }
    open.back().Props.push_back(std::move(*p));
  }
  return commerr::Unexpected(commerr::New(open.empty() ? "ical: no calendar in the text"
                                                       : "ical: unexpected end of the text"));
}

}  // namespace webdav::ical
