/*
 * Builds PostgreSQL one-dimensional array literals from C++ vectors and reads the server's text
 * array output back into element strings, then into typed values. Every ArrayLiteral overload goes
 * through Join, which writes the braces and commas and leaves each element to a callback; text and
 * float elements are quoted by AppendQuoted. ParseArray is a single left-to-right scanner whose
 * index i is shared by its lambdas. ParseEach layers the scalar parsers over it and refuses NULL
 * elements. Each refusal is wrapped in ErrBadArray, ErrBadValue or ErrNullValue, so callers can
 * test it with commerr::Is.
 */
#include "libs/pgsql/array.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "libs/helpers/utf8/utf8.h"
#include "libs/pgsql/errors.h"

namespace pgsql {

namespace {

// Escapes only '"' and '\' with a backslash, which is all that the reader needs inside quotes; for
// example x"y becomes "x\"y".
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Produces "{}" for an empty vector; a comma goes only between elements, never after the last.
template <class T, class F>
std::string Join(const std::vector<T>& v, F&& each) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    each(out, v[i]);
  }
  out += '}';
  return out;
}

bool IsBlank(char c) {
  // The blanks the server's array reader skips (scanner_isspace).
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The failure returned by every ParseArray refusal, so commerr::Is(err, ErrBadArray) holds for
// each of them.
commerr::Unexpected Bad(std::string_view what) {
  return commerr::Unexpected(
      commerr::Wrap(ErrBadArray, fmt::format("malformed array literal: {}", what)));
}

// ASCII-only case-insensitive comparison, so that null, Null and NULL all read as the NULL marker.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (helpers::utf8::AsciiLower(a[i]) != helpers::utf8::AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

// fmt's default format of a double is the shortest text that reads back as the same value; NaN and
// the infinities get the spellings that ParseFloat matches.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

std::string ArrayLiteral(const std::vector<std::string>& v) {
  return Join(v, [](std::string& out, const std::string& s) { AppendQuoted(out, s); });
}

std::string ArrayLiteral(const std::vector<std::optional<std::string>>& v) {
  return Join(v, [](std::string& out, const std::optional<std::string>& s) {
    if (s)
      AppendQuoted(out, *s);
    else
      out += "NULL";
  });
}

std::string ArrayLiteral(const std::vector<int64_t>& v) {
  return Join(v, [](std::string& out, int64_t x) { out += std::to_string(x); });
}

std::string ArrayLiteral(const std::vector<double>& v) {
  // Quoted: "NaN" and "Infinity" are words, and quoting keeps every element the same shape.
  return Join(v, [](std::string& out, double x) { AppendQuoted(out, FormatFloat(x)); });
}

std::string ArrayLiteral(const std::vector<bool>& v) {
  return Join(v, [](std::string& out, bool x) { out += x ? "true" : "false"; });
}

commerr::Result<std::vector<std::optional<std::string>>> ParseArray(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto skip_blanks = [&] {
    while (i < n && IsBlank(s[i])) ++i;
  };
  // Reads an optional sign, then digits, advancing i. It is true only for at least one digit and
  // at most 12 characters including the sign, so bounds are checked for shape without being
  // converted to numbers.
  auto bound = [&] {
    size_t start = i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    size_t first = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > first && i - start <= 12;
  };
  skip_blanks();
  // Bounds decoration of an array whose lower bound is not 1: "[lo:hi]=".
  if (i < n && s[i] == '[') {
    ++i;
    // Each s[i++] checks and consumes a separator in one step; the i >= n test before it keeps the
    // read in range.
    if (!bound() || i >= n || s[i++] != ':' || !bound() || i >= n || s[i++] != ']')
      return Bad("bad bounds");
    // A second bracket after "]" starts bounds for another dimension, as in "[1:2][1:2]=".
    if (i < n && s[i] == '[') return Bad("multidimensional arrays are not supported");
    skip_blanks();
    if (i >= n || s[i++] != '=') return Bad("bad bounds");
    skip_blanks();
  }
  if (i >= n || s[i++] != '{') return Bad("missing \"{\"");
  std::vector<std::optional<std::string>> out;
  skip_blanks();
  // An empty array "{}" skips the element loop. Otherwise the loop reads at least one element, so
  // "{,a}" fails as an empty element.
  bool closed = i < n && s[i] == '}';
  if (closed) ++i;
  while (!closed) {
    skip_blanks();
    if (i >= n) return Bad("unexpected end");
    if (s[i] == '{') return Bad("multidimensional arrays are not supported");
    std::string elem;
    bool is_null = false;
    if (s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n) return Bad("unterminated quoted element");
        char c = s[i++];
        // Inside quotes a backslash takes the next byte as it is and blanks are kept; only an
        // unescaped quote ends the element.
        if (c == '"') break;
        if (c == '\\') {
          if (i >= n) return Bad("unterminated quoted element");
          c = s[i++];
        }
        elem += c;
      }
      skip_blanks();
    } else {
      // Up to the delimiter; trailing blanks are dropped unless escaped.
      size_t keep = 0;
      bool escaped = false;
      while (i < n && s[i] != ',' && s[i] != '}') {
        char c = s[i++];
        if (c == '"' || c == '{') return Bad("unexpected character in element");
        if (c == '\\') {
          if (i >= n) return Bad("unexpected end");
          elem += s[i++];
          keep = elem.size();
          escaped = true;
          continue;
        }
        elem += c;
        if (!IsBlank(c)) keep = elem.size();
      }
      elem.resize(keep);
      // Only an unquoted element can be empty this way, as in "{a,,b}"; a quoted "" is a real
      // empty text.
      if (elem.empty() && !escaped) return Bad("empty element");
      // A quoted or escaped NULL is the text NULL; only a bare one, in any case, becomes a null
      // element.
      is_null = !escaped && EqualsNoCase(elem, "NULL");
    }
    if (is_null)
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(elem));
    if (i >= n) return Bad("unexpected end");
    char d = s[i++];
    if (d == '}')
      closed = true;
    else if (d != ',')
      return Bad("junk after element");
  }
  skip_blanks();
  if (i != n) return Bad("junk after closing \"}\"");
  return out;
}

commerr::Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  // from_chars takes no leading '+' or blanks and reports out-of-range values as an error, so
  // "+1", "1 " and a 20-digit number all fail; p must also reach the end, so trailing text fails.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return commerr::Unexpected(
        commerr::Wrap(ErrBadValue, fmt::format("invalid integer value \"{}\"", text)));
  return v;
}

commerr::Result<double> ParseFloat(std::string_view text) {
  // The spellings FormatFloat writes for non-finite values are matched exactly before any numeric
  // parse.
  if (text == "NaN") return std::nan("");
  if (text == "Infinity") return HUGE_VAL;
  if (text == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return commerr::Unexpected(
        commerr::Wrap(ErrBadValue, fmt::format("invalid float value \"{}\"", text)));
  return v;
}

// Accepts the server's t and f and the words true and false; any other spelling, case or blank is
// ErrBadValue.
commerr::Result<bool> ParseBool(std::string_view text) {
  if (text == "t" || text == "true") return true;
  if (text == "f" || text == "false") return false;
  return commerr::Unexpected(
      commerr::Wrap(ErrBadValue, fmt::format("invalid boolean value \"{}\"", text)));
}

namespace {

template <class T, class F>
commerr::Result<std::vector<T>> ParseEach(std::string_view text, F&& conv) {
  auto elems = ParseArray(text);
  if (!elems) return commerr::Unexpected(elems.error());
  std::vector<T> out;
  out.reserve(elems->size());
  for (auto& e : *elems) {
    // A NULL element cannot become a value of T, so it fails the whole array with ErrNullValue
    // rather than being skipped.
    if (!e)
      return commerr::Unexpected(commerr::Wrap(ErrNullValue, "cannot read NULL array element"));
    auto v = conv(*e);
    if (!v) return commerr::Unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

commerr::Result<std::vector<std::string>> ParseTextArray(std::string_view text) {
  // Each element is moved out of the parsed vector, which ParseEach discards afterwards.
  return ParseEach<std::string>(
      text, [](std::string& s) -> commerr::Result<std::string> { return std::move(s); });
}
commerr::Result<std::vector<int64_t>> ParseIntArray(std::string_view text) {
  return ParseEach<int64_t>(text, [](const std::string& s) { return ParseInt(s); });
}
commerr::Result<std::vector<double>> ParseFloatArray(std::string_view text) {
  return ParseEach<double>(text, [](const std::string& s) { return ParseFloat(s); });
}

}  // namespace pgsql
