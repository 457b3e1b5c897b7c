/*
 * Table-driven tests of the imapgrammar readers. Show renders a FETCH chain into one compact
 * string and ShowKey does the same for a search tree, so each case states a whole reading in one
 * literal. Error cases are compared against the exported sentinels with commerr::Is. Search dates
 * are checked as Unix seconds, and Crlf is checked against MeasureCrlf on the same inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "libs/imapgrammar/body_texts.h"
#include "libs/imapgrammar/fetch_items.h"
#include "libs/imapgrammar/search_criteria.h"

namespace imapgrammar {
namespace {

// A compact picture of a chain: each item as kw[/flags], so one string shows the whole
// reading.
std::string Show(const std::vector<FetchItem>& chain) {
  std::string out;
  for (const auto& it : chain) {
    if (!out.empty()) out += ' ';
    out += it.kw;
    if (it.structure) out += "/S";
    if (it.set_seen) out += "/seen";
    if (!it.partnum.empty()) out += "/p" + PartNumbersText(it.partnum);
    if (!it.section_part.empty()) out += "/sp" + PartNumbersText(it.section_part);
    // The labels follow the order of FetchSection, kNone first, because the enum value indexes
    // this table.
    static const char* kSec[] = {"", "/HEADER", "/FIELDS", "/FIELDS.NOT", "/TEXT", "/MIME"};
    out += kSec[static_cast<int>(it.section)];
    for (const auto& h : it.headers) out += ":" + h;
    // Only a partial that was read is shown; start is -1 otherwise.
    if (it.start >= 0) out += "<" + std::to_string(it.start) + "." + std::to_string(it.len) + ">";
  }
  return out;
}

// Notable readings: an unknown word inside a list is skipped, BODY without brackets gives the
// structure and no \Seen, "<100>" is not a partial, an overflowing part number means the whole
// message, an overflowing length saturates, and "FLAGS[]" is accepted.
TEST(FetchItems, Readings) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"FLAGS", "FLAGS"},
      {"(FLAGS)", "FLAGS"},
      {"(FLAGS XYZ UID)", "FLAGS UID"},
      {"ALL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"(all)", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"FAST", "FLAGS INTERNALDATE RFC822.SIZE"},
      {"FULL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY/S"},
      {"(UID RFC822.SIZE)", "UID RFC822.SIZE"},
      {"BODY", "BODY/S"},
      {"BODY.PEEK", "BODY/S"},
      {"BODYSTRUCTURE", "BODYSTRUCTURE"},
      {"bodystructure.peek", "BODYSTRUCTURE"},
      {"BODY[]", "BODY/seen"},
      {"BODY.PEEK[]", "BODY"},
      {"BODY[1.2]", "BODY/seen/p1.2"},
      {"BODY[.]", "BODY/seen"},
      {"BODY[99999999999999999999]", "BODY/seen"},
      {"BODY[TEXT]<0.100>", "BODY/seen/TEXT<0.100>"},
      {"BODY[TEXT]<100>", "BODY/seen/TEXT"},
      {"BODY[]<10.99999999999999999999>", "BODY/seen<10.9223372036854775807>"},
      {"Body.Peek[header]", "BODY/HEADER"},
      {"BODY.PEEK[HEADER.FIELDS (date From)]", "BODY/FIELDS:DATE:FROM"},
      {"BODY[1.2.HEADER.FIELDS.NOT (X)]", "BODY/seen/sp1.2/FIELDS.NOT:X"},
      {"BODY[1.MIME]", "BODY/seen/sp1/MIME"},
      {"(FLAGS BODY[2.TEXT] FLAGS)", "FLAGS BODY/seen/sp2/TEXT FLAGS"},
      {"(RFC822.SIZE)", "RFC822.SIZE"},
      {"(UID RFC822.SIZE)", "UID RFC822.SIZE"},
      {"RFC822", "RFC822/seen"},
      {"RFC822.HEADER", "RFC822.HEADER"},
      {"RFC822.TEXT", "RFC822.TEXT/seen"},
      {"FLAGS[]", "FLAGS"},
  };
  // Each text must parse, and its Show picture must equal the wanted one exactly.
  for (const auto& tc : cases) {
    auto r = ParseFetchItems(tc.text);
    ASSERT_TRUE(r) << tc.text << ": " << r.error().Text();
    EXPECT_EQ(Show(*r), tc.want) << tc.text;
  }
}

// The failures covered: several items without parentheses, a macro beside other items, no item at
// all, a section or partial on a plain item, a field list without its blank or on the wrong
// section, and MIME without a part.
TEST(FetchItems, Errors) {
  struct Case {
    const char* text;
    const commerr::Error* want;
  } cases[] = {
      {"FLAGS UID", &ErrFetchUnknownKW},
      {"(FLAGS ALL)", &ErrFetchUnknownKW},
      {"(ALL UID)", &ErrFetchUnknownKW},
      {"", &ErrFetchUnknownKW},
      {"XYZ", &ErrFetchUnknownKW},
      {"RFC822.FOO", &ErrFetchUnknownKW},
      {"FLAGS[X]", &ErrFetchUnexpectedKWParam},
      {"FLAGS[1]", &ErrFetchUnexpectedKWParam},
      {"FLAGS[]<0.10>", &ErrFetchUnexpectedKWParam},
      {"BODY[HEADER.FIELDS(DATE)]", &ErrFetchUnknownBodyParam},
      {"BODY[FOO]", &ErrFetchUnknownBodyParam},
      {"BODY[HEADER.FIELDS]", &ErrFetchNoHeaders},
      {"BODY[HEADER (DATE)]", &ErrFetchUnexpectedHeaders},
      {"BODY[TEXT (A)]", &ErrFetchUnexpectedHeaders},
      {"BODY[MIME]", &ErrFetchMimeOnlyForPart},
  };
  for (const auto& tc : cases) {
    auto r = ParseFetchItems(tc.text);
    // The streamed message is built only when the assertion fails, that is when r holds a value,
    // so *r is valid there.
    ASSERT_FALSE(r) << tc.text << " read as " << Show(*r);
    EXPECT_TRUE(commerr::Is(r.error(), *tc.want)) << tc.text << ": " << r.error().Text();
  }
}

TEST(PartNumbers, Reading) {
  EXPECT_EQ(PartNumbers("1.2.3"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(PartNumbers(".1..2."), (std::vector<int64_t>{1, 2}));
  // One part number past int64 empties the whole list, not just its own piece.
  EXPECT_TRUE(PartNumbers("1.99999999999999999999").empty());
  EXPECT_EQ(PartNumbersText({1, 2}), "1.2");
}

// The tree as a prefix text: (and ...), (or ...), (not ...), set:<text>, WORD[args].
std::string ShowKey(const SearchKey& k) {
  // kAnd, kOr and kNot all fall to default, which prints the op and then each child in turn.
  switch (k.op) {
    case SearchKey::Op::kSeqSet:
      return "set:" + k.set;
    case SearchKey::Op::kKey: {
      std::string out = k.word;
      for (const auto& a : k.args) out += "[" + a + "]";
      return out;
    }
    default: {
      std::string out = k.op == SearchKey::Op::kAnd  ? "(and"
                        : k.op == SearchKey::Op::kOr ? "(or"
                                                     : "(not";
      for (const auto& kid : k.kids) out += " " + ShowKey(kid);
      return out + ")";
    }
  }
}

// Every reading sits in a top-level and; OR binds the next two keys and NOT the next one,
// parentheses make a nested and, quoted arguments come back with runs of blanks shrunk to one and
// parentheses set apart by blanks, and invalid UTF-8 becomes U+FFFD.
TEST(SearchCriteria, Readings) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"ALL", "(and ALL)"},
      {"or seen flagged deleted", "(and (or SEEN FLAGGED) DELETED)"},
      {"NOT SEEN FLAGGED", "(and (not SEEN) FLAGGED)"},
      {"OR (SEEN FLAGGED) DELETED", "(and (or (and SEEN FLAGGED) DELETED))"},
      {"() SEEN", "(and (and) SEEN)"},
      {"1:3,5 2:* 7", "(and set:1:3,5 set:2:* set:7)"},
      {"SUBJECT \"two   words\"", "(and SUBJECT[two words])"},
      {"SUBJECT \"a (b) c\"", "(and SUBJECT[a ( b ) c])"},
      {"(SUBJECT \"x)\" SEEN)", "(and (and SUBJECT[x )] SEEN))"},
      {"SUBJECT \\\"q", "(and SUBJECT[\\\"q])"},
      {"HEADER X-Mailer \"\"", "(and HEADER[X-Mailer][])"},
      {"UID 1:5 LARGER 100", "(and UID[1:5] LARGER[100])"},
      {"SUBJECT caf\xC3\xA9", "(and SUBJECT[caf\xC3\xA9])"},
      {"SUBJECT a\xFF", "(and SUBJECT[a\xEF\xBF\xBD])"},
  };
  for (const auto& tc : cases) {
    auto r = ParseSearch(tc.text);
    ASSERT_TRUE(r) << tc.text << ": " << r.error().Text();
    EXPECT_EQ(ShowKey(*r), tc.want) << tc.text;
  }
}

TEST(SearchCriteria, Errors) {
  std::string deep;
  // Forty nested NOTs, and below forty nested groups, are both expected past the nesting limit.
  for (int i = 0; i < 40; ++i) deep += "NOT ";
  deep += "SEEN";
  std::string deep_groups = std::string(40, '(') + "SEEN" + std::string(40, ')');
  struct Case {
    std::string text;
    const commerr::Error* want;
  } cases[] = {
      {"", &ErrSearchUnknownKW},
      {")", &ErrSearchUnknownKW},
      {"ALL FOO", &ErrSearchUnknownKW},
      {"SEEN (FOO)", &ErrSearchUnknownKW},
      {"OR SEEN", &ErrSearchInvalid},
      {"(OR SEEN) FLAGGED", &ErrSearchInvalid},
      {"(SEEN", &ErrSearchInvalid},
      {"SUBJECT", &ErrSearchInvalid},
      {"SUBJECT \"open", &ErrSearchInvalid},
      {"BEFORE 31-Feb-2024", &ErrSearchDate},
      {"BEFORE 2024-02-01", &ErrSearchDate},
      {"LARGER 1x", &ErrSearchNumber},
      {deep, &ErrSearchTooDeep},
      {deep_groups, &ErrSearchTooDeep},
  };
  for (const auto& tc : cases) {
    auto r = ParseSearch(tc.text);
    ASSERT_FALSE(r) << tc.text << " read as " << ShowKey(*r);
    EXPECT_TRUE(commerr::Is(r.error(), *tc.want)) << tc.text << ": " << r.error().Text();
  }
}

TEST(SearchCriteria, Dates) {
  // 1 February 1994 and 2024, leap day, month in any case, one-digit day.
  EXPECT_EQ(*ParseSearchDate("1-Feb-1994"), 760060800);
  EXPECT_EQ(*ParseSearchDate("01-feb-2024"), 1706745600);
  EXPECT_EQ(*ParseSearchDate("29-FEB-2024"), 1709164800);
  EXPECT_FALSE(ParseSearchDate("29-Feb-2023"));
  EXPECT_FALSE(ParseSearchDate("1-Fev-2024"));
  auto on = ParseSearch("ON 1-Feb-2024");
  ASSERT_TRUE(on);
  // ON keeps its date in the number of its key, the first child of the top-level and.
  EXPECT_EQ(on->kids[0].number, 1706745600);
}

// Line ends at the text's ends, runs of them, and a CR alone: the measure of a body agrees with
// the body it would be rebuilt into.
TEST(BodyTexts, CrlfAndItsMeasure) {
  struct Case {
    std::string_view in, want;
  };
  // The last case holds an inner NUL, so both of its views are given explicit lengths.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\n", "\r\n"},
      {"\r\n", "\r\n"},
      {"\r", "\r"},
      {"a\n", "a\r\n"},
      {"\na", "\r\na"},
      {"a\r\nb\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"\n\n\r\n\n", "\r\n\r\n\r\n\r\n"},
      {"a\r\rb\n\r", "a\r\rb\r\n\r"},
      {"\r\n\n", "\r\n\r\n"},
      {std::string_view("x\0\ny", 4), std::string_view("x\0\r\ny", 5)},
  };
  // Each input is checked twice: Crlf against the expected text, and MeasureCrlf's size and LF
  // count against that same text.
  for (const Case& k : cases) {
    EXPECT_EQ(Crlf(k.in), k.want) << testing::PrintToString(std::string(k.in));
    const CrlfMeasure m = MeasureCrlf(k.in);
    EXPECT_EQ(m.size, k.want.size()) << testing::PrintToString(std::string(k.in));
    EXPECT_EQ(m.lines, size_t(std::count(k.want.begin(), k.want.end(), '\n')))
        << testing::PrintToString(std::string(k.in));
  }
}

}  // namespace
}  // namespace imapgrammar
