/*
 * Tests the PostgreSQL FETCH at two levels: the functions that build each item's column, join and
 * bound values, and the ones that format an item's reply from a column's value, are called
 * directly; the whole iterator is then run against a test inbox. The Fetch fixture drives an
 * iterator through Next, Val and Close in that order and collects "num text" lines. The iterator
 * tests check byte-exact replies, that \Seen is committed only when the rows end and only then
 * reported as FLAGS lines, that a concurrent expunge does not change rows already in the cursor's
 * snapshot, and that empty sets and bad item texts behave as the header promises.
 */
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "libs/helpers/bytes_reader_writer.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/test_inbox.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::fetch {
namespace {

using testenv::kDomain;
using testenv::kRoot;

// Takes the first item of the parsed chain; a parse failure fails the test but still returns a
// default item, so the remaining cases keep running.
imapgrammar::FetchItem Parse(const std::string& text) {
  auto chain = imapgrammar::ParseFetchItems(text);
  EXPECT_TRUE(chain) << text;
  return chain ? chain->front() : imapgrammar::FetchItem{};
}

// Placeholders start at 7 here, so the one bound name array of the HEADER.FIELDS.NOT case shows up
// as $7 in its column; the prefix is 40 characters long.
TEST(FetchItems, ColumnsJoinsAndBoundNames) {
  const std::string p = std::string(40, 'a');
  // Header sections are read by the statement itself, never by a function with a snapshot
  // of its own.
  auto fields = [&](const std::string& cond) {
    // cond is appended right after "h.section = ", so the top-level cases compare against an empty
    // smallint array. The NOT case also keeps a row only when its lowercased name is not in the
    // bound array; the coalesce turns a null comparison into false, so such a row is kept.
    return "(select array_agg(array[h.name, h.raw_value] order by h.id) from \"" + p +
           "_message_header\" as h where h.message_id = m.id and h.section = " + cond + ")::text";
  };
  struct Case {
    const char* item;
    std::string column, join;
  } cases[] = {
      {"UID", "m.id::text", ""},
      {"FLAGS",
       "coalesce((select array_remove(array(select fm.names ->> u.fid::text from unnest(mf.flags) "
       "with ordinality as u(fid, ord) order by u.ord), null) from \"" +
           p + "_message_flag\" as mf where mf.message_id = m.id), '{}')::text",
       "cross join (select jsonb_object_agg(id, name) as names from \"" + p + "_flag\") as fm"},
      {"ENVELOPE", "e.data", "join \"" + p + "_envelope\" as e on (m.id = e.message_id)"},
      {"BODYSTRUCTURE.PEEK", "bs_long.struct_ext",
       "join \"" + p + "_bodysrtucture\" as bs_long on (m.id = bs_long.message_id)"},
      {"BODY", "bs.struct", "join \"" + p + "_bodysrtucture\" as bs on (m.id = bs.message_id)"},
      {"BODY.PEEK[1.2]", "mp.data",
       "join \"" + p + "_message_payload\" as mp on (m.id = mp.message_id)"},
      {"RFC822.HEADER", fields("array[]::smallint[]"), ""},
      {"BODY[HEADER.FIELDS.NOT (A\",{x}\\ b)]",
       fields("array[]::smallint[] and coalesce(lower(h.name) = any($7::text[]), false) <> true"),
       ""},
      // A part may be an attached message: its sections are cut from the bytes.
      {"BODY[2.1.MIME]", "mp.data",
       "join \"" + p + "_message_payload\" as mp on (m.id = mp.message_id)"},
      {"BODY[1.HEADER.FIELDS.NOT (A\",{x}\\ b)]", "mp.data",
       "join \"" + p + "_message_payload\" as mp on (m.id = mp.message_id)"},
  };
  for (const auto& tc : cases) {
    // Sections under a part number read the whole payload (mp.data) and take no header join,
    // because their bytes are cut in code.
    QueryPart q = ItemQueryPart(Parse(tc.item), p, 7);
    EXPECT_EQ(q.column, tc.column) << tc.item;
    EXPECT_EQ(q.join, tc.join) << tc.item;
  }
  // The names reach the statement only as one escaped array.
  QueryPart q = ItemQueryPart(Parse("BODY[HEADER.FIELDS (A\",{x}\\ b)]"), p, 2);
  ASSERT_EQ(q.params.size(), 1u);
  EXPECT_EQ(q.params[0].text(), "{\"a\\\",{x}\\\\\",\"b\"}");
}

// The value passed in is the decimal text of epoch seconds, and the reply uses the process's zone.
// POSIX TZ signs are inverted, so EST5 is UTC-5: 00:30 on 1 March becomes 19:30 on 29 Feb 2024, a
// leap year. IST-5:30 adds 5:30, giving 06:00.
TEST(FetchItems, InternaldateInTheServersZoneWithEnglishMonths) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  const int64_t t = 1709253000;  // 2024-03-01 00:30:00 UTC
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "INTERNALDATE \"01-Mar-2024 00:30:00 +0000\""},
      {"EST5", "INTERNALDATE \"29-Feb-2024 19:30:00 -0500\""},
      {"IST-5:30", "INTERNALDATE \"01-Mar-2024 06:00:00 +0530\""},
  };
  ctx::Context c;
  for (const auto& tc : cases) {
    setenv("TZ", tc.tz, 1);
    tzset();
    EXPECT_EQ(ItemResult(c, Parse("INTERNALDATE"), std::to_string(t), false), tc.want);
  }
  // Unsets TZ when it was unset before, so later tests run in the zone they started with.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// rows is the text form of the {name, raw value} pairs. BODY[HEADER] is 41 bytes: "Subject:
// Hi\r\n" (13) plus "X-Empty:\r\n" (10) plus "Received: a\r\nb\r\n" (16, the bare LF widened to
// CRLF) plus the closing blank line (2). Its <9.4> partial starts after "Subject: " and yields
// "Hi\r\n".
TEST(FetchItems, HeaderBlocksAndPartials) {
  ctx::Context c;
  const std::string rows = "{{Subject,Hi},{X-Empty,\"\"},{Received,\"a\nb\"}}";
  struct Case {
    const char* item;
    std::string value;
    bool null;
    std::string want;
  } cases[] = {
      {"BODY[HEADER.FIELDS (subject)]", rows, false,
       "BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: Hi\r\n\r\n"},
      {"BODY[HEADER]", rows, false,
       "BODY[HEADER] {41}\r\nSubject: Hi\r\nX-Empty:\r\nReceived: a\r\nb\r\n\r\n"},
      {"BODY[HEADER.FIELDS (DATE)]", rows, false, "BODY[HEADER.FIELDS (DATE)] {2}\r\n\r\n"},
      {"BODY[HEADER]", "", true, "BODY[HEADER] {2}\r\n\r\n"},
      {"RFC822.HEADER", "", true, "RFC822.HEADER {0}\r\n"},
      // Sections with part numbers are cut from the message's bytes.
      {"BODY[1.MIME]<0.3>", "Subject: Hi\r\n\r\nx", false, "BODY[1.MIME]<0> {3}\r\nSub"},
      {"BODY[2.MIME]", "Subject: Hi\r\n\r\nx", false, "BODY[2.MIME] {0}\r\n"},
      {"BODY[HEADER]<9.4>", rows, false, "BODY[HEADER]<9> {4}\r\nHi\r\n"},
      {"BODY[]<0.10>", "12345", false, "BODY[]<0> {5}\r\n12345"},
      {"BODY[]<100.10>", std::string(50, 'x'), false, "BODY[]<100> {0}\r\n"},
      {"BODY[TEXT]", "A: b\n\nx\ny", false, "BODY[TEXT] {3}\r\nx\ny"},
      {"RFC822.TEXT", "A: b\r\n\r\nx", false, "RFC822.TEXT {1}\r\nx"},
      {"FLAGS", "", true, "FLAGS ()"},
      {"FLAGS", R"({"\\Seen",$x})", false, "FLAGS (\\Seen $x)"},
  };
  // A NULL header still gives a blank line for BODY[HEADER] ({2}) but nothing for RFC822.HEADER
  // ({0}). An offset past the end gives {0}, and a bare LF blank line still separates the header
  // from TEXT.
  for (const auto& tc : cases)
    EXPECT_EQ(ItemResult(c, Parse(tc.item), tc.value, tc.null), tc.want) << tc.item;
}

// A single-part message whose body lines end in a bare LF. kMulti nests a multipart/alternative
// inside multipart/mixed, so part 2.1 is "alt1".
const std::string kPlain =
    "Subject: Hi\r\nFrom: a@b.test\r\nX-Empty:\r\n\r\nline1\nline2\r\n";
const std::string kMulti =
    "Subject: M\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\nX-P: one\r\n\r\nfirst\nbody\r\n"
    "--XX\r\nContent-Type: multipart/alternative; boundary=YY\r\n\r\n"
    "--YY\r\nContent-Type: text/plain\r\n\r\nalt1\r\n--YY--\r\n"
    "--XX--\r\n";

// The set is read as UIDs unless uidSet is false; Close must report no error.
class Fetch : public testenv::PgInbox {
 public:
  // Every reply of the FETCH, "num text", closing the iterator.
  std::vector<std::string> Run(const std::string& set, const std::string& items, bool uid,
                               bool uidSet = true) {
    auto it = inbox->GetFetchIter(c, {set, uidSet}, items, uid);
    EXPECT_FALSE(it.err) << it.err.Text();
    std::vector<std::string> out;
    if (!it.value) return out;
    while (it.value->Next(c)) {
      auto v = it.value->Val(c);
      EXPECT_TRUE(v) << v.error().Text();
      if (v) out.push_back(std::to_string(v->num) + " " + v->text);
    }
    EXPECT_FALSE(it.value->Close(c));
    return out;
  }
};

// Message 1 carries $x and message 2 no flags, so their FLAGS differ. Traces: TEXT is
// "line1\nline2\r\n" (13 bytes), and <2.200> leaves 11. BODY[1] of a single-part message is that
// body with CRLF line ends (14 bytes), while BODY[1.TEXT] is raw (13). In kMulti, part 1 ends
// before the CRLF that opens the next boundary, giving "first\r\nbody" (11).
TEST_F(Fetch, RepliesAreByteExact) {
  Add(kPlain, {"$x"});
  Add(kMulti);
  auto size = std::to_string(kPlain.size());
  struct Case {
    const char* set;
    const char* items;
    bool uid;
    std::vector<std::string> want;
  } cases[] = {
      {"1:*", "(FLAGS)", true, {"1 UID 1 FLAGS ($x)", "2 UID 2 FLAGS ()"}},
      {"1",
       "(RFC822.SIZE UID BODY.PEEK[])",
       false,
       {"1 RFC822.SIZE " + size + " UID 1 BODY[] {" + size + "}\r\n" + kPlain}},
      {"1", "BODY.PEEK[TEXT]<2.200>", false, {"1 BODY[TEXT]<2> {11}\r\nne1\nline2\r\n"}},
      {"1",
       "(BODY.PEEK[1] BODY.PEEK[2] BODY.PEEK[1.TEXT] BODY.PEEK[1.MIME])",
       false,
       {"1 BODY[1] {14}\r\nline1\r\nline2\r\n BODY[2] {0}\r\n BODY[1.TEXT] {13}\r\n"
        "line1\nline2\r\n BODY[1.MIME] {41}\r\nSubject: Hi\r\nFrom: a@b.test\r\nX-Empty:\r\n\r\n"}},
      {"2",
       "(BODY.PEEK[1] BODY.PEEK[2.1] BODY.PEEK[1.MIME])",
       false,
       {"2 BODY[1] {11}\r\nfirst\r\nbody BODY[2.1] {4}\r\nalt1 BODY[1.MIME] {38}\r\n"
        "Content-Type: text/plain\r\nX-P: one\r\n\r\n"}},
      {"1",
       "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])",
       false,
       {"1 UID 1 BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: Hi\r\n\r\n"}},
      {"1",
       "BODY.PEEK[HEADER.FIELDS.NOT (subject \"x)]",
       false,
       {"1 BODY[HEADER.FIELDS.NOT (SUBJECT \"X)] {28}\r\nFrom: a@b.test\r\nX-Empty:\r\n\r\n"}},
      {"1", "INTERNALDATE", false, {}},
      {"7:9", "FLAGS", false, {}},
  };
  for (const auto& tc : cases) {
    auto got = Run(tc.set, tc.items, tc.uid);
    // INTERNALDATE depends on when the message was added, so only its start is compared.
    if (std::string(tc.items) == "INTERNALDATE") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(got[0], ::testing::StartsWith("1 INTERNALDATE \""));
      continue;
    }
    EXPECT_EQ(got, tc.want) << tc.items;
  }
  // ENVELOPE and BODYSTRUCTURE are the stored texts; asked twice the join is still one.
  auto env = Column("select data from \"" + prefix + "_envelope\" order by message_id");
  auto got = Run("2", "(ENVELOPE ENVELOPE BODYSTRUCTURE.PEEK BODY)", false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::StartsWith("2 ENVELOPE " + env[1] + " ENVELOPE " + env[1] +
                                            " BODYSTRUCTURE ("));
}

// The PEEK items and RFC822.HEADER mark nothing, which the following FLAGS run confirms.
// BODY[TEXT] marks message 1 and adds a separate FLAGS line; a second run finds it already seen
// and adds none.
TEST_F(Fetch, SeenIsSetInsideTheStatementAndShownOnce) {
  Add(kPlain);
  Add(kPlain, {"$x"});
  auto size = std::to_string(kPlain.size());
  EXPECT_EQ(Run("1", "BODY.PEEK[]", false), std::vector<std::string>{"1 BODY[] {" + size + "}\r\n" + kPlain});
  EXPECT_EQ(Run("1", "RFC822.HEADER", false).size(), 1u);
  EXPECT_EQ(Run("1:2", "FLAGS", false), (std::vector<std::string>{"1 FLAGS ()", "2 FLAGS ($x)"}));
  // The new FLAGS follow the rows, once committed; a FLAGS item asked for shows the flags
  // that were committed when its row was read.
  EXPECT_EQ(
      Run("1", "BODY[TEXT]", false),
      (std::vector<std::string>{"1 BODY[TEXT] {13}\r\nline1\nline2\r\n", "1 FLAGS (\\Seen)"}));
  EXPECT_EQ(Run("1", "BODY[TEXT]", false),
            std::vector<std::string>{"1 BODY[TEXT] {13}\r\nline1\nline2\r\n"});
  // With uid set, both the row and the trailing FLAGS line carry UID. The row's FLAGS ($x) show
  // the committed state from before the mark.
  EXPECT_EQ(Run("2", "(FLAGS RFC822.TEXT)", true),
            (std::vector<std::string>{"2 UID 2 FLAGS ($x) RFC822.TEXT {13}\r\nline1\nline2\r\n",
                                      "2 UID 2 FLAGS ($x \\Seen)"}));

  // After EXAMINE nothing changes.
  Add(kPlain);
  // In read-only mode BODY[HEADER] yields one line with no FLAGS line, and message 3 stays unseen
  // afterward.
  ASSERT_FALSE(inbox->SetReadOnly(c, true));
  EXPECT_EQ(Run("3", "(RFC822.SIZE BODY[HEADER])", false).size(), 1u);
  ASSERT_FALSE(inbox->SetReadOnly(c, false));
  EXPECT_EQ(Run("3", "FLAGS", false), std::vector<std::string>{"3 FLAGS ()"});
}

TEST_F(Fetch, SeenBecomesVisibleAtTheCommitAndAFailedCommitLeavesNone) {
  Add(kPlain);
  Add(kPlain);
  // Counts flag rows whose flag array holds the id of \Seen, read from another session, so
  // uncommitted marks are not counted.
  auto seenCount = [&] {
    return Count("select count(*) from \"" + prefix + "_message_flag\" mf join \"" + prefix +
                 "_flag\" f on f.id = any(mf.flags) where f.name = '\\Seen'");
  };
  // Committed as the rows end, and only then told.
  auto it = inbox->GetFetchIter(c, {"1", true}, "RFC822", false);
  ASSERT_TRUE(it.value);
  ASSERT_TRUE(it.value->Next(c));
  ASSERT_TRUE(it.value->Val(c));
  // The mark was made in the iterator's still-open transaction, so it is not yet visible.
  EXPECT_EQ(seenCount(), 0);
  // This Next reads past the last row, commits, and only then offers the FLAGS line.
  ASSERT_TRUE(it.value->Next(c));
  EXPECT_EQ(seenCount(), 1);
  auto flags = it.value->Val(c);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->text, "FLAGS (\\Seen)");
  EXPECT_FALSE(it.value->Next(c));
  EXPECT_FALSE(it.value->Close(c));

  // A failed commit: no FLAGS, and Close says why.
  it = inbox->GetFetchIter(c, {"2", true}, "RFC822", false);
  ASSERT_TRUE(it.value);
  ASSERT_TRUE(it.value->Next(c));
  ASSERT_TRUE(it.value->Val(c));
  // Between Next calls the iterator's session is idle in transaction, so terminating such sessions
  // makes the pending commit fail.
  Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
      "and state like 'idle in transaction%'");
  EXPECT_FALSE(it.value->Next(c));
  EXPECT_TRUE(it.value->Close(c));
  // Message 2's mark was lost with the transaction; only message 1's earlier mark remains.
  EXPECT_EQ(seenCount(), 1);
}

// Each case rebuilds three messages, starts the FETCH, then deletes the middle one from a second
// connection. All three rows must still come back whole, followed by three \Seen FLAGS lines when
// the items mark.
TEST_F(Fetch, AMessageExpungedDuringTheFetchIsReadFromTheFetchsSnapshot) {
  // Another session expunges message 2 after the FETCH began and before its rows are read:
  // every row the FETCH gives is read whole from one snapshot, and marking \Seen meets no
  // missing message.
  auto hdr = [](int i) { return fmt::format("{{15}}\r\nSubject: m{}\r\n\r\n", i); };
  struct Case {
    const char* items;
    std::function<std::string(int)> want;
    bool marks = false;  // the FLAGS of the three follow
  } cases[] = {
      {"(BODY.PEEK[HEADER.FIELDS (SUBJECT)] RFC822.HEADER)",
       [&](int i) {
         return fmt::format("{} BODY[HEADER.FIELDS (SUBJECT)] {} RFC822.HEADER {}", i, hdr(i),
                            hdr(i));
       }},
      {"BODY[HEADER.FIELDS (SUBJECT)]",
       [&](int i) { return fmt::format("{} BODY[HEADER.FIELDS (SUBJECT)] {}", i, hdr(i)); }, true},
      {"(FLAGS BODY[HEADER])",
       [&](int i) { return fmt::format("{} FLAGS () BODY[HEADER] {}", i, hdr(i)); }, true},
  };
  auto other = Connect();
  ASSERT_TRUE(other);
  for (const auto& tc : cases) {
    // Ids keep growing across cases, so the set is built from the ids actually read back, while
    // replies still number the messages 1 to 3.
    Sql("delete from \"" + prefix + "_message\"");
    for (int i = 1; i <= 3; ++i) Add(fmt::format("Subject: m{}\r\n\r\nx\r\n", i));
    auto uids = Column("select id::text from \"" + prefix + "_message\" order by id");
    ASSERT_EQ(uids.size(), 3u);
    auto it = inbox->GetFetchIter(c, {uids[0] + ":" + uids[2], true}, tc.items, false);
    ASSERT_TRUE(it.value) << it.err.Text();
    ASSERT_FALSE(it.err) << it.err.Text();
    std::atomic<bool> done = false;
    std::thread expunge([&] {
      auto r = other->Exec(c, "delete from \"" + prefix + "_message\" where id = $1", {uids[1]});
      EXPECT_TRUE(r) << r.error().Text();
      done = true;
    });
    // Waits until the other session's delete has either finished or is blocked, so the rows are
    // read only after it has acted.
    AwaitDoneOrBlocked(done);
    std::vector<std::string> got;
    while (it.value->Next(c)) {
      auto v = it.value->Val(c);
      ASSERT_TRUE(v) << v.error().Text();
      got.push_back(std::to_string(v->num) + " " + v->text);
    }
    EXPECT_FALSE(it.value->Close(c));
    expunge.join();
    std::vector<std::string> want = {tc.want(1), tc.want(2), tc.want(3)};
    if (tc.marks)
      for (int i = 1; i <= 3; ++i) want.push_back(fmt::format("{} FLAGS (\\Seen)", i));
    EXPECT_EQ(got, want) << tc.items;
    // Only two messages remain after Close and the join, so the delete did take effect.
    EXPECT_EQ(Count("select count(*) from \"" + prefix + "_message\""), 2);
  }
}

TEST_F(Fetch, NothingSelectedRunsNoStatementAndBadItemsGiveNoIterator) {
  // An empty folder: any set selects nothing, whatever the items.
  auto it = inbox->GetFetchIter(c, {"1:*", true}, "FLAGS", true);
  ASSERT_TRUE(it.value);
  EXPECT_FALSE(it.err);
  EXPECT_FALSE(it.value->Next(c));
  EXPECT_FALSE(it.value->Close(c));
  Add(kPlain);
  // Each text is malformed for the grammar, e.g. a list without parentheses, a macro inside a
  // list, or MIME without a part number; each must give an error and no iterator.
  for (const char* bad : {"BINARY[]", "FLAGS UID", "(ALL UID)", "FLAGS[X]", "BODY[MIME]",
                          "BODY[HEADER.FIELDS]", "BODY[HEADER (DATE)]", "BODY[FOO]"}) {
    auto b = inbox->GetFetchIter(c, {"1", true}, bad, false);
    EXPECT_FALSE(b.value) << bad;
    EXPECT_TRUE(b.err) << bad;
  }
  // Many messages stream through several batches in order.
  for (int i = 0; i < 40; ++i) Add(kPlain);
  // 41 messages, the first plus 40 added, are enough to need several batches; the last reply must
  // be message 41, in order.
  auto all = Run("1:*", "BODY.PEEK[]", true);
  ASSERT_EQ(all.size(), 41u);
  EXPECT_THAT(all[40], ::testing::StartsWith("41 UID 41 BODY[] {"));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::fetch
