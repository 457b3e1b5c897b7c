// Reading of SEARCH criteria: the text is cut into tokens (parentheses and unescaped
// double quotes stand alone), then read as blocks: keys side by side are ANDed, OR and NOT
// take the keys that follow, parentheses group. Nesting is bounded so that a hostile text
// cannot exhaust the stack.
#include "libs/imapgrammar/search_criteria.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "libs/helpers/utf8/utf8.h"

namespace imapgrammar {

const commerr::Error ErrSearchUnknownKW = commerr::New("unknown kw");
const commerr::Error ErrSearchInvalid = commerr::New("invalid search query string");
const commerr::Error ErrSearchTooDeep = commerr::New("search nesting too deep");
const commerr::Error ErrSearchDate = commerr::New("bad search date");
const commerr::Error ErrSearchNumber = commerr::New("bad search number");

namespace {

// How many arguments a key takes and how they are checked: kNone takes none, kTwo takes two, the
// others one. kDate and kNumber arguments are also converted into SearchKey::number.
enum class Arg { kNone, kText, kDate, kNumber, kTwo };

struct KeyDef {
  const char* word;
  Arg arg;
};

// Searched linearly with the token already upper-cased, so these words must stay upper case. A
// word missing here fails as ErrSearchUnknownKW.
constexpr KeyDef kKeys[] = {
    {"ALL", Arg::kNone},        {"ANSWERED", Arg::kNone},  {"BCC", Arg::kText},
    {"BEFORE", Arg::kDate},     {"BODY", Arg::kText},      {"CC", Arg::kText},
    {"DELETED", Arg::kNone},    {"DRAFT", Arg::kNone},     {"FLAGGED", Arg::kNone},
    {"FROM", Arg::kText},       {"HEADER", Arg::kTwo},     {"KEYWORD", Arg::kText},
    {"LARGER", Arg::kNumber},   {"NEW", Arg::kNone},       {"OLD", Arg::kNone},
    {"ON", Arg::kDate},         {"RECENT", Arg::kNone},    {"SEEN", Arg::kNone},
    {"SENTBEFORE", Arg::kDate}, {"SENTON", Arg::kDate},    {"SENTSINCE", Arg::kDate},
    {"SINCE", Arg::kDate},      {"SMALLER", Arg::kNumber}, {"SUBJECT", Arg::kText},
    {"TEXT", Arg::kText},       {"TO", Arg::kText},        {"UID", Arg::kText},
    {"UNANSWERED", Arg::kNone}, {"UNDELETED", Arg::kNone}, {"UNDRAFT", Arg::kNone},
    {"UNFLAGGED", Arg::kNone},  {"UNKEYWORD", Arg::kText}, {"UNSEEN", Arg::kNone},
};

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // The lead byte gives the length. C0, C1, F5 and above, and lone continuation bytes start no
  // valid sequence and give 0.
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  // Checked before any continuation byte is read, so a sequence cut off by the end of s never
  // reads past it.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
  // Overlong four-byte forms, like the E0 case above.
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;
  // Code points above U+10FFFF.
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
  return n;
}

// Works in two passes. The first puts blanks around every parenthesis and every double quote not
// preceded by a backslash, and turns bytes outside valid UTF-8 into replacement characters; the
// second splits on ASCII whitespace. For example, (FROM "a b") becomes (, FROM, ", a, b, ", ).
// Quoted text is split too; Reader::Argument joins it again.
std::vector<std::string> Tokens(std::string_view text) {
  std::string prepared;
  prepared.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    char ch = text[i];
    if (ch == '(' || ch == ')') {
      prepared += ' ';
      prepared += ch;
      prepared += ' ';
      ++i;
    } else if (ch == '"' && (i == 0 || text[i - 1] != '\\')) {
      prepared += " \" ";
      ++i;
    } else if (size_t n = Utf8Len(text, i)) {
      prepared.append(text.substr(i, n));
      i += n;
    } else {
      prepared += "\xEF\xBF\xBD";
      ++i;
    }
  }
  std::vector<std::string> out;
  size_t i = 0;
  // Only ASCII whitespace splits. Every byte of a multi-byte sequence is 0x80 or above, so no
  // character is cut.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (i < prepared.size()) {
    while (i < prepared.size() && space(prepared[i])) ++i;
    size_t start = i;
    while (i < prepared.size() && !space(prepared[i])) ++i;
    if (i > start) out.emplace_back(prepared.substr(start, i - start));
  }
  // Empty or all-blank criteria give one empty token. Block knows no such key, so ParseSearch
  // fails with ErrSearchUnknownKW.
  if (out.empty()) out.emplace_back();
  return out;
}

using Toks = std::vector<std::string>;

// One leading + is dropped first, since from_chars does not take it. An empty string, trailing
// characters as in 12k, or a value beyond int64_t fail as ErrSearchNumber.
commerr::Result<int64_t> ParseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return commerr::Err(ErrSearchNumber);
  return v;
}

class Reader {
 public:
  // Reads keys from toks[pos, end) until end (want 0) or until want keys are read.
  commerr::Result<std::vector<SearchKey>> Block(const Toks& toks, size_t& pos, size_t end, int want,
                                                int depth) {
    // depth grows by one for each group, OR and NOT. 32 NOTs in a row before SEEN read fine; a
    // 33rd makes the innermost call see depth 33 and fail.
    if (depth > kMaxSearchDepth) return commerr::Err(ErrSearchTooDeep);
    std::vector<SearchKey> keys;
    // want counts keys, not tokens: a group, a sequence set, or an OR with its two keys is one key
    // each. So OR (SEEN DRAFT) 1:5 reads two.
    while (want == 0 ? pos < end : static_cast<int>(keys.size()) < want) {
      // Reached only when want is set: OR SEEN with nothing after it ends here as
      // ErrSearchInvalid.
      if (pos >= end) return commerr::Err(ErrSearchInvalid);
      const std::string& tok = toks[pos];
      // Tested before the keyword table. Key words hold only letters, so the two never clash.
      if (IsSeqSet(tok)) {
        SearchKey k;
        k.op = SearchKey::Op::kSeqSet;
        k.set = tok;
        keys.push_back(std::move(k));
        ++pos;
        continue;
      }
      if (tok == "(") {
        // Parentheses inside a quoted string are ordinary tokens.
        size_t close = pos + 1;
        int level = 1;
        bool quoted = false;
        for (; close < end; ++close) {
          if (toks[close] == "\"") quoted = !quoted;
          if (quoted) continue;
          if (toks[close] == "(") ++level;
          if (toks[close] == ")" && --level == 0) break;
        }
        if (close >= end) return commerr::Err(ErrSearchInvalid);
        size_t inner = pos + 1;
        // The group's keys are read on their own range with a local cursor, then pos jumps past
        // the ). The group becomes one AND key.
        auto kids = Block(toks, inner, close, 0, depth + 1);
        if (!kids) return commerr::Unexpected(kids.error());
        SearchKey k;
        k.op = SearchKey::Op::kAnd;
        k.kids = std::move(*kids);
        keys.push_back(std::move(k));
        pos = close + 1;
        continue;
      }
      std::string word = helpers::utf8::AsciiUpper(tok);
      if (word == "OR" || word == "NOT") {
        ++pos;
        // Reads two keys for OR and one for NOT from the rest of the current range. Groups and
        // nested ORs count as single keys here, and pos ends after them.
        auto kids = Block(toks, pos, end, word == "OR" ? 2 : 1, depth + 1);
        if (!kids) return commerr::Unexpected(kids.error());
        SearchKey k;
        k.op = word == "OR" ? SearchKey::Op::kOr : SearchKey::Op::kNot;
        k.kids = std::move(*kids);
        keys.push_back(std::move(k));
        continue;
      }
      auto def = std::find_if(std::begin(kKeys), std::end(kKeys),
                              [&](const KeyDef& d) { return word == d.word; });
      if (def == std::end(kKeys)) return commerr::Err(ErrSearchUnknownKW);
      ++pos;
      SearchKey k;
      k.op = SearchKey::Op::kKey;
      k.word = word;
      int nargs = def->arg == Arg::kNone ? 0 : def->arg == Arg::kTwo ? 2 : 1;
      for (int i = 0; i < nargs; ++i) {
        auto a = Argument(toks, pos, end);
        if (!a) return commerr::Unexpected(a.error());
        k.args.push_back(std::move(*a));
      }
      // Date and number keys take one argument, so args[0] exists. Converting here makes a bad
      // date or size fail while parsing.
      if (def->arg == Arg::kDate) {
        auto d = ParseSearchDate(k.args[0]);
        if (!d) return commerr::Err(d.error());
        k.number = *d;
      } else if (def->arg == Arg::kNumber) {
        auto n = ParseNumber(k.args[0]);
        if (!n) return commerr::Err(n.error());
        k.number = *n;
      }
      keys.push_back(std::move(k));
    }
    return keys;
  }

 private:
  // The next token, or the tokens up to the closing quote joined with single blanks.
  static commerr::Result<std::string> Argument(const Toks& toks, size_t& pos, size_t end) {
    if (pos >= end) return commerr::Err(ErrSearchInvalid);
    // An unquoted argument is the next token as is, whatever it holds.
    if (toks[pos] != "\"") return toks[pos++];
    std::string out;
    // Tokens between the quotes are rejoined with one blank each, so runs of whitespace inside
    // quotes collapse. A pair of quotes with nothing between gives the empty string; a missing
    // closing quote fails.
    for (size_t i = pos + 1; i < end; ++i) {
      if (toks[i] == "\"") {
        pos = i + 1;
        return out;
      }
      if (i > pos + 1) out += ' ';
      out += toks[i];
    }
    return commerr::Err(ErrSearchInvalid);
  }
};

}  // namespace

// For example 1:*,5 is a set, and * alone is one too.
bool IsSeqSet(std::string_view token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*';
  });
}

commerr::Result<int64_t> ParseSearchDate(std::string_view text) {
  auto bad = [] { return commerr::Err(ErrSearchDate); };
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  size_t d1 = text.find('-');
  // The first dash must follow a day of one or two digits.
  if (d1 == std::string_view::npos || d1 == 0 || d1 > 2) return bad();
  size_t d2 = text.find('-', d1 + 1);
  // Three month letters lie between the dashes and four year digits after them. In 5-Mar-2024, d1
  // is 1, d2 is 5 and the size is d2 + 5 = 10.
  if (d2 != d1 + 4 || text.size() != d2 + 5) return bad();
  int day = 0, year = 0;
  std::string_view ds = text.substr(0, d1), ys = text.substr(d2 + 1);
  for (char c : ds)
    if (c < '0' || c > '9') return bad();
  for (char c : ys)
    if (c < '0' || c > '9') return bad();
  // Every character was checked to be a digit above, so these conversions are not tested.
  std::from_chars(ds.data(), ds.data() + ds.size(), day);
  std::from_chars(ys.data(), ys.data() + ys.size(), year);
  static constexpr const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::string mon = helpers::utf8::AsciiUpper(text.substr(d1 + 1, 3));
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (mon == kMonths[i]) month = i + 1;
  if (month == 0) return bad();
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // 29-Feb-2023 fails here; 29-Feb-2024 passes, and so does 29-Feb-2000, but not 29-Feb-1900.
  if (day < 1 || day > last) return bad();
  // Days from the civil date (proleptic Gregorian).
  int y = year - (month <= 2 ? 1 : 0);
  int era = y / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count for 1-Jan-1970: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return days * 86400;
}

commerr::Result<SearchKey> ParseSearch(std::string_view criteria) {
  Toks toks = Tokens(criteria);
  size_t pos = 0;
  // The whole text is read as one block at depth 0, so keys side by side at the top become the
  // kids of the root AND.
  auto keys = Reader().Block(toks, pos, toks.size(), 0, 0);
  if (!keys) return commerr::Unexpected(keys.error());
  SearchKey root;
  root.op = SearchKey::Op::kAnd;
  root.kids = std::move(*keys);
  return root;
}

}  // namespace imapgrammar
