/*
 * Parses one vCard from text into a Card and writes a Card back as folded CRLF text. Read first
 * checks that the whole text is UTF-8, then splits it into physical lines and joins continuation
 * lines. It hands each logical line to ReadLine, which splits out the group, name, parameters and
 * raw value, while a local lambda tracks BEGIN and END and stores the other fields. Write puts
 * VERSION first and the other properties in map order, escapes line breaks in each value and
 * passes each line through Fold. EscapeText and UnescapeText work on single text values and are
 * not used by Read or Write.
 */
#include "libs/vcard/vcard.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/utf8.h"

namespace vcard {

namespace {

constexpr size_t kLineOctets = 75;

bool IsNameChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-';
}

bool IsName(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!IsNameChar(ch)) return false;
  return true;
}

// Decodes each sequence by its lead byte, where n is the count of continuation bytes. A lead byte
// of the form 10xxxxxx or 11111xxx gives n = 4, which fails. The check also fails on a sequence
// cut off by the end of s, on a value below kMin[n] (an overlong form such as C0 80 for 0), on one
// above 0x10FFFF, and on one in D800 to DFFF. Empty input passes.
bool ValidUTF8(std::string_view s) {
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    const size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (n == 4 || i + n >= s.size()) return false;
    char32_t cp = n == 0 ? c : c & (0x3f >> n);
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Parameter values may carry the caret escapes of RFC 6868: ^n newline, ^' double quote,
// ^^ caret.
std::string DecodeCaret(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '^' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n' || n == 'N') {
        out += '\n';
        ++i;
        continue;
      }
      if (n == '\'') {
        out += '"';
        ++i;
        continue;
      }
      if (n == '^') {
        out += '^';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Applies the caret escapes that DecodeCaret reverses and drops carriage returns. If the value
// holds ':', ';' or ',', which end an unquoted value in ReadLine, the whole result is put in
// double quotes, so a,b stays one value when read back.
std::string EncodeParamValue(std::string_view v) {
  std::string enc;
  bool quote = false;
  for (char ch : v) {
    if (ch == '^')
      enc += "^^";
    else if (ch == '"')
      enc += "^'";
    else if (ch == '\n')
      enc += "^n";
    else if (ch == '\r')
      continue;
    else {
      if (ch == ':' || ch == ';' || ch == ',') quote = true;
      enc += ch;
    }
  }
  return quote ? "\"" + enc + "\"" : enc;
}

commerr::Error LineError(std::string_view what, std::string_view line) {
  return commerr::New(fmt::format("vcard: {}: {:?}", what, line.substr(0, 64)));
}

// One unfolded content line into the card.
commerr::Error ReadLine(std::string_view line, std::string& name, Field& f) {
  size_t i = 0;
  auto word = [&] {
    size_t start = i;
    while (i < line.size() && IsNameChar(line[i])) ++i;
    return line.substr(start, i - start);
  };
  std::string_view first = word();
  // A '.' after the first word makes that word the group, as in item1.TEL, and makes the next word
  // the name; only one group level is read.
  if (i < line.size() && line[i] == '.') {
    ++i;
    f.Group = std::string(first);
    first = word();
  }
  if (first.empty()) return LineError("bad name", line);
  name = helpers::utf8::AsciiUpper(first);
  // Parameter values are caret-decoded, and unquoted ones end at ',', ';', ':' or a double quote.
  // A ':' inside a value therefore needs quoting, and the first ':' outside quotes starts the
  // value.
  while (i < line.size() && line[i] == ';') {
    ++i;
    std::string_view pname = word();
    if (pname.empty()) return LineError("bad parameter", line);
    std::vector<std::string> values;
    if (i < line.size() && line[i] == '=') {
      ++i;
      for (;;) {
        std::string v;
        if (i < line.size() && line[i] == '"') {
          size_t end = line.find('"', i + 1);
          if (end == std::string_view::npos) return LineError("unterminated quote", line);
          v = DecodeCaret(line.substr(i + 1, end - i - 1));
          i = end + 1;
        } else {
          size_t start = i;
          while (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != ':' &&
                 line[i] != '"')
            ++i;
          v = DecodeCaret(line.substr(start, i - start));
        }
        values.push_back(std::move(v));
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
      // Values are appended under the upper-cased name, so TYPE=work,voice;type=pref gives TYPE
      // the values work, voice and pref in that order.
      auto& dst = f.Params[helpers::utf8::AsciiUpper(pname)];
      dst.insert(dst.end(), values.begin(), values.end());
    } else {
      // A bare word ("WORK", as older cards write it) is a type.
      f.Params["TYPE"].push_back(std::string(pname));
    }
  }
  if (i >= line.size() || line[i] != ':') return LineError("missing \":\"", line);
  // The value is kept exactly as written, with backslash escapes and any ':' or ';' untouched.
  f.Value = std::string(line.substr(i + 1));
  return {};
}

}  // namespace

commerr::Result<Card> Read(std::string_view text) {
  // The whole input is checked before any line is split, so an invalid byte anywhere, even after
  // END:VCARD, fails the read.
  if (!ValidUTF8(text)) return commerr::Unexpected(commerr::New("vcard: invalid UTF-8"));
  // Unfolded lines, CR LF or LF ended; a line that begins with a space or a tab continues
  // the one before it.
  std::vector<std::string> lines;
  size_t pos = 0;
  bool ended = false;
  Card card;
  bool begun = false;
  // Blank lines are skipped. BEGIN and END must have the value VCARD in any case and no group, and
  // BEGIN may appear only once. Any other property before BEGIN fails. END sets ended, which stops
  // the loop below.
  auto take = [&](const std::string& line) -> commerr::Error {
    if (line.empty()) return {};
    std::string name;
    Field f;
    if (auto err = ReadLine(line, name, f)) return err;
    if (name == "BEGIN" || name == "END") {
      const bool isCard = helpers::utf8::AsciiUpper(f.Value) == "VCARD" && f.Group.empty();
      if (!isCard) return LineError("unexpected line", line);
      if (name == "BEGIN") {
        if (begun) return LineError("nested card", line);
        begun = true;
      } else {
        if (!begun) return LineError("END before BEGIN", line);
        ended = true;
      }
      return {};
    }
    if (!begun) return LineError("expected BEGIN:VCARD", line);
    card[name].push_back(std::move(f));
    return {};
  };
  std::string current;
  bool have = false;
  // A line is passed to take only once the next unindented line or the end of text is reached,
  // because a following line that starts with a space or tab can still extend it. After END is
  // taken the loop stops, and the line just read is dropped.
  while (pos < text.size() && !ended) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A carriage return ends a line or nothing.
    if (raw.find('\r') != std::string_view::npos)
      return commerr::Unexpected(LineError("stray carriage return", raw));
    if (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
      if (!have) return commerr::Unexpected(LineError("continuation without a line", raw));
      // Exactly one leading space or tab is removed, so Jo followed by the line " hn Sm" gives
      // John Sm.
      current.append(raw.substr(1));
      continue;
    }
    if (have) {
      if (auto err = take(current)) return commerr::Unexpected(err);
    }
    current.assign(raw);
    have = true;
  }
  if (have && !ended) {
    if (auto err = take(current)) return commerr::Unexpected(err);
  }
  if (!begun) return commerr::Unexpected(commerr::New("vcard: no card"));
  if (!ended) return commerr::Unexpected(commerr::New("vcard: missing END:VCARD"));
  return card;
}

// Each cut starts at the limit and moves back while the byte at the cut is a UTF-8 continuation
// byte, so no sequence is split. For FN:X followed by two-octet letters, index 75 is a
// continuation byte, so the first line gets 74 octets. If the walk reaches 0, the cut stays at the
// limit.
std::string Fold(std::string_view line) {
  std::string out;
  size_t limit = kLineOctets;
  while (line.size() > limit) {
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    if (cut == 0) cut = limit;
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    // The space that begins a continuation line counts towards its length.
    limit = kLineOctets - 1;
  }
  out.append(line);
  return out;
}

// Puts a backslash before backslash, ',' and ';', and turns CR LF, a lone CR or a lone LF each
// into backslash-n; ':' is left as it is.
std::string EscapeText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\' || ch == ',' || ch == ';') {
      out += '\\';
      out += ch;
    } else if (ch == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// Reverses EscapeText and also accepts backslash-N and backslash-colon. A backslash before any
// other character is kept together with that character, and a trailing lone backslash is copied.
std::string UnescapeText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    if (n == 'n' || n == 'N')
      out += '\n';
    else if (n == '\\' || n == ',' || n == ';' || n == ':')
      out += n;
    else {
      out += '\\';
      out += n;
    }
  }
  return out;
}

// Fails before writing anything if no VERSION field exists. Every VERSION field is written first,
// and properties named BEGIN or END in the map are skipped.
commerr::Result<std::string> Write(const Card& card) {
  auto version = card.find("VERSION");
  if (version == card.end() || version->second.empty())
    return commerr::Unexpected(commerr::New("vcard: missing VERSION property"));
  std::string out = "BEGIN:VCARD\r\n";
  auto writeProp = [&](const std::string& name, const Field& f) -> commerr::Error {
    if (!IsName(name) || (!f.Group.empty() && !IsName(f.Group)))
      return commerr::New(fmt::format("vcard: cannot write property name {:?}", name));
    std::string line;
    if (!f.Group.empty()) line = f.Group + ".";
    line += name;
    for (const auto& [pname, values] : f.Params) {
      if (!IsName(pname))
        return commerr::New(fmt::format("vcard: cannot write parameter name {:?}", pname));
      line += ";" + pname;
      if (values.empty()) continue;
      line += "=";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) line += ",";
        line += EncodeParamValue(values[i]);
      }
    }
    line += ":";
    // A line break inside a value can only be written escaped.
    for (size_t i = 0; i < f.Value.size(); ++i) {
      char ch = f.Value[i];
      // CR LF, a lone CR and a lone LF each become one backslash-n, so the written line never
      // holds a raw break; backslashes already in the value pass unchanged.
      if (ch == '\r' || ch == '\n') {
        if (ch == '\r' && i + 1 < f.Value.size() && f.Value[i + 1] == '\n') ++i;
        line += "\\n";
      } else {
        line += ch;
      }
    }
    out += Fold(line);
    out += "\r\n";
    return {};
  };
  for (const Field& f : version->second)
    if (auto err = writeProp("VERSION", f)) return commerr::Unexpected(err);
  for (const auto& [name, fields] : card) {
    if (name == "VERSION" || name == "BEGIN" || name == "END") continue;
    for (const Field& f : fields)
      if (auto err = writeProp(name, f)) return commerr::Unexpected(err);
  }
  out += "END:VCARD\r\n";
  return out;
}

}  // namespace vcard
