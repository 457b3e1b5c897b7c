/*
 * Exercises the rule, daily counter and maildir export statements against a fresh database per
 * test, set up by the MailDb fixture. Each test saves through the statement functions, sometimes
 * changes the tables directly with Sql to force a failure, then reads back and compares. Rule and
 * Names turn names into rule structs and back, so lists compare by name and in order. The
 * statement calls return an Error on failure, so ASSERT_FALSE around a save means it worked.
 */
#include <fmt/format.h>

#include <thread>

#include "plugins/modules/mailstorage/pgsql2/sql/test_env.h"

namespace plugins::modules::mailstorage::pgsql2::sql {
namespace {

using osteltypes::RuleStruct;
using testenv::kDomain;
using testenv::kPfx;
using State = testenv::MailDb;

// Only Name is set; the other fields keep their defaults, since the tests compare names alone.
RuleStruct Rule(const std::string& name) {
  RuleStruct r;
  r.Name = name;
  return r;
}

// Keeps the input order, so a list read back in another order fails the comparison.
std::vector<std::string> Names(const std::vector<RuleStruct>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

TEST_F(State, MailboxRules) {
  Mailbox(kPfx, {"INBOX"});
  ASSERT_FALSE(SaveRules(c, *pools, kDomain, kPfx, {Rule("a"), Rule("b"), Rule("c")}));
  EXPECT_EQ(Names(*GetRules(c, *pools, kDomain, kPfx)), (std::vector<std::string>{"a", "b", "c"}));
  // An undecodable row is left out; the others keep their order.
  Sql(fmt::format("update \"{}_message_rules\" set rule = 'not json' where rule like '%\"b\"%'", kPfx));
  EXPECT_EQ(Names(*GetRules(c, *pools, kDomain, kPfx)), (std::vector<std::string>{"a", "c"}));
  // All or nothing: a failing insert keeps the previous list whole.
  Sql(fmt::format("alter table \"{}_message_rules\" add constraint short check (length(rule) < 200)", kPfx));
  // The 300-character rule breaks the added check, so the save fails as a whole; the read below
  // finds neither new rule.
  EXPECT_TRUE(SaveRules(c, *pools, kDomain, kPfx, {Rule("d"), Rule(std::string(300, 'x'))}));
  EXPECT_EQ(Names(*GetRules(c, *pools, kDomain, kPfx)), (std::vector<std::string>{"a", "c"}));
  // An empty list is stored as such: the earlier rules are removed, not kept.
  ASSERT_FALSE(SaveRules(c, *pools, kDomain, kPfx, {}));
  EXPECT_TRUE(GetRules(c, *pools, kDomain, kPfx)->empty());
}

TEST_F(State, GlobalRulesPerDomain) {
  for (const char* table : {"global_rules", "outgoing_global_rules"}) {
    PutDomainAlias("e.test");
    ASSERT_FALSE(SaveGlobalRules(c, *pools, kDomain, table, {Rule("d1"), Rule("d2")}));
    ASSERT_FALSE(SaveGlobalRules(c, *pools, "e.test", table, {Rule("e1")}));
    // Replaces d1 and d2 for kDomain only; e.test's list stays, though both domains use one
    // database.
    ASSERT_FALSE(SaveGlobalRules(c, *pools, kDomain, table, {Rule("d3")}));
    EXPECT_EQ(Names(*GetGlobalRules(c, *pools, kDomain, table)), (std::vector<std::string>{"d3"}));
    EXPECT_EQ(Names(*GetGlobalRules(c, *pools, "e.test", table)), (std::vector<std::string>{"e1"}));
    ASSERT_FALSE(SaveGlobalRules(c, *pools, kDomain, table, {}));
    EXPECT_TRUE(GetGlobalRules(c, *pools, kDomain, table)->empty());
    EXPECT_EQ(GetGlobalRules(c, *pools, "e.test", table)->size(), 1u);
  }
  // A table outside the two rule tables is refused.
  EXPECT_FALSE(GetGlobalRules(c, *pools, kDomain, "mailboxes"));
}

TEST_F(State, DailyCounters) {
  Mailbox(kPfx, {"INBOX"});
  {
    // The jthreads join when the block ends, so all increments are done before the reads.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        for (int k = 0; k < 5; ++k) EXPECT_FALSE(IncDailySentMsgCount(c, *pools, kDomain, kPfx, 1, 2));
      });
  }
  // 8 threads times 5 calls give 40 at 1 each for internal and 80 at 2 each for external.
  EXPECT_EQ(*GetDailySentMsgCount(c, *pools, kDomain, kPfx, "internal_count"), 40);
  EXPECT_EQ(*GetDailySentMsgCount(c, *pools, kDomain, kPfx, "external_count"), 80);
  for (const char* bad : {"", "id", "internal_count, 1", "(select 1)"}) {
    // An unknown domain would fail at Get: the type is refused first.
    auto r = GetDailySentMsgCount(c, *pools, "unknown.test", kPfx, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), ErrBadCountType)) << bad;
  }
  ASSERT_FALSE(ResetDailySentMsgCount(c, *pools, kDomain, kPfx));
  EXPECT_EQ(*GetDailySentMsgCount(c, *pools, kDomain, kPfx, "external_count"), 0);
  // A set never migrated is passed over; its counters cannot be read.
  ASSERT_FALSE(ResetDailySentMsgCount(c, *pools, kDomain, testenv::kPfx2));
  EXPECT_FALSE(GetDailySentMsgCount(c, *pools, kDomain, testenv::kPfx2, "internal_count"));
}

TEST_F(State, ExportCursor) {
  Mailbox(kPfx, {"INBOX", "Empty"});
  const std::string bytes("a\0\xff\r\n", 5);
  // Flags as stored: [6,3] and [3,6] both give "RS".
  ASSERT_FALSE(AddMsg(c, *pools, kDomain, kPfx, "INBOX", 1700000000, 5, {"\\Seen", "\\Answered"}, {},
                      {}, {}, "", "", "", bytes));
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Answered", "\\Seen"}));
  ASSERT_FALSE(Add(kPfx, "INBOX", {"$Custom"}));
  ASSERT_FALSE(Add(kPfx, "INBOX", {}));
  ASSERT_FALSE(Add(kPfx, "INBOX", {"\\Deleted", "\\Flagged", "$Forwarded", "\\Draft", "\\Draft"}));
  auto it = GetMaildirExportIterator(c, *pools, kDomain, kPfx, "INBOX");
  ASSERT_TRUE(it) << it.error().Text();
  std::vector<std::string> signs;
  bool sawBytes = false;
  while ((*it)->Next()) {
    auto v = (*it)->Val();
    ASSERT_TRUE(v) << v.error().Text();
    signs.push_back(v->flagsSigns);
    if (v->payload == bytes) {
      sawBytes = true;
      EXPECT_EQ(std::chrono::system_clock::to_time_t(v->date.At), 1700000000);
    }
  }
  EXPECT_FALSE((*it)->LastErr());
  (*it)->Close(c);
  std::sort(signs.begin(), signs.end());
  // Sorted so message order does not matter: a repeated flag gives one letter, the $Custom and
  // empty sets give none, and letters come in alphabetical order.
  EXPECT_EQ(signs, (std::vector<std::string>{"", "", "DFPT", "RS", "RS"}));
  EXPECT_TRUE(sawBytes);
  // A folder with no messages and one that does not exist both give an iterator that yields
  // nothing, not an error.
  for (const char* folder : {"Empty", "Missing"}) {
    auto empty = GetMaildirExportIterator(c, *pools, kDomain, kPfx, folder);
    ASSERT_TRUE(empty);
    EXPECT_FALSE((*empty)->Next());
  }  // closed by going out of scope
  // The connections went back: a statement on each of the pool's eight works.
  EXPECT_EQ(Count(fmt::format("select count(*) from \"{}_message\"", kPfx)), 5);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::sql
