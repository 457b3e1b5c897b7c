/*
 * Text helpers for the command-line parsers. They work on bytes and share no state. NormalizeLine
 * produces the single-spaced form that the two tokenizers expect: ImapTokenSplitter splits only at
 * plain spaces, and ByteTokens reads the line like C source. TrimPrefixCI, UnquoteMboxName and
 * SettableFlags work on one argument, or on the rest of a line once its leading words are known.
 */
#include "mailengine/parsers/parser_tools.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "libs/helpers/utf8/utf8.h"

namespace mailengine::parsers::parser_tools {

namespace {

// The underscore counts as a letter, so ByteTokens identifiers may start with it or contain it.
bool IsLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

bool IsSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

std::string NormalizeLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  // pending_space records skipped white space and writes it only before the next kept byte, so
  // leading and trailing runs vanish: "  a \t b  " gives "a b".
  bool quoted = false, escaped = false, pending_space = false;
  for (char ch : line) {
    // Inside quotes every byte is copied, and a backslash stops the byte after it from ending the
    // string. An unclosed quote copies the rest of the line as it is.
    if (quoted) {
      out.push_back(ch);
      if (escaped)
        escaped = false;
      else if (ch == '\\')
        escaped = true;
      else if (ch == '"')
        quoted = false;
      continue;
    }
    if (IsSpace(ch)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(ch);
    if (ch == '"') quoted = true;
  }
  return out;
}

std::optional<std::vector<std::string>> ImapTokenSplitter(std::string_view text) {
  bool blank = true;
  // Blank or empty text gives none before any token is started.
  for (char ch : text) blank = blank && IsSpace(ch);
  if (blank) return std::nullopt;
  // Starts with one empty token and appends each byte to the last token; a split opens a new token
  // only when the current one is not empty.
  std::vector<std::string> tokens(1);
  bool quoted = false, escaped = false;
  int paren = 0, bracket = 0, brace = 0;
  char prev = 0;
  for (char ch : text) {
    // An escape covers only the very next byte, so it is read once and then cleared at every step.
    bool was_escaped = escaped;
    escaped = false;
    switch (ch) {
      case ' ':
        // Only a plain space splits, and only outside quotes at bracket depth zero: "(a b) c"
        // gives "(a b)" and "c".
        if (!quoted && !was_escaped && paren == 0 && bracket == 0 && brace == 0) {
          if (prev != ' ' && !tokens.back().empty()) tokens.emplace_back();
        } else {
          tokens.back().push_back(ch);
        }
        break;
      case '"':
        tokens.back().push_back(ch);
        if (!was_escaped) quoted = !quoted;
        break;
      case '\\':
        // Inside quotes a backslash escapes the next byte and is dropped, so a doubled one leaves
        // one; outside quotes it is an ordinary byte.
        if (quoted && !was_escaped)
          escaped = true;
        else
          tokens.back().push_back(ch);
        break;
      case '(':
      case '[':
      case '{': {
        tokens.back().push_back(ch);
        // Brackets inside quotes are text and change no depth.
        if (!quoted) ++(ch == '(' ? paren : ch == '[' ? bracket : brace);
        break;
      }
      case ')':
      case ']':
      case '}': {
        int& depth = ch == ')' ? paren : ch == ']' ? bracket : brace;
        // A closer with no open bracket of its own kind rejects the whole text at once.
        if (!quoted && !was_escaped && depth == 0) return std::nullopt;
        tokens.back().push_back(ch);
        if (!quoted) --depth;
        break;
      }
      default:
        tokens.back().push_back(ch);
    }
    prev = ch;
  }
  // Any quote or bracket still open at the end rejects the text.
  if (quoted || escaped || paren || bracket || brace) return std::nullopt;
  if (tokens.back().empty()) tokens.pop_back();
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

std::vector<std::string> ByteTokens(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    char ch = s[i];
    if (IsSpace(ch)) {
      ++i;
      continue;
    }
    size_t start = i;
    // A comment yields no token; "//" runs to a line feed or, on a normalised line, to the end.
    if (ch == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    // Identifiers take letters, underscore, digits after the first byte, and every byte of 0x80 or
    // above, so UTF-8 text stays in one token with the letters around it.
    if (IsLetter(ch) || static_cast<unsigned char>(ch) >= 0x80) {
      while (i < n && (IsLetter(s[i]) || IsDigit(s[i]) || static_cast<unsigned char>(s[i]) >= 0x80))
        ++i;
    } else if (IsDigit(ch) || (ch == '.' && i + 1 < n && IsDigit(s[i + 1]))) {
      // Numbers in the scanner's loose sense: digits, letters (hex, exponents, suffixes)
      // and points; a sign directly after an exponent letter belongs to the number.
      ++i;
      while (i < n) {
        char d = s[i];
        // "0x1Fp-3" and "1e+5" each stay one token, while "1+5" gives "1", "+" and "5" because no
        // exponent letter comes before the sign.
        if (IsDigit(d) || IsLetter(d) || d == '.') {
          ++i;
        } else if ((d == '+' || d == '-') &&
                   (s[i - 1] == 'e' || s[i - 1] == 'E' || s[i - 1] == 'p' || s[i - 1] == 'P')) {
          ++i;
        } else {
          break;
        }
      }
    } else if (ch == '"' || ch == '\'') {
      // A quoted string or character literal; an unterminated one ends at the line end.
      ++i;
      while (i < n && s[i] != ch && s[i] != '\n') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
      // The closing quote is taken only when found; a backslash skips the byte after it, so an
      // escaped quote does not end the literal.
      if (i < n && s[i] == ch) ++i;
    } else if (ch == '`') {
      // A backtick string runs to the next backtick, or to the end of the text when there is none.
      size_t end = s.find('`', i + 1);
      i = end == std::string_view::npos ? n : end + 1;
    } else {
      // Any other byte is a token of its own; a multi-byte character stays whole.
      ++i;
    }
    // Every token branch has moved i past start, so each token is non-empty.
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimPrefixCI(std::string_view text, std::string_view prefix) {
  // An empty prefix, or a text shorter than the prefix, leaves the text as it is; "MAIL from" with
  // prefix "mail" gives " from".
  if (prefix.empty() || text.size() < prefix.size()) return text;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (helpers::utf8::AsciiLower(text[i]) != helpers::utf8::AsciiLower(prefix[i])) return text;
  return text.substr(prefix.size());
}

std::string UnquoteMboxName(std::string_view name) {
  if (name.empty() || name.front() != '"') return std::string(name);
  name.remove_prefix(1);
  if (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

std::string SettableFlags(std::string_view flags) {
  static constexpr std::string_view kSystem[] = {"\\seen", "\\answered", "\\flagged", "\\deleted",
                                                 "\\draft"};
  std::string out;
  size_t i = 0;
  while (i < flags.size()) {
    while (i < flags.size() && IsSpace(flags[i])) ++i;
    size_t start = i;
    while (i < flags.size() && !IsSpace(flags[i])) ++i;
    std::string_view flag = flags.substr(start, i - start);
    // A flag can only be empty when trailing white space has left i at the end, and the loop then
    // stops.
    if (flag.empty()) continue;
    // A backslash flag is kept, in its own case, only when its lower-case form is one of the five
    // listed: "\SEEN" stays "\SEEN" and "\Recent" is dropped. Flags without a backslash are always
    // kept.
    if (flag.front() == '\\' && std::find(std::begin(kSystem), std::end(kSystem),
                                          helpers::utf8::AsciiLower(flag)) == std::end(kSystem))
      continue;
    if (!out.empty()) out += ' ';
    out += flag;
  }
  return out;
}

}  // namespace mailengine::parsers::parser_tools
