/*
 * Turns the texts a console form posts into typed setting values. The scalar parsers are thin: the
 * bool matches exactly "on", the integer delegates to helpers::utf8::ParseInt, and the string
 * trims ASCII white space. The list parsers split on '\n' and treat each line on its own. A line
 * is trimmed, then loses its inner spaces, and is dropped if nothing is left. The string list then
 * lower-cases each line as UTF-8; the integer list first requires every word to be plain digits.
 */
#include "libs/ostelsettings/base/web_values.h"

#include "libs/helpers/utf8/strconv.h"
#include "libs/helpers/utf8/utf8.h"

namespace ostelsettings::base {
namespace {

// ASCII white space only; callers cast to unsigned char so bytes of multibyte UTF-8 are never
// negative here.
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the argument, so the caller's buffer must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Removes only the space character; tabs and other white space stay, so "1\t800" survives and
// later fails to parse.
std::string RemoveBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

// Always yields at least one element: "" gives {""} and "a\n" gives {"a",""}. A '\r' before '\n'
// stays in the line until Trim removes it.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool AllDigits(std::string_view w) {
  // Signs, commas and letters all fail here, so "-5", "+3" and "1,5" never reach the parser.
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string ToLowerUtf8(std::string_view s) { return helpers::utf8::ToLower(s); }

// Case-sensitive: "On" and "ON" are false.
bool WebBool(std::string_view text) { return text == "on"; }

commerr::Result<int64_t> WebInt64(std::string_view text) { return helpers::utf8::ParseInt(text); }

std::string WebString(std::string_view text) { return std::string(Trim(text)); }

std::vector<std::string> WebStringList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(text)) {
    // Trim runs before blank removal, so outer tabs and '\r' go while inner tabs stay.
    std::string v = RemoveBlanks(Trim(line));
    if (v.empty()) continue;
    out.push_back(ToLowerUtf8(v));
  }
  return out;
}

std::vector<int64_t> WebInt64List(std::string_view text) {
  std::vector<int64_t> out;
  for (std::string_view line : SplitLines(text)) {
    // Every white-space-separated word must be plain digits: signs and letters drop it.
    bool keep = true;
    size_t i = 0;
    // Scans words separated by white space; one word that is not all digits drops the whole line.
    while (i < line.size() && keep) {
      while (i < line.size() && IsSpace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !IsSpace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start && !AllDigits(line.substr(start, i - start))) keep = false;
    }
    if (!keep) continue;
    // After the check, "1 800" becomes "1800" and parses to 1800.
    std::string v = RemoveBlanks(Trim(line));
    if (v.empty()) continue;
    auto n = WebInt64(v);
    // Values out of range fail to parse and are dropped silently, with no error reported.
    if (n) out.push_back(*n);
  }
  return out;
}

}  // namespace ostelsettings::base
