/*
 * Turns a YamlNode tree into block-style YAML text and supplies the float and key-order helpers
 * the node code uses. EmitYaml hands a nonempty root mapping or list to EmitMap and EmitList.
 * Those two call each other for nested collections and write every scalar through ValueScalar and
 * every key through Key. Both pick a style with TextStyle, which starts from what a reader would
 * take the text for (ReadsAsOtherType) and moves to stronger quoting when Analyze finds characters
 * a style cannot carry. Decode and Runes turn the bytes into code points for these checks, for
 * escaping and for NaturalLess, which orders FromJson's keys.
 */
#include "cmd/ostelctl/common/yaml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include "libs/helpers/utf8/utf8.h"

namespace ostelctl::common {

namespace {

// The indentation step for blocks nested under a mapping key, and the indentation indicator of
// literal blocks; a collection inside a list item adds 2 instead, to sit after "- ".
constexpr int kIndent = 4;

// --- code points ------------------------------------------------------------------------

// The character at s[i], read by the project's one UTF-8 decoder; a byte that starts no
// valid sequence counts as itself. Returns the bytes taken.
size_t Decode(std::string_view s, size_t i, char32_t& cp) {
  auto d = helpers::utf8::DecodeRune(s.substr(i));
  // Falling back to the raw byte means an invalid byte still yields one code point, which
  // Printable and DoubleQuoted then judge by its value.
  cp = helpers::utf8::IsInvalid(d) ? static_cast<unsigned char>(s[i]) : d.rune;
  return d.size;
}

// The whole text as code points, so Analyze can look at neighbours and NaturalLess can compare
// character by character rather than byte by byte.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += Decode(s, i, cp);
    out += cp;
  }
  return out;
}

// What YAML 1.1 printers may write as is (the emitter's rule: no 4-byte sequences).
bool Printable(char32_t c) {
  // Tab and every control character other than line feed fall outside this set, so such texts end
  // up double-quoted with an escape; code points above 0xFFFF do too, so U+1F600 is written as
  // \U0001F600.
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}
// Besides \r and \n, YAML 1.1 counts NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR as breaks.
bool IsBreak(char32_t c) {
  return c == '\r' || c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

// --- how a text is written -----------------------------------------------------------------

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Which styles the characters of a text allow; each allowed flag starts true and Analyze only ever
// clears it.
struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

// Scans the code points once, collecting facts such as leading or trailing blanks and breaks,
// indicators and unprintable characters, then clears the Analysis flags those facts rule out. An
// empty text rules out only the literal block; it still never stays plain, because
// ReadsAsOtherType matches it.
Analysis Analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  const std::u32string r = Runes(s);
  bool block_indicators = false, special = false, line_breaks = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false,
       break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // A text starting with "---" or "..." could be read as a document marker.
  if (r.size() >= 3 &&
      ((r[0] == '-' && r[1] == '-' && r[2] == '-') || (r[0] == '.' && r[1] == '.' && r[2] == '.')))
    block_indicators = true;
  // Starts true, so a '#' at the very start counts like one after a blank.
  bool preceded_by_whitespace = true;
  for (size_t i = 0; i < r.size(); ++i) {
    const char32_t c = r[i];
    // The end of the text counts as whitespace, so the colon in "a:" is followed by whitespace and
    // the text is single-quoted, while "a:b" and "::1" stay plain.
    const bool followed_by_whitespace = i + 1 >= r.size() || IsBlank(r[i + 1]) || IsBreak(r[i + 1]);
    if (i == 0) {
      // These characters start some other construct when they come first, so "*" is written as
      // '*'.
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(c) != std::u32string_view::npos)
        block_indicators = true;
      // "-", "?" or ":" start an entry, complex key or value only when a blank, a break or the end
      // follows: "- x" is quoted, "-x" is not.
      if ((c == '?' || c == ':' || c == '-') && followed_by_whitespace) block_indicators = true;
    } else {
      // "b: colon" would read as a mapping, so it is quoted.
      if (c == ':' && followed_by_whitespace) block_indicators = true;
      // A '#' after a blank starts a comment: "a #b" is quoted, "a#b" stays plain.
      if (c == '#' && preceded_by_whitespace) block_indicators = true;
    }
    if (!Printable(c)) special = true;
    if (IsBreak(c)) line_breaks = true;
    // The previous_ flags catch a blank right after a break (break_space) and a blank right before
    // a break (space_break); the styles cleared below cannot keep such blanks.
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + 1 == r.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(c)) {
      if (i == 0) leading_break = true;
      if (i + 1 == r.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = IsBlank(c) || IsBreak(c);
  }
  a.multiline = line_breaks;
  // Plain text cannot begin or end with a blank or a break: " lead" and "trail " become
  // single-quoted.
  if (leading_space || leading_break || trailing_space || trailing_break)
    a.block_plain_allowed = false;
  // A text with a trailing blank and a line break therefore goes double-quoted instead of into a
  // literal block.
  if (trailing_space) a.block_allowed = false;
  if (break_space) a.block_plain_allowed = a.single_quoted_allowed = false;
  // Example: in "a \nb" the blank before the break clears all three flags, so the text is
  // double-quoted as "a \nb".
  if (space_break || special)
    a.block_plain_allowed = a.single_quoted_allowed = a.block_allowed = false;
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

// Go's strconv.ParseInt/ParseUint with base 0: sign, then 0x/0o/0b/0-octal or decimal.
bool LooksLikeInt(std::string_view s) {
  // A sign alone leaves nothing, which is not a number.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  auto all = [](std::string_view d, auto ok) {
    return !d.empty() && std::all_of(d.begin(), d.end(), ok);
  };
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  auto bin = [](char c) { return c == '0' || c == '1'; };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // "0x", "0o" and "0b" ask for hex, octal or binary digits after the prefix; any other leading 0
  // requires the rest to be octal, so "017" counts and "019" does not.
  if (s.size() >= 2 && s[0] == '0') {
    char p = helpers::utf8::AsciiLower(s[1]);
    if (p == 'x') return all(s.substr(2), hex);
    if (p == 'o') return all(s.substr(2), oct);
    if (p == 'b') return all(s.substr(2), bin);
    return all(s.substr(1), oct);
  }
  return all(s, dec);
}

// Texts that a YAML reader would take for something else than a text: null, booleans,
// numbers (YAML 1.1 and 1.2 forms), dates, sexagesimal numbers and the merge key.
bool ReadsAsOtherType(const std::string& s) {
  static const char* const kWords[] = {
      "",      "~",     "null",  "Null", "NULL", "true", "True", "TRUE",  "false", "False",
      "FALSE", ".nan",  ".NaN",  ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
      "-.inf", "-.Inf", "-.INF", "<<",   "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",     "no",    "No",    "NO",   "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (const char* w : kWords)
    if (s == w) return true;
  // kWords holds the empty text, so s[0] is only read for a nonempty s.
  const char c = s[0];
  if (c == '.') {
    // ".5" matches and is quoted; "." alone does not match and stays plain.
    static const std::regex kDotFloat(R"(^\.[0-9]+([eE][-+]?[0-9]+)?$)");
    return std::regex_match(s, kDotFloat);
  }
  // No other first character can start a number or a date, so the patterns below are not tried.
  if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return false;
  // kDate needs four digits, a dash and a digit, as in "2001-12-14"; kBase60 matches colon groups
  // such as "1:20".
  static const std::regex kDate(R"(^[0-9]{4}-[0-9].*$)");
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  static const std::regex kBase60(R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)");
  if (std::regex_match(s, kDate) || std::regex_match(s, kBase60)) return true;
  std::string plain;
  for (char ch : s)
    if (ch != '_') plain += ch;
  return LooksLikeInt(plain) || std::regex_match(plain, kFloat);
}

// The first choice comes from the content: a '\n' asks for a literal block, a text that reads as
// another type for double quotes, anything else for plain. Analyze then moves plain to single
// quotes, and single quotes or a literal block to double quotes, wherever it rules them out. A key
// with a line break is always double-quoted. Example: "\nx" starts as literal, and a leading break
// still allows the block, so it becomes "|4-".
Style TextStyle(const std::string& s, bool key) {
  Style style;
  if (s.find('\n') != std::string::npos)
    style = Style::kLiteral;
  else if (!ReadsAsOtherType(s))
    style = Style::kPlain;
  else
    style = Style::kDouble;
  const Analysis a = Analyze(s);
  if (key && a.multiline) return Style::kDouble;
  if (style == Style::kPlain && !a.block_plain_allowed) style = Style::kSingle;
  if (style == Style::kSingle && !a.single_quoted_allowed) style = Style::kDouble;
  if (style == Style::kLiteral && (!a.block_allowed || key)) style = Style::kDouble;
  return style;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = Decode(s, i, c);
    // Line feed passes Printable, so IsBreak is checked as well; without it "\n" would be copied
    // raw instead of written as \n.
    if (!Printable(c) || IsBreak(c) || c == '"' || c == '\\' || c == 0xFEFF) {
      switch (c) {
        case 0x00:
          out += "\\0";
          break;
        case 0x07:
          out += "\\a";
          break;
        case 0x08:
          out += "\\b";
          break;
        case 0x09:
          out += "\\t";
          break;
        case 0x0A:
          out += "\\n";
          break;
        case 0x0B:
          out += "\\v";
          break;
        case 0x0C:
          out += "\\f";
          break;
        case 0x0D:
          out += "\\r";
          break;
        case 0x1B:
          out += "\\e";
          break;
        case 0x22:
          out += "\\\"";
          break;
        case 0x5C:
          out += "\\\\";
          break;
        case 0x85:
          out += "\\N";
          break;
        case 0xA0:
          out += "\\_";
          break;
        case 0x2028:
          out += "\\L";
          break;
        case 0x2029:
          out += "\\P";
          break;
        default:
          if (c <= 0xFF)
            out += fmt::format("\\x{:02X}", uint32_t(c));
          else if (c <= 0xFFFF)
            out += fmt::format("\\u{:04X}", uint32_t(c));
          else
            out += fmt::format("\\U{:08X}", uint32_t(c));
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// Doubling the quote is the only escape single quotes have: "'q'" becomes '''q'''. Working on
// bytes is enough, because no byte of a multibyte UTF-8 sequence equals the quote.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A literal block: the header, then each line at indent (empty lines without blanks).
std::string Literal(std::string_view s, int indent) {
  std::string out = "|";
  // TextStyle only picks this for texts holding '\n', so s has a front and a back. A first line
  // that starts with a blank or is empty needs an explicit indentation indicator, here kIndent,
  // because a reader could not infer it from that line.
  if (s.front() == ' ' || s.front() == '\n') out += std::to_string(kIndent);
  // Chomping: '-' strips when the text has no final break, and '+' keeps them all when the text
  // ends in two breaks or is only "\n". The default clip keeps exactly one, so "a\n" gets a bare
  // "|".
  if (s.back() != '\n')
    out += '-';
  else if (s.size() == 1 || s[s.size() - 2] == '\n')
    out += '+';
  out += '\n';
  // Blanks are added only before the first character of a line, so empty lines stay without
  // blanks.
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      line_start = true;
      continue;
    }
    if (line_start) out.append(size_t(indent), ' ');
    line_start = false;
    out += c;
  }
  // The last line has no break of its own, so one is added to end the value's line.
  if (s.back() != '\n') out += '\n';
  return out;
}

// A scalar value placed after "key:" or "-": " text\n" (or the literal block).
std::string ValueScalar(const YamlNode& n, int scalar_indent) {
  // Everything that is not text, including empty lists and maps as [] and {}, needs no quoting and
  // comes from ScalarText.
  if (n.kind() != YamlNode::Kind::kText) return " " + n.ScalarText() + "\n";
  switch (TextStyle(n.s, false)) {
    case Style::kPlain:
      return " " + n.s + "\n";
    case Style::kSingle:
      return " " + SingleQuoted(n.s) + "\n";
    case Style::kDouble:
      return " " + DoubleQuoted(n.s) + "\n";
    case Style::kLiteral:
      // Literal's result already holds the header and the final line end; scalar_indent is the
      // indentation of its body.
      return " " + Literal(n.s, scalar_indent);
  }
  return "\n";
}

// TextStyle with key set never answers a literal block; "n" is double-quoted because it reads as a
// boolean.
std::string Key(const std::string& k) {
  switch (TextStyle(k, true)) {
    case Style::kPlain:
      return k;
    case Style::kSingle:
      return SingleQuoted(k);
    default:
      return DoubleQuoted(k);
  }
}

// Scalars and empty collections stay on the key's or the dash's line; only nonempty lists and maps
// open a block below.
bool Inline(const YamlNode& n) {
  return (n.kind() != YamlNode::Kind::kList && n.kind() != YamlNode::Kind::kMap) ||
         (n.kind() == YamlNode::Kind::kList && n.items.empty()) ||
         (n.kind() == YamlNode::Kind::kMap && n.entries.empty());
}

// The indentation of a block nested under a mapping key at indent.
int Nested(int indent) { return kIndent * ((indent + kIndent) / kIndent); }

// Declared ahead because EmitMap and EmitList call each other.
void EmitList(std::string& out, const YamlNode& list, int indent, bool first_inline);

// indent is the column of the keys. first_inline means the first entry follows "- " on a list
// item's line, so only the later entries get the indentation.
void EmitMap(std::string& out, const YamlNode& map, int indent, bool first_inline) {
  bool first = true;
  for (const auto& [k, v] : map.entries) {
    if (!(first && first_inline)) out.append(size_t(indent), ' ');
    first = false;
    out += Key(k) + ":";
    if (Inline(v)) {
      out += ValueScalar(v, Nested(indent));
    } else if (v.kind() == YamlNode::Kind::kMap) {
      out += '\n';
      // Nested keeps mapping blocks on multiples of kIndent: keys at column 0 nest at 4, a list
      // item's keys at 6 nest at 8, and the next level at 12.
      EmitMap(out, v, Nested(indent), false);
    } else {
      out += '\n';
      EmitList(out, v, Nested(indent), false);
    }
  }
}

// Items sit at indent after a "-". A collection inside an item starts after "- " and continues at
// indent + 2, so its later keys or dashes line up under its first one, as in "    - Name: a\n
// Config:".
void EmitList(std::string& out, const YamlNode& list, int indent, bool first_inline) {
  bool first = true;
  for (const YamlNode& item : list.items) {
    if (!(first && first_inline)) out.append(size_t(indent), ' ');
    first = false;
    out += "-";
    if (Inline(item)) {
      out += ValueScalar(item, indent + 2);
    } else if (item.kind() == YamlNode::Kind::kMap) {
      out += ' ';
      EmitMap(out, item, indent + 2, true);
    } else {
      out += ' ';
      EmitList(out, item, indent + 2, true);
    }
  }
}

}  // namespace

// Each factory sets the kind and only the field that kind reads; the other fields keep their
// defaults.
YamlNode YamlNode::Bool(bool v) {
  YamlNode n(Kind::kBool);
  n.b = v;
  return n;
}
YamlNode YamlNode::Int(int64_t v) {
  YamlNode n(Kind::kInt);
  n.i = v;
  return n;
}
YamlNode YamlNode::Float(double v) {
  YamlNode n(Kind::kFloat);
  n.f = v;
  return n;
}
YamlNode YamlNode::Text(std::string v) {
  YamlNode n(Kind::kText);
  n.s = std::move(v);
  return n;
}
YamlNode YamlNode::List(std::vector<YamlNode> items) {
  YamlNode n(Kind::kList);
  n.items = std::move(items);
  return n;
}
YamlNode YamlNode::Map(std::vector<std::pair<std::string, YamlNode>> entries) {
  YamlNode n(Kind::kMap);
  n.entries = std::move(entries);
  return n;
}

// Every JSON number becomes a Float, so 5432 prints as "5432" and 1000000 as "1e+06". Mapping
// entries are sorted with NaturalLess. A JSON null, and any type not listed here, becomes Null.
YamlNode YamlNode::FromJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return Bool(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return Float(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return Text(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<YamlNode> items;
      for (const auto& x : j) items.push_back(FromJson(x));
      return List(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      std::vector<std::pair<std::string, YamlNode>> entries;
      for (const auto& [k, v] : j.items()) entries.emplace_back(k, FromJson(v));
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
      return Map(std::move(entries));
    }
    default:
      return Null();
  }
}

// For lists and maps this gives only the empty forms [] and {}, the only collections ever written
// this way.
std::string YamlNode::ScalarText() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return b ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kFloat:
      return FloatText(f);
    case Kind::kText:
      return s;
    case Kind::kList:
      return "[]";
    case Kind::kMap:
      return "{}";
  }
  return "";
}

// A nonempty map or list is written as a block from column 0. Anything else becomes one scalar
// line, with the leading blank of ValueScalar's " text\n" cut off.
std::string EmitYaml(const YamlNode& root) {
  std::string out;
  if (root.kind() == YamlNode::Kind::kMap && !root.entries.empty()) {
    EmitMap(out, root, 0, false);
  } else if (root.kind() == YamlNode::Kind::kList && !root.items.empty()) {
    EmitList(out, root, 0, false);
  } else {
    out = ValueScalar(root, kIndent).substr(1);
  }
  return out;
}

// std::to_chars in scientific form without a precision gives the shortest digits that read back as
// v. These digits are then laid out in the %g manner: exponent form when the exponent is below -4
// or at least 6, plain decimals otherwise.
std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // The exponent keeps its sign, so "+06" reads as 6.
  const int exp = std::stoi(sci.substr(e + 1));
  const int nd = static_cast<int>(digits.size());
  // 1234567 gives digits "1234567" and exponent 6, hence "1.234567e+06". The exponent is padded to
  // two digits; 1.7976931348623157e308 keeps all three.
  if (exp < -4 || exp >= 6) {
    std::string m = digits.substr(0, 1);
    if (nd > 1) m += "." + digits.substr(1);
    return fmt::format("{}{}e{}{:02d}", sign, m, exp < 0 ? '-' : '+', std::abs(exp));
  }
  std::string out;
  // Below 1 the digits follow -exp - 1 zeros: 0.0001 has exponent -4, giving "0." + "000" + "1".
  if (exp < 0) {
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (nd <= exp + 1) {
    out = digits + std::string(size_t(exp + 1 - nd), '0');
  } else {
    out = digits.substr(0, size_t(exp + 1)) + "." + digits.substr(size_t(exp + 1));
  }
  return sign + out;
}

// Walks both texts code point by code point past their common prefix, remembering whether the last
// shared character was a digit. At the first difference, two letters compare by code point. A
// letter against a non-letter depends on whether a digit run is under way. Otherwise the digit
// runs starting there are read as numbers and compared by value.
bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  const std::u32string ar = Runes(a_text), br = Runes(b_text);
  auto is_digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  auto is_letter = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  };
  bool digits = false;
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) {
      digits = is_digit(ar[i]);
      continue;
    }
    const bool al = is_letter(ar[i]), bl = is_letter(br[i]);
    if (al && bl) return ar[i] < br[i];
    // Outside a digit run the non-letter comes first, so "10" sorts before "a". Inside a run the
    // letter comes first, so "1a" sorts before "10", since that run ended sooner.
    if (al || bl) return digits ? al : bl;
    // Runs longer than 19 digits wrap around, as they do in the order this one follows.
    uint64_t an = 0, bn = 0;
    // If the shared part of the run holds a nonzero digit, the zeros at i are significant, so both
    // counters start at 1 to stand for that shared prefix: "100" against "12" compares 100 with
    // 12, not 0 with 2. Without such a digit the zeros are leading and count for nothing: "a01"
    // against "a2" compares 1 with 2.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && is_digit(ar[j]);) {
        if (ar[j] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && is_digit(ar[ai]); ++ai) an = an * 10 + uint64_t(ar[ai] - '0');
    for (; bi < br.size() && is_digit(br[bi]); ++bi) bn = bn * 10 + uint64_t(br[bi] - '0');
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    // Equal values from runs of different length differ in leading zeros, and the shorter run
    // comes first, so "a1" sorts before "a01".
    if (ai != bi) return ai < bi;
    // Reached for characters that are neither letters nor digits, such as '.' against '_', whose
    // runs are both empty.
    return ar[i] < br[i];
  }
  // One text is a prefix of the other, or both are equal: the shorter sorts first, and equal texts
  // are not less.
  return ar.size() < br.size();
}

}  // namespace ostelctl::common
