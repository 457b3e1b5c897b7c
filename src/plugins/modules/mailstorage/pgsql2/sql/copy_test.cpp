/*
 * Exercises the copy, expunge, truncate, condition check and recovery helpers against the database
 * of testenv::MailDb, which builds mailboxes and messages and runs raw SQL. Copies are judged by
 * Dump, which renders every table row of a folder's messages without ids, so a copy must equal its
 * source text for text. The quota cases trace the KiB arithmetic of ImapCopyMessageSet, and the
 * grammar test lists accepted and refused conditions side by side.
 */
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using testenv::kDomain;
using testenv::kPfx;
using Copy = testenv::MailDb;

// Every row of the set's message tables except ids, one text per message in id order.
std::string Dump(testenv::MailDb& t, const std::string& prefix, const std::string& folder) {
  // Flags keep their array order (with ordinality) and headers their insertion order, so a copy
  // that reorders either differs.
  auto r = t.Sql(fmt::format(
      "select m.date, m.size, encode(p.data, 'hex'), "
      "(select string_agg(f.name, ' ' order by u.o) from unnest(mf.flags) with ordinality u(id, o) "
      " join \"{0}_flag\" f on f.id = u.id), "
      "(select string_agg(h.section::text || h.name || h.raw_value || h.ts_field::text, '|' order by h.id) "
      " from \"{0}_message_header\" h where h.message_id = m.id), "
      "(select string_agg(v.ts_field::text, '|') from \"{0}_message_part_tsvector\" v where v.message_id = m.id), "
      "(select e.data from \"{0}_envelope\" e where e.message_id = m.id), "
      "(select b.struct || b.struct_ext from \"{0}_bodysrtucture\" b where b.message_id = m.id) "
      "from \"{0}_message\" m join \"{0}_message_payload\" p on p.message_id = m.id "
      "left join \"{0}_message_flag\" mf on mf.message_id = m.id "
      "where m.folder_id = (select id from \"{0}_folder\" where name = $1) order by m.id",
      prefix), {folder});
  std::string out;
  for (int i = 0; i < r.Rows(); ++i) {
    // Every column ends in ";", so a whole flags column can be searched as ";...;".
    for (int col = 0; col < r.Cols(); ++col) out += std::string(r.Text(i, col)) + ";";
    out += "\n";
  }
  return out;
}

TEST_F(Copy, RowsAreReproducedAcrossTableSets) {
  Mailbox(kPfx, {"INBOX", "Sent", "__RECOVERY__"});
  // A shared table set "sh_fol" with folder "Team", whose flag table starts empty.
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, "sh_fol", "Team", false));
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Seen", "\\Deleted", "$Forwarded", "\\Flagged"}, "<a@x>"));
  ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1600000000, 5, {}, {"текст"},
                      {{}, {1}}, {{{"Subject", "s", "тема"}}, {{"X", "y", "z"}}}, "(e)", "(b)", "(bx)",
                      std::string("\0\xff\x01", 3)));
  // Into the shared set: its flag table lacks every name, which the copy creates.
  auto r = ImapCopyMessageSet(c, *pools, kDomain, kPfx, "sh_fol", "INBOX", "Team", 0, 10, 10,
                              "Trash", "(((m.num >= 1) and (m.num <= 2)))", true, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 0);
  const std::string src = Dump(*this, kPfx, "INBOX");
  EXPECT_EQ(Dump(*this, "sh_fol", "Team"), src);
  // The flag name is created once in the destination even though both messages may carry it.
  EXPECT_EQ(Count("select count(*) from sh_fol_flag where name = '$Forwarded'"), 1);
  // And back, by UID, into another folder of the mailbox; then into the recovery folder,
  // which drops exactly "\Deleted".
  ASSERT_EQ(*ImapCopyMessageSet(c, *pools, kDomain, "sh_fol", kPfx, "Team", "Sent", 0, 0, 0, "Trash",
                                "(m.id in (1, 2))", false, false),
            0);
  // Copying back by UID reproduces the source rows exactly.
  EXPECT_EQ(Dump(*this, kPfx, "Sent"), src);
  ASSERT_EQ(*ImapCopyMessageSet(c, *pools, kDomain, kPfx, kPfx, "INBOX", "__RECOVERY__", 0, 0, 0,
                                "Trash", "(m.num = 1)", false, true),
            0);
  auto rec = Dump(*this, kPfx, "__RECOVERY__");
  // The recovery copy keeps the other flags in their order, dropping only "\Deleted".
  EXPECT_NE(rec.find(";\\Seen $Forwarded \\Flagged;"), std::string::npos) << rec;

  // A missing destination copies nothing; a set matching nothing never looks for it.
  EXPECT_FALSE(ImapCopyMessageSet(c, *pools, kDomain, kPfx, kPfx, "INBOX", "Nowhere", 0, 0, 0,
                                  "Trash", "(m.num in (1, 2))", false, false));
  // No message has a number above 7, so the missing folder is never looked up.
  EXPECT_EQ(*ImapCopyMessageSet(c, *pools, kDomain, kPfx, kPfx, "INBOX", "Nowhere", 0, 0, 0,
                                "Trash", "(m.num > 7)", false, false),
            0);
  EXPECT_EQ(*ImapCopyMessageSet(c, *pools, kDomain, kPfx, kPfx, "INBOX", "Nowhere", 0, 0, 0,
                                "Trash", "()", false, false),
            0);
  // Two in INBOX, two in Sent, one in __RECOVERY__: the failed and empty copies added nothing.
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message\"", kPfx)), 5);
}

TEST_F(Copy, QuotaStopsTheWholeSet) {
  Mailbox(kPfx, {"INBOX", "Folder", "Trash"});
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, "sh_fol", "Team", false));
  // Each message counts 400 KiB (409600 / 1024).
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Add(kPfx, "INBOX", {}, "", 409600));
  ASSERT_FALSE(AddFolder(c, *pools, kDomain, kPfx, "Small", false));
  // Each of these counts 0 KiB.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(Add(kPfx, "Small", {}, "", 900));
  struct Case {
    std::string src, dstPrefix, dst;
    int64_t usage, quota, trash;
    bool shared;
    int want;
    int64_t copied;
  } cases[] = {
      {"INBOX", kPfx, "Folder", 9500, 10240, 112640, false, 1, 0},
      {"INBOX", kPfx, "Trash", 9500, 10240, 112640, false, 0, 3},
      {"INBOX", kPfx, "Folder", 9500, 0, 0, false, 0, 3},
      {"INBOX", "sh_fol", "Team", 9500, 10240, 10240, true, 0, 3},
      {"Small", kPfx, "Folder", 10240, 10240, 10240, false, 0, 20},  // 900 bytes count 0 KiB
  };
  // Counts are taken before each case because earlier cases already added to the same folders.
  for (const Case& k : cases) {
    auto before = *GetMsgCount(c, *pools, kDomain, k.dstPrefix, k.dst);
    auto r = ImapCopyMessageSet(c, *pools, kDomain, kPfx, k.dstPrefix, k.src, k.dst, k.usage,
                                k.quota, k.trash, "Trash", "(m.num >= 1)", k.shared, false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, k.want) << k.dst << " " << k.quota;
    EXPECT_EQ(int64_t(*GetMsgCount(c, *pools, kDomain, k.dstPrefix, k.dst) - before), k.copied)
        << k.dst << " " << k.quota;
  }
}

// Anything outside the parsed grammar of columns, operators and plain numbers is refused with
// ErrBadCondition.
TEST(CondList, OnlyTheGrammarOfParsedNumbers) {
  for (const char* ok : {"(m.num in (2, 10))", "((m.num in (2, 10)) or ((m.num >= 4) and (m.num <= 6)))",
                         "(((m.id >= 1) and (m.id <= 100)))", "m.id=5", "(5 < m.num)",
                         "(m.num <> 3) and (m.id != 4)", "m.id in (18446744073709551615)"}) {
    EXPECT_FALSE(CheckCondList(ok)) << ok;
  }
  for (const char* bad : {"", "()", "m.num", "(m.num in ())", "m.num = '1'", "m.num = 1; drop table x",
                          "m.num = 1 -- x", "m.num = 1 /* x */", "m.size > 1", "m.date = 1",
                          "m.num = abs(1)", "m.num = 1 or true", "m.num in (select 1)",
                          "m.num = 1e5", "m.num = -1", "m.num = 0x10", "m.numx = 1", "(m.num = 1",
                          "m.num = 1)", "m.num = 123456789012345678901", "not m.num = 1",
                          "m.id = 1 andm.id = 2", "m.num = 1::bigint", "m.num = $1"}) {
    EXPECT_TRUE(commerr::Is(CheckCondList(bad), ErrBadCondition)) << bad;
  }
  // 100 nested groups pass kMaxDepth (64) and are refused.
  EXPECT_TRUE(CheckCondList(std::string(100, '(') + "m.num = 1" + std::string(100, ')')));
}

TEST_F(Copy, BadConditionIsRefusedBeforeAnySql) {
  // An unknown domain would fail at Get: the check comes first.
  auto r = ImapCopyMessageSet(c, *pools, "unknown.test", kPfx, kPfx, "INBOX", "Sent", 0, 0, 0, "",
                              "m.num = 1; delete from mailboxes", false, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrBadCondition));
}

// Expunge takes exactly the messages flagged "\Deleted" in any letter case, in this folder only.
TEST_F(Copy, ExpungeAndTruncate) {
  Mailbox(kPfx, {"INBOX", "Other"});
  for (int i = 1; i <= 6; ++i)
    ASSERT_FALSE(Add(kPfx, "INBOX", i == 1 || i == 5 ? std::vector<std::string>{"\\Deleted"}
                                    : i == 6         ? std::vector<std::string>{"\\Seen", "\\deleted"}
                                                     : std::vector<std::string>{"\\Seen"}));
  ASSERT_FALSE(Add(kPfx, "Other", {"\\Deleted"}));
  auto gone = ExpungeFolder(c, *pools, kDomain, kPfx, "INBOX");
  ASSERT_TRUE(gone) << gone.error().Text();
  std::vector<std::pair<uint64_t, uint64_t>> nums;
  for (const auto& g : *gone) nums.emplace_back(g.num, g.uid);
  EXPECT_EQ(nums, (std::vector<std::pair<uint64_t, uint64_t>>{{6, 6}, {5, 5}, {1, 1}}));
  auto left =
      Sql(fmt::format("select id from \"{}_message\" m where folder_id = "
                      "(select id from \"{}_folder\" where name = 'INBOX') order by id",
                      kPfx, kPfx));
  // Messages 2, 3 and 4 remain.
  ASSERT_EQ(left.Rows(), 3);
  EXPECT_EQ(*left.Int(0, 0), 2);
  EXPECT_EQ(*left.Int(2, 0), 4);
  // Three kept in INBOX plus the one in Other.
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_payload\"", kPfx)), 4);
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message_header\"", kPfx)), 4);
  // A second expunge finds nothing and returns an empty list.
  EXPECT_TRUE(ExpungeFolder(c, *pools, kDomain, kPfx, "INBOX")->empty());
  EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, "Other"), 1u);

  ASSERT_FALSE(TruncateFolder(c, *pools, kDomain, kPfx, "INBOX"));
  // A missing folder truncates nothing and still succeeds.
  ASSERT_FALSE(TruncateFolder(c, *pools, kDomain, kPfx, "Missing"));
  EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, "INBOX"), 0u);
  EXPECT_EQ(*GetMsgCount(c, *pools, kDomain, kPfx, "Other"), 1u);
  // The folder survives truncation: its UID validity is still read.
  EXPECT_TRUE(GetUidValidity(c, *pools, kDomain, kPfx, "INBOX"));
}

TEST_F(Copy, RecoveryCandidatesAndHideMark) {
  Mailbox(kPfx, {"INBOX", "Trash", "__RECOVERY__"});
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted"}, "<kept-elsewhere@x>"));  // 1
  ASSERT_FALSE(Add(kPfx, "Trash", {}, "<kept-elsewhere@x>"));             // 2
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted"}));                        // 3: no identity
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted"}, "<only@x>"));            // 4
  ASSERT_FALSE(Add(kPfx, "INBOX", {}, "<not-deleted@x>"));                // 5
  ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1, 1, {"\\Deleted"}, {}, {{}},
                      {{{"Message-Id", "<spelt@x>", "<spelt@x>"}}}, "", "", "", "x"));  // 6
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted"}, "<twice@x>"));           // 7
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted"}, "<twice@x>"));           // 8: same folder only
  // Answers a comma-separated list of message ids; the test expects 4, 6, 7 and 8 per the marks
  // beside each message.
  auto ids = RecoveryCandidates(c, *pools, kDomain, kPfx, "INBOX");
  ASSERT_TRUE(ids) << ids.error().Text();
  std::vector<std::string> got;
  // Splits on commas; an empty answer yields one empty piece.
  for (size_t at = 0; at <= ids->size();) {
    size_t comma = std::min(ids->find(',', at), ids->size());
    got.push_back(ids->substr(at, comma - at));
    at = comma + 1;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"4", "6", "7", "8"})) << *ids;
  // From the Trash, where its identity now stands alone, the first message is saved.
  ASSERT_TRUE(ExpungeFolder(c, *pools, kDomain, kPfx, "INBOX"));
  Sql(fmt::format("update \"{}_message_flag\" set flags = '{{2}}' where message_id = 2", kPfx));
  // After the expunge and the direct change to message 2's flag array, the Trash lists message 2
  // alone and INBOX lists nothing.
  EXPECT_EQ(*RecoveryCandidates(c, *pools, kDomain, kPfx, "Trash"), "2");
  EXPECT_EQ(*RecoveryCandidates(c, *pools, kDomain, kPfx, "INBOX"), "");

  auto conn = pools->Get(c, kDomain);
  ASSERT_FALSE(RegisterMbox(c, **conn, kDomain, "u@d.test", kPfx));
  EXPECT_FALSE(*RecoveryGetHide(c, *pools, kDomain, "u@d.test", "__RECOVERY__"));
  ASSERT_FALSE(RecoverySetHide(c, *pools, kDomain, "u@d.test", "__RECOVERY__", true));
  EXPECT_TRUE(*RecoveryGetHide(c, *pools, kDomain, "u@d.test", "__RECOVERY__"));
  // Setting the mark on a missing folder gives no error, yet reading it fails.
  EXPECT_FALSE(RecoverySetHide(c, *pools, kDomain, "u@d.test", "Missing", true));
  EXPECT_FALSE(RecoveryGetHide(c, *pools, kDomain, "u@d.test", "Missing"));
  EXPECT_FALSE(RecoveryGetHide(c, *pools, kDomain, "nobody@d.test", "__RECOVERY__"));
  // An unregistered user can neither read nor set the mark.
  EXPECT_TRUE(RecoverySetHide(c, *pools, kDomain, "nobody@d.test", "__RECOVERY__", true));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
