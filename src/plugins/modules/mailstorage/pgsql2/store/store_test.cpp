#include "plugins/modules/mailstorage/pgsql2/store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <thread>

#include "plugins/modules/mailstorage/pgsql2/boxes/test_inbox.h"

namespace plugins::modules::mailstorage::pgsql2::store {
namespace {

using testenv::kDomain;
using testenv::kRoot;
using V = std::vector<std::string>;

class Store : public testenv::PgInbox {
 public:
  void SetUp() override {
    PgInbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) Add("Subject: s\r\n\r\nx\r\n", i == 0 ? V{"\\Seen"} : V{});
  }
  // Every reply "num uid text" of the STORE, closing the iterator.
  V Run(const std::string& set, const std::string& op, const std::string& flags, bool uid,
        bool silent = false) {
    auto it = inbox->GetStoreIter(c, {set, true}, op, flags, uid, silent);
    EXPECT_FALSE(it.err) << it.err.Text();
    V out;
    if (!it.value) return out;
    while (it.value->Next(c)) {
      auto v = it.value->Val(c);
      EXPECT_TRUE(v) << v.error().Text();
      if (v) out.push_back(fmt::format("{} {} {}", v->num, v->uid, v->text));
    }
    EXPECT_FALSE(it.value->Close(c));
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t Flags(const std::string& name) {
    return Count("select count(*) from \"" + prefix + "_flag\" where lower(name) = lower($1)",
                 {name});
  }
};

TEST_F(Store, RepliesListChangedFlagsSorted) {
  struct Case {
    const char* set;
    const char* op;
    const char* flags;
    bool uid, silent;
    V want;
  } cases[] = {
      {"1", "+", "\\Seen", false, false, {"1 1 "}},  // nothing changed: nothing to report
      {"1:2", "+", "\\Flagged $Zed \\Seen", false, false,
       {"1 1 FLAGS ($Zed \\Flagged \\Seen)", "2 2 FLAGS ($Zed \\Flagged \\Seen)"}},
      {"2", "-", "\\flagged", true, false, {"2 2 UID 2 FLAGS ($Zed \\Seen)"}},
      {"3", "", "\\Draft \\draft", false, true, {"3 3 "}},  // silent
      {"1", "", "", false, false, {"1 1 FLAGS ()"}},   // an empty list clears
      {"9", "+", "\\Seen", false, false, {}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(Run(tc.set, tc.op, tc.flags, tc.uid, tc.silent), tc.want) << tc.set << tc.op << tc.flags;
  // A keyword in other letters is the flag already known.
  EXPECT_EQ(Run("3", "+", "$zed", false), V{"3 3 FLAGS ($Zed \\Draft)"});
  EXPECT_EQ(Run("3", "", "$ZED \\Draft", false), V{"3 3 "});
  EXPECT_EQ(Flags("$zed"), 1);
}

TEST_F(Store, AMessageWithoutFlagRowGetsOneOnlyWhenItGainsFlags) {
  Sql("delete from \"" + prefix + "_message_flag\" where message_id in (2, 3)");
  EXPECT_EQ(Run("2:3", "-", "\\Seen", false), (V{"2 2 ", "3 3 "}));
  EXPECT_EQ(Run("1:3", "+", "\\Seen", true),
            (V{"1 1 ", "2 2 UID 2 FLAGS (\\Seen)", "3 3 UID 3 FLAGS (\\Seen)"}));
  EXPECT_EQ(Count("select count(*) from \"" + prefix + "_message_flag\""), 3);
}

TEST_F(Store, NewKeywordsLiveAndDieWithTheTransaction) {
  // Visible to others only at the commit; a failed commit creates none and changes nothing.
  auto it = inbox->GetStoreIter(c, {"1", true}, "+", "$New", false, false);
  ASSERT_TRUE(it.value);
  EXPECT_EQ(Flags("$New"), 0);
  Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = current_database() "
      "and state like 'idle in transaction%'");
  EXPECT_TRUE(it.value->Close(c));
  EXPECT_EQ(Flags("$New"), 0);
  EXPECT_EQ(Run("1", "+", "\\Seen", false), V{"1 1 "});

  // Two sessions adding one new keyword at once both succeed.
  auto a = inbox->GetStoreIter(c, {"1", true}, "+", "$Both", false, false);
  ASSERT_TRUE(a.value);
  std::optional<osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>>> b;
  std::thread t([&] {
    ctx::Context c2;
    b = inbox->GetStoreIter(c2, {"2", true}, "+", "$BOTH", false, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(a.value->Close(c));
  t.join();
  ASSERT_TRUE(b && b->value) << (b ? b->err.Text() : "");
  EXPECT_FALSE(b->err);
  EXPECT_FALSE(b->value->Close(c));
  EXPECT_EQ(Flags("$both"), 1);
  EXPECT_EQ(Run("1:2", "-", "$Both", false), (V{"1 1 FLAGS (\\Seen)", "2 2 FLAGS ()"}));
}

TEST_F(Store, ConcurrentChangesOfOneMessageBothHold) {
  // The second STORE waits for the first one's row and then builds on what it wrote.
  auto a = inbox->GetStoreIter(c, {"2", true}, "+", "\\Flagged", false, false);
  ASSERT_TRUE(a.value);
  std::optional<osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>>> b;
  std::thread t([&] {
    ctx::Context c2;
    b = inbox->GetStoreIter(c2, {"2", true}, "+", "\\Answered", false, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(a.value->Close(c));
  t.join();
  ASSERT_TRUE(b && b->value) << (b ? b->err.Text() : "");
  ASSERT_TRUE(b->value->Next(c));
  auto v = b->value->Val(c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text, "FLAGS (\\Answered \\Flagged)");
  EXPECT_FALSE(b->value->Close(c));
  EXPECT_EQ(Run("2", "+", "", false), V{"2 2 "});
  EXPECT_EQ(Run("2", "-", "\\Answered \\Flagged", false), V{"2 2 FLAGS ()"});
}

TEST_F(Store, AnotherTransactionOnTheSameRowsNeverFailsTheStore) {
  // Another session holds one message's flag row while this STORE runs over the folder, then
  // takes a second row. Taken in message order, the STORE, which locks its rows in message
  // order too, holds nothing that the other waits for, even where the rows lie on disk in
  // another order. Taken against that order, the two meet in a deadlock; the server ends
  // the STORE's transaction (the other waits longer before it looks), and the STORE runs
  // again.
  const std::string p = prefix;
  // A folder large enough to be read whole rather than by message, whose first message's
  // flag row was rewritten, so that its live version lies after others.
  Sql("insert into \"" + p + "_message\"(folder_id, date, size) select id, 0, 0 from \"" + p +
      "_folder\", generate_series(1, 300) where name = 'INBOX'");
  Sql("insert into \"" + p + "_message_flag\"(message_id) select id from \"" + p +
      "_message\" where id > 3");
  for (int i = 0; i < 3; ++i)
    Sql("update \"" + p + "_message_flag\" set flags = flags where message_id = 1");
  Sql("analyze");
  auto before1 = Column("select message_id::text from \"" + p + "_message_flag\" order by ctid");
  ASSERT_GT(before1.size(), 2u);
  const int64_t ahead = std::stoll(before1[0] == "1" ? before1[1] : before1[0]);

  struct Case {
    int64_t first, second;
    const char* othersDeadlockTimeout;  // the side with the shorter one is ended
  } cases[] = {{1, ahead, "100ms"}, {3, 2, "10min"}};
  int round = 0;
  for (const auto& tc : cases) {
    const std::string keyword = fmt::format("$Other{}", ++round);
    auto other = Connect();
    ASSERT_TRUE(other);
    ASSERT_TRUE(
        other->Exec(c, fmt::format("set deadlock_timeout = '{}'", tc.othersDeadlockTimeout)));
    ASSERT_TRUE(other->Exec(c, "insert into \"" + p + "_flag\"(name) values ($1)", {keyword}));
    const std::string mark = "update \"" + p +
                             "_message_flag\" set flags = sort_asc(flags | "
                             "array[(select id from \"" +
                             p +
                             "_flag\" where name = $2)]) "
                             "where message_id = $1";
    ASSERT_TRUE(other->Exec(c, "begin"));
    ASSERT_TRUE(other->Exec(c, mark, {tc.first, keyword}));
    std::atomic<bool> done = false;
    V got;
    std::thread store([&] {
      // By sequence numbers, as a client names a whole folder.
      auto it = inbox->GetStoreIter(c, {"1:*", false}, "+", "\\Flagged", false, true);
      EXPECT_FALSE(it.err) << it.err.Text();
      while (it.value && it.value->Next(c)) got.emplace_back();
      if (it.value) {
        EXPECT_FALSE(it.value->Close(c));
      }
      done = true;
    });
    AwaitDoneOrBlocked(done);
    auto second = other->Exec(c, mark, {tc.second, keyword});
    EXPECT_TRUE(second) << second.error().Text();
    EXPECT_TRUE(other->Exec(c, "commit"));
    store.join();
    EXPECT_EQ(got.size(), 303u) << tc.first;
    // Both changes hold on both rows.
    EXPECT_EQ(Count("select count(*) from \"" + p +
                        "_message_flag\" mf where mf.flags @> "
                        "array(select id from \"" +
                        p + "_flag\" where name in ('\\Flagged', $1))",
                    {keyword}),
              2)
        << tc.first;
    Sql("update \"" + p + "_message_flag\" set flags = '{}'");
  }
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::store
