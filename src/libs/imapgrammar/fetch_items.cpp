// Reading of FETCH item lists. The patterns keep the leftmost-first reading of the item
// words, so "BODYSTRUCTURE" is not taken for "BODY" and "RFC822.SIZE)" inside a list is
// read without its parenthesis.
#include "libs/imapgrammar/fetch_items.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "libs/helpers/regex_groups.h"
#include "libs/helpers/utf8/utf8.h"

namespace imapgrammar {

// Returned unchanged by ParseFetchItems and ParseFetchRequest, so a storage can compare the error
// against them.
const commerr::Error ErrFetchUnknownKW = commerr::New("fetch. unknown kw");
const commerr::Error ErrFetchUnexpectedKWParam = commerr::New("fetch. unexpected param");
const commerr::Error ErrFetchUnknownBodyParam = commerr::New("fetch. unknown body param");
const commerr::Error ErrFetchNoHeaders = commerr::New("fetch. no headers");
const commerr::Error ErrFetchUnexpectedHeaders = commerr::New("fetch. unexpected headers");
const commerr::Error ErrFetchMimeOnlyForPart = commerr::New("fetch. mime only for part");

namespace {

const RE2& QueryRe() {
  // Every match is collected by ReGroupsToMapMultiple, and text between matches is ignored, so
  // unknown words inside a list are skipped. rfc822\S* takes any word starting with RFC822 and
  // leaves the check to the table below. A partial needs both numbers, so "<100>" is not read as
  // one.
  static const RE2 re(
      R"(\b(?P<kw>(?i:all)|(?i:fast)|(?i:full)|(?i:body)(?i:\.peek)?|(?i:bodystructure)(?i:\.peek)?)"
      R"(|(?i:envelope)|(?i:flags)|(?i:internaldate)|(?i:rfc822\S*)|(?i:uid))\b)"
      R"((?P<arguments>\[(?P<bodyargs>[^\]]+)*\](?:<(?P<set>\d+\.\d+)>)?)?)");
  return re;
}

const RE2& BodyArgsRe() {
  // Optional part numbers, one section word, and an optional name list after exactly one blank, so
  // "HEADER.FIELDS(DATE)" does not match.
  static const RE2 re(
      R"(^(?P<part_num>(?:\d+\.)+)?\b(?P<param>(?i:header)(?:\.(?i:fields)(?i:\.not)?)?)"
      R"(|(?i:text)|(?i:mime))\b(?:\s\((?P<headers>[^\)]+)\))?$)");
  return re;
}

const RE2& PartnumRe() {
  // Dots alone match as well, e.g. ".", which PartNumbers reads as the empty list.
  static const RE2 re(R"(^(?P<partnum>[\d.]+)$)");
  return re;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A run of digits as a signed 64-bit number, the largest one when it does not fit.
int64_t Saturated(std::string_view digits) {
  // from_chars leaves v at 0 when the text is not a number; the patterns pass only digits here.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

// One row per plain item word: the upper-cased word as written, its kind, the word replies use,
// and whether fetching it sets \Seen.
struct Simple {
  const char* word;
  FetchKind kind;
  const char* kw;
  bool set_seen;
};

constexpr Simple kSimple[] = {
    {"UID", FetchKind::kUid, "UID", false},
    {"RFC822.SIZE", FetchKind::kRfc822Size, "RFC822.SIZE", false},
    {"INTERNALDATE", FetchKind::kInternaldate, "INTERNALDATE", false},
    {"FLAGS", FetchKind::kFlags, "FLAGS", false},
    {"ENVELOPE", FetchKind::kEnvelope, "ENVELOPE", false},
    {"BODYSTRUCTURE", FetchKind::kBodystructure, "BODYSTRUCTURE", false},
    {"BODYSTRUCTURE.PEEK", FetchKind::kBodystructure, "BODYSTRUCTURE", false},
    {"RFC822", FetchKind::kRfc822, "RFC822", true},
    {"RFC822.HEADER", FetchKind::kRfc822Header, "RFC822.HEADER", false},
    {"RFC822.TEXT", FetchKind::kRfc822Text, "RFC822.TEXT", true},
};

// The expansion is read again with the same pattern, so FULL's trailing BODY becomes a structure
// item.
const char* Macro(const std::string& word) {
  if (word == "ALL") return "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)";
  if (word == "FAST") return "(FLAGS INTERNALDATE RFC822.SIZE)";
  if (word == "FULL") return "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)";
  return nullptr;
}

commerr::Result<FetchItem> BodyItem(bool peek, const helpers::GroupMap& m) {
  FetchItem it;
  it.kind = FetchKind::kBody;
  it.kw = "BODY";
  const std::string& args = m.at("arguments");
  const std::string& bodyargs = m.at("bodyargs");
  const std::string& set = m.at("set");
  // BODY without brackets is the structure and sets nothing, even without .PEEK.
  if (args.empty()) {
    it.structure = true;
    return it;
  }
  it.set_seen = !peek;
  // "<0.100>" gives start 0 and length 100; a number too large is held at the int64 maximum.
  if (!set.empty()) {
    size_t dot = set.find('.');
    it.start = Saturated(std::string_view(set).substr(0, dot));
    it.len = Saturated(std::string_view(set).substr(dot + 1));
  }
  // Digits and dots alone name a part: "1.2" gives {1, 2}, while "." or an overflowing number
  // gives the empty list, the whole message.
  if (!bodyargs.empty() && helpers::ReGroupsToMap(PartnumRe(), bodyargs)) {
    it.partnum = PartNumbers(bodyargs);
    return it;
  }
  if (bodyargs.empty()) return it;
  auto sec = helpers::ReGroupsToMap(BodyArgsRe(), bodyargs);
  if (!sec) return commerr::Err(ErrFetchUnknownBodyParam);
  std::string param = helpers::utf8::AsciiUpper(sec->at("param"));
  it.section_part = PartNumbers(sec->at("part_num"));
  const std::string& headers = sec->at("headers");
  if (param == "HEADER.FIELDS" || param == "HEADER.FIELDS.NOT") {
    if (headers.empty()) return commerr::Err(ErrFetchNoHeaders);
    // The names are split at blanks and upper-cased, so "(date From)" gives DATE and FROM.
    std::string_view rest = Trim(headers);
    while (true) {
      size_t sp = rest.find(' ');
      it.headers.push_back(helpers::utf8::AsciiUpper(rest.substr(0, sp)));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    it.section =
        param == "HEADER.FIELDS" ? FetchSection::kHeaderFields : FetchSection::kHeaderFieldsNot;
    return it;
  }
  // Only HEADER.FIELDS and HEADER.FIELDS.NOT may carry a list.
  if (!headers.empty()) return commerr::Err(ErrFetchUnexpectedHeaders);
  if (param == "HEADER") {
    it.section = FetchSection::kHeader;
  } else if (param == "TEXT") {
    it.section = FetchSection::kText;
  } else if (param == "MIME") {
    // MIME needs part numbers before it: BODY[MIME] is refused, BODY[1.MIME] is not.
    if (it.section_part.empty()) return commerr::Err(ErrFetchMimeOnlyForPart);
    it.section = FetchSection::kMime;
  } else {
    return commerr::Err(ErrFetchUnknownBodyParam);
  }
  return it;
}

}  // namespace

std::vector<int64_t> PartNumbers(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::vector<int64_t> out;
  while (!text.empty()) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (piece.empty()) continue;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) return {};
    out.push_back(v);
  }
  return out;
}

std::string PartNumbersText(const std::vector<int64_t>& nums) {
  std::string out;
  for (size_t i = 0; i < nums.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(nums[i]);
  }
  return out;
}

commerr::Result<std::vector<FetchItem>> ParseFetchItems(std::string_view text) {
  std::string items(Trim(text));
  auto matches = helpers::ReGroupsToMapMultiple(QueryRe(), items);
  if (matches.size() == 1) {
    // Expansion happens only for a lone match: in "(FLAGS ALL)" ALL stays a word, fails the table
    // and the whole list is refused.
    if (const char* expansion = Macro(helpers::utf8::AsciiUpper(matches[0].at("kw")))) {
      items = expansion;
      matches = helpers::ReGroupsToMapMultiple(QueryRe(), items);
    }
  }
  // Several items need enclosing parentheses, so "FLAGS UID" is refused; items cannot be empty
  // here since something matched.
  if (matches.size() > 1 && (items.front() != '(' || items.back() != ')'))
    return commerr::Err(ErrFetchUnknownKW);
  std::vector<FetchItem> chain;
  for (const auto& m : matches) {
    std::string word = helpers::utf8::AsciiUpper(m.at("kw"));
    if (word == "BODY" || word == "BODY.PEEK") {
      auto it = BodyItem(word == "BODY.PEEK", m);
      if (!it) return commerr::Unexpected(it.error());
      chain.push_back(std::move(*it));
      continue;
    }
    auto simple = std::find_if(std::begin(kSimple), std::end(kSimple),
                               [&](const Simple& s) { return word == s.word; });
    if (simple == std::end(kSimple)) return commerr::Err(ErrFetchUnknownKW);
    // A plain item may carry empty brackets, as in "FLAGS[]", but no section and no partial.
    if (!m.at("bodyargs").empty() || !m.at("set").empty())
      return commerr::Err(ErrFetchUnexpectedKWParam);
    FetchItem it;
    it.kind = simple->kind;
    it.kw = simple->kw;
    it.set_seen = simple->set_seen;
    chain.push_back(std::move(it));
  }
  // No match at all, as with "" or "XYZ", leaves the chain empty.
  if (chain.empty()) return commerr::Err(ErrFetchUnknownKW);
  return chain;
}

commerr::Result<FetchRequest> ParseFetchRequest(std::string_view text, bool uid) {
  auto items = ParseFetchItems(text);
  if (!items) return commerr::Err(items.error());
  FetchRequest r{std::move(*items)};
  bool has_uid = false;
  for (const auto& it : r.items) {
    // flags and set_seen are the OR over all items.
    has_uid |= it.kind == FetchKind::kUid;
    r.flags |= it.kind == FetchKind::kFlags;
    r.set_seen |= it.set_seen;
  }
  // A UID item already present keeps its place; one is added at the front only when the client did
  // not ask for it.
  if (uid && !has_uid) {
    FetchItem u;
    u.kind = FetchKind::kUid;
    u.kw = "UID";
    r.items.insert(r.items.begin(), std::move(u));
  }
  return r;
}

std::pair<std::string_view, std::string> PartialCut(const FetchItem& item,
                                                    std::string_view content) {
  if (item.start < 0 || item.len < 0) return {content, ""};
  int64_t n = static_cast<int64_t>(content.size());
  // The origin is clamped to the content size and the length to what remains after it: for 10
  // bytes, <8.5> cuts bytes 8 and 9 and <20.5> an empty piece, replying "<8>" and "<20>".
  int64_t origin = std::min(item.start, n);
  int64_t len = std::min(item.len, n - origin);
  return {content.substr(static_cast<size_t>(origin), static_cast<size_t>(len)),
          "<" + std::to_string(item.start) + ">"};
}

}  // namespace imapgrammar
