/*
 * Tests the console operations against a real queue database from QueueEnv, with entries written
 * straight into the table by Row. They check the status counts, that retrying steps back only
 * entries already tried, that clearing removes rows together with their spool files and passes
 * over a missing file or an unknown id, that search and paging keep receive order, and that the
 * bulk search loops reach every match across page boundaries.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/console.h"

#include "plugins/modules/smtpqueue/sqlitefiles/test_env.h"

namespace plugins::modules::smtpqueue::sqlitefiles {
namespace {

class SqliteQueueConsole : public QueueEnv {
 protected:
  void SetUp() override {
    QueueEnv::SetUp();
    // The tests write rows directly, so the store must have created the tables first.
    OpenStore();  // makes the database
  }
  std::vector<std::string> Ids(const std::vector<osteltypes::QueueItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.QId);
    return out;
  }
};

TEST_F(SqliteQueueConsole, CountsRetryAndClear) {
  Row("new1", 0, 10, "a@x", "b@y");
  Row("wait3", 3, 20, "a@x", "b@y");
  Row("wait1", 1, 30, "a@x", "b@y");
  auto [n, err] = queueStatus(env.c);
  ASSERT_FALSE(err);
  EXPECT_EQ(n.all, 3);
  EXPECT_EQ(n.fresh, 1);
  EXPECT_EQ(n.waiting, 2);

  // new1 was never tried, so retryItem leaves it untouched, last_try_time included.
  ASSERT_FALSE(retryItem(env.c, "new1"));
  ASSERT_FALSE(retryItem(env.c, "wait3"));
  EXPECT_EQ(Int("select retry_count from queue where id = 'new1'"), 0);
  EXPECT_EQ(Int("select last_try_time from queue where id = 'new1'"), 100);
  EXPECT_EQ(Int("select retry_count from queue where id = 'wait3'"), 2);
  EXPECT_EQ(Int("select last_try_time from queue where id = 'wait3'"), 0);
  ASSERT_FALSE(retryAll(env.c));
  // After the two single retries new1 is at 0, wait3 at 2 and wait1 at 1; retryAll lowers the last
  // two to 1 and 0, so the sum is 1.
  EXPECT_EQ(Int("select sum(retry_count) from queue"), 1);

  Exec("update queue set retry_count = 2 where id = 'wait1'");
  // With new1 at 0, wait3 at 1 and wait1 at 2, the waiting ones are wait3 and wait1, which leaves
  // new1 alone.
  ASSERT_FALSE(clearQueue(env.c, false));  // the waiting ones, with their files
  EXPECT_EQ(Int("select count(*) from queue"), 1);
  EXPECT_EQ(SpoolFiles(), RowFiles());
  ASSERT_FALSE(clearQueue(env.c, true));
  EXPECT_EQ(*itemsCount(env.c), 0u);
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(SqliteQueueConsole, ClearItemPassesOverAMissingFile) {
  Row("gone", 0, 10, "a@x", "b@y", /*make_file=*/false);
  Row("kept", 0, 20, "a@x", "b@y");
  ASSERT_FALSE(clearItem(env.c, "gone"));
  // An unknown id clears nothing and is not an error.
  ASSERT_FALSE(clearItem(env.c, "nope"));
  EXPECT_EQ(*itemsCount(env.c), 1u);
  EXPECT_EQ(SpoolFiles().size(), 1u);
}

TEST_F(SqliteQueueConsole, SearchPagesInReceiveOrder) {
  Row("e1", 0, 30, "Alice@x.test", "billing@y.test");
  Row("e2", 0, 10, "bob@x.test", "ALICE.billing@y.test");
  Row("e3", 0, 20, "billing@x.test", "alice@y.test");  // billing before alice only
  Row("e4", 0, 40, "carol@x.test", "dave@y.test");
  EXPECT_EQ(common::SearchPattern("  Alice \t billing  "), "%Alice%billing%");
  // e1 has Alice only in the sender and billing only in the recipient, and e3 has the words in the
  // wrong order, so e2 is the one match.
  EXPECT_EQ(*searchItemsCount(env.c, "  Alice   billing "), 1u);  // e2 only: one column
  EXPECT_EQ(Ids(*getSearchItemsChunk(env.c, "alice", 0, 50)),
            (std::vector<std::string>{"e2", "e3", "e1"}));
  // An empty search matches every entry; offset 1 and limit 2 skip e2 and give the next two.
  EXPECT_EQ(Ids(*getSearchItemsChunk(env.c, "", 1, 2)), (std::vector<std::string>{"e3", "e1"}));
  EXPECT_EQ(Ids(*getItemsChunk(env.c, 0, 50)), (std::vector<std::string>{"e2", "e3", "e1", "e4"}));
  EXPECT_TRUE(getItemsChunk(env.c, 50, 50)->empty());
}

TEST_F(SqliteQueueConsole, BulkLoopsCoverEveryMatch) {
  {
    auto db = Raw();
    auto tx = sqlite::Tx::Begin(*db);
    for (int i = 0; i < 130; ++i) {
      bool match = i < 120;
      ASSERT_FALSE(
          db->Exec("insert into queue(id, retry_count, message_id, helo, ip, tls, "
                   "recv_time, sender_email, rcpt_email, file_name) values('q" +
                   std::to_string(i) + "', 2, 'm', 'h', 'i', 0, " + std::to_string(i) + ", '" +
                   (match ? "x@match.test" : "x@other.test") + "', 'r', 'f')"));
    }
    ASSERT_FALSE(tx->Commit());
  }
  uint64_t c = *searchItemsCount(env.c, "match");
  ASSERT_EQ(c, 120u);
  // Each of the 120 matches goes from retry 2 to 1 exactly once; the 10 others stay at 2.
  retryAllSearchItems(env.c, "match", c);  // pages 1..3, each entry once
  EXPECT_EQ(Int("select count(*) from queue where retry_count = 1"), 120);
  EXPECT_EQ(Int("select count(*) from queue where retry_count = 2"), 10);
  // Page 3 holds the last 20 matches, which go from 1 to 0.
  ASSERT_FALSE(retryPageSearchItems(env.c, "match", 3));  // the last 20
  EXPECT_EQ(Int("select count(*) from queue where retry_count = 0"), 20);
  // Clearing page 2 removes 50 matches, leaving 70.
  ASSERT_FALSE(clearPageSearchItems(env.c, "match", 2));
  EXPECT_EQ(*searchItemsCount(env.c, "match"), 70u);
  clearAllSearchItems(env.c, "match", 70);
  EXPECT_EQ(*searchItemsCount(env.c, "match"), 0u);
  EXPECT_EQ(*itemsCount(env.c), 10u);
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::sqlitefiles
