#include "plugins/modules/mailstorage/pgsql2/store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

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

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::store
