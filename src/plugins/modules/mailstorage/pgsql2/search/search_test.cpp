/*
 * Tests SEARCH at two levels. The first test checks the exact condition text and bound values that
 * KeyCondition writes, using a fixed prefix and stubbed count, UIDNEXT and recent list. The second
 * runs whole searches through a test inbox of three messages and checks the sequence numbers they
 * return. It also checks that criteria which do not read give an error and no iterator, and that
 * nesting past the grammar's depth limit gives ErrSearchTooDeep.
 */
#include "plugins/modules/mailstorage/pgsql2/search/search.h"

#include <gmock/gmock.h>

#include "plugins/modules/mailstorage/pgsql2/boxes/test_inbox.h"

namespace plugins::modules::mailstorage::pgsql2::search {
namespace {

using testenv::kDomain;
using testenv::kRoot;

// The expected values are exact SQL text, so any change to fragment order, spacing or placeholder
// numbering in the builder shows up here.
TEST(SearchCondition, CriteriaToConditionAndBoundValues) {
  // A 40-character prefix; every expected fragment below is built from it.
  const std::string p(40, 'a');
  // The first and last second of 1 Feb 2024 in epoch seconds, as ON writes them (E is D + 86399).
  const std::string D = "1706745600", E = "1706831999";
  const std::string hdr = "exists(select 1 from \"" + p + "_message_header\" h where h.message_id = m.id and h.section = '{}'";
  const std::string body = "exists(select 1 from \"" + p + "_message_part_tsvector\" t where t.message_id = m.id and t.ts_field @@ plainto_tsquery('russian', ";
  const std::string flag = "exists(select 1 from \"" + p + "_message_flag\" mf join \"" + p + "_flag\" f on f.id = any(mf.flags) where mf.message_id = m.id and lower(f.name) = ";
  struct Case {
    const char* criteria;
    std::string cond;
    std::vector<std::string> params;
  } cases[] = {
      {"ALL", "((true))", {}},
      {"ALL SINCE 1-Feb-2024", "((true) and (m.date >= " + D + "))", {}},
      {"OR LARGER 1000 SMALLER 10", "(((m.size > 1000) or (m.size < 10)))", {}},
      {"NOT ON 1-Feb-2024", "(not (((m.date >= " + D + ") and (m.date <= " + E + "))))", {}},
      {"or seen flagged deleted",
       "(((" + flag + "$2)) or (" + flag + "$3))) and (" + flag + "$4)))",
       {"\\seen", "\\flagged", "\\deleted"}},
      {"NOT SEEN unkeyword Wo'rk", "(not ((" + flag + "$2))) and (not " + flag + "$3)))",
       {"\\seen", "work"}},
      {"NEW OLD", "((not " + flag + "$2)) and (" + flag + "$3)))", {"\\seen", "\\seen"}},
      // Client texts stay out of the statement, quotes and backslashes removed from them.
      {"SUBJECT \"x'  or \\\" 1=1 --%\"",
       "((" + hdr + " and lower(h.name) = $2 and h.ts_field @@ plainto_tsquery('russian', $3))))",
       {"subject", "x or \" 1=1 --%"}},
      {"HEADER X-My\\' \"a (b)\"",
       "((" + hdr + " and lower(h.name) = $2 and h.ts_field @@ plainto_tsquery('russian', $3))))",
       {"x-my", "a ( b )"}},
      {"TEXT word", "((" + hdr + " and h.ts_field @@ plainto_tsquery('russian', $2)) or " + body + "$2))))", {"word"}},
      {"BODY word", "((" + body + "$2))))", {"word"}},
      {"RECENT", "((m.id = any(coalesce(array[3,5]::bigint[], array[]::bigint[]))))", {}},
      {"2:* 50", "((((m.num >= 2) and (m.num <= 10))) and (false))", {}},
      {"UID 4,99", "(((m.id in (4))))", {}},
      {"() SEEN ()", "((" + flag + "$2)))", {"\\seen"}},
      {"(()) (NOT ())", "", {}},
  };
  ctx::Context c;
  // Count 10 and UIDNEXT 11 make "*" stand for 10 in both kinds of set, which is why "50" and UID
  // 99 drop out; the recent ids 3 and 5 feed RECENT.
  Sources src{p, [] { return commerr::Result<uint64_t>(10); },
              [] { return commerr::Result<uint64_t>(11); }, {3, 5}};
  for (const auto& tc : cases) {
    auto root = imapgrammar::ParseSearch(tc.criteria);
    ASSERT_TRUE(root) << tc.criteria;
    // Numbering starts at 2, as NewSearchIter does, so the first bound value is $2.
    auto cond = KeyCondition(c, *root, src, 2);
    ASSERT_TRUE(cond) << tc.criteria;
    EXPECT_EQ(cond->text, tc.cond) << tc.criteria;
    std::vector<std::string> got;
    for (const auto& v : cond->params) got.push_back(std::string(v.text()));
    EXPECT_EQ(got, tc.params) << tc.criteria;
  }
}

// Messages 1 and 2 of the fixture folder; their headers and bodies carry the words and dates that
// the cases below search for.
const char* const kMsgs[] = {
    "From: Alice <alice@x.test>\r\nSubject: =?utf-8?B?0JrQvtGI0LrQuCDRgdC/0Y/Rgg==?=\r\n"
    "Date: Thu, 1 Feb 2024 23:30:00 -0300\r\n\r\nhello world\r\n",
    "From: bob@x.test\r\nSubject: Meeting report\r\nDate: 1 \xd0\xa4\xd0\xb5\xd0\xb2 2024 10:00:00 +0300\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n\xd0\x9a\xd0\xbe\xd1\x88\xd0\xba\xd0\xb8 "
    "\xd1\x81\xd0\xbf\xd1\x8f\xd1\x82\r\n",
};

// A test inbox from PgInbox; Run turns one criteria string into the numbers it matches.
class Search : public testenv::PgInbox {
 public:
  // Collects the num field of every row, sorted because the statement promises no order; with uid
  // true that field holds the UID. A missing iterator gives an empty list, and the EXPECT above
  // has already flagged its error.
  std::vector<uint64_t> Run(const std::string& criteria, bool uid = false) {
    auto it = inbox->GetSearchIter(c, criteria, uid);
    EXPECT_FALSE(it.err) << criteria << ": " << it.err.Text();
    std::vector<uint64_t> out;
    if (!it.value) return out;
    while (it.value->Next(c)) {
      auto v = it.value->Val(c);
      EXPECT_TRUE(v) << criteria;
      if (v) out.push_back(v->num);
    }
    EXPECT_FALSE(it.value->Close(c));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Search, KeysOverAFixtureFolder) {
  // 1: 21:30 UTC on 1 February (00:30 on the 2nd at UTC+3), sent 02:30 UTC on the 2nd;
  // 2: a Date the server cannot read; 3: no Date, larger than 1000 bytes.
  Add(kMsgs[0], {"\\Seen"}, 1706823000);
  Add(kMsgs[1], {"\\Flagged", "$Work"}, 1706832000);
  Add("Subject: big\r\n\r\n" + std::string(1100, 'x') + "\r\n", {"\\Deleted"}, 1705276800);
  using V = std::vector<uint64_t>;
  struct Case {
    const char* criteria;
    V want;
  } cases[] = {
      {"ALL", {1, 2, 3}},
      {"seen", {1}},
      {"NEW", {2, 3}},
      {"old", {1}},
      {"OR SEEN FLAGGED UNDELETED", {1, 2}},
      {"or seen flagged deleted", {}},
      {"NOT SEEN FLAGGED", {2}},
      {"OR (SEEN FLAGGED) DELETED", {3}},
      {"KEYWORD $WORK", {2}},
      {"KEYWORD $none", {}},
      {"UNKEYWORD $none", {1, 2, 3}},
      {"NOT KEYWORD $none", {1, 2, 3}},
      {"SUBJECT \xd0\xba\xd0\xbe\xd1\x88\xd0\xba\xd0\xb0", {1}},  // an inflected form
      {"SUBJECT \xd0\xba\xd0\xbe\xd1\x88", {}},                   // a prefix
      {"SUBJECT \"report    meeting\"", {2}},
      {"SUBJECT \"report' or subject like '%\"", {}},
      {"SUBJECT \"%\"", {}},
      {"SUBJECT \"rep\\\"ort\"", {}},
      {"header FROM ALICE", {1}},
      {"BODY \xd0\xba\xd0\xbe\xd1\x88\xd0\xba\xd0\xb0\xd0\xbc\xd0\xb8", {2}},
      {"TEXT \xd0\xba\xd0\xbe\xd1\x88\xd0\xba\xd0\xb0\xd0\xbc\xd0\xb8", {1, 2}},
      {"TEXT meeting", {2}},
      {"LARGER 1000", {3}},
      {"SMALLER 1000", {1, 2}},
      {"ON 1-Feb-2024", {1}},
      {"BEFORE 01-feb-2024", {3}},
      {"SINCE 2-FEB-2024", {2}},
      {"SENTON 2-Feb-2024", {1}},
      {"SENTBEFORE 2-Feb-2024", {}},
      {"SENTSINCE 1-Jan-2000", {1}},
      {"NOT SENTSINCE 1-Jan-2000", {2, 3}},
      {"RECENT", {}},
      {"2:*", {2, 3}},
      {"1,3", {1, 3}},
      {"SEEN 50", {}},
      {"UID 2:*", {2, 3}},
      {"UID 99", {}},
      {"() SEEN", {1}},
      {"()", {}},
  };
  // Each case runs as its own search against the same three messages.
  for (const auto& tc : cases) EXPECT_EQ(Run(tc.criteria), tc.want) << tc.criteria;
  // In UID mode Run's numbers are UIDs; message 3, the only \Deleted one, is expected to yield 3.
  EXPECT_EQ(Run("DELETED", true), V{3});

  // 33 opening parentheses, used below to nest SEEN deeper than the grammar accepts.
  std::string deep(33, '(');
  // Each of these either fails to parse or names an unknown key, and must give an error with no
  // iterator.
  for (const char* bad : {"", ")", "OR SEEN", "FOO", "BEFORE 2024-02-01", "LARGER x", "(SEEN",
                          "SUBJECT \"open"}) {
    auto it = inbox->GetSearchIter(c, bad, false);
    EXPECT_TRUE(it.err) << bad;
    EXPECT_FALSE(it.value) << bad;
  }
  auto it = inbox->GetSearchIter(c, deep + "SEEN" + std::string(33, ')'), false);
  EXPECT_TRUE(commerr::Is(it.err, imapgrammar::ErrSearchTooDeep));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::search
