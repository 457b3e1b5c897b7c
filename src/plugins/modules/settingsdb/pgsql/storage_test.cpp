// The heartbeat, the reconnect rule against a server that stops and starts again, and the
// end of a pass.
#include <gtest/gtest.h>

#include "plugins/modules/settingsdb/pgsql/test_util.h"

namespace plugins::modules::settingsdb::pgsql {
namespace {

using namespace std::chrono_literals;

TEST_F(PgPluginTest, HeartbeatIsWrittenAtOpenAndRenewed) {
  FakeClocks clocks;
  Timing t = clocks.Make();
  t.heartbeat_period = 50ms;
  auto p = OpenPlugin(t);
  const std::string key = "node|lastSeen|node-1";
  // Written as an integer (a one-element integer list) right after Open.
  ASSERT_TRUE(Eventually([&] { return *p->GetInt(c_, key) == 1'700'000'000; }));
  EXPECT_EQ(Query("select int_value from settings where name = $1", {key}), "{1700000000}");
  clocks.unix_now = 1'700'000'180;
  EXPECT_TRUE(Eventually([&] { return *p->GetInt(c_, key) == 1'700'000'180; }));
  // The task ends with the pass context; Close waits for it.
  cancel_();
  EXPECT_FALSE(p->Close(c_));
  clocks.unix_now = 1'700'000'360;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Query("select int_value[1] from settings where name = $1", {key}), "1700000180");
}

TEST_F(PgPluginTest, HeartbeatOnItsDefaultScheduleWritesOnceAtOpen) {
  auto p = OpenPlugin();
  ASSERT_TRUE(Eventually([&] { return *p->GetInt(c_, "node|lastSeen|node-1") > 0; }));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(std::abs(*p->GetInt(c_, "node|lastSeen|node-1") - now), 60);
}

TEST_F(PgPluginTest, UnusableNodeIdWritesNoHeartbeat) {
  journal::ScopedCapture capture;
  for (const char* id : {"", "..", "a|b", "a/b", "a\nb"}) {
    auto [c, cancel] = ctx::WithCancel(PassContext(id));
    auto p = NewWithTiming(DefaultTiming());
    p->Init(c);
    ASSERT_FALSE(p->Open(c, OpenParamsOf(db_->params())));
    EXPECT_TRUE(Eventually([&] { return capture.sink().HasSubstr("invalid node id"); })) << id;
    capture.sink().Clear();
    cancel();
    EXPECT_FALSE(p->Close(c));
  }
  EXPECT_EQ(Query("select count(*) from settings where name like 'node|%'"), "0");
}

TEST_F(PgPluginTest, CloseEndsEveryTaskEvenWithALiveContext) {
  auto p = OpenPlugin();
  ASSERT_TRUE(p->TryLock(c_, 5));
  // The pass context is still live: Close stops the heartbeat and releases the lock.
  EXPECT_FALSE(p->Close(c_));
  auto q = OpenPlugin();
  EXPECT_TRUE(q->TryLock(c_, 5));
  q->Unlock(c_, 5);
  // Operations after Close reconnect to nothing.
  auto after = p->GetString(c_, "k");
  ASSERT_FALSE(after);
  EXPECT_TRUE(commerr::Is(after.error(), ErrNotOpen));
  EXPECT_FALSE(p->TryLock(c_, 6));
}

TEST_F(PgPluginTest, ManyCallersShareABoundedPool) {
  auto p = OpenPlugin();  // MaxConn 4
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          EXPECT_FALSE(p->SetInt(c_, "k" + std::to_string(t), i));
          EXPECT_EQ(*p->GetInt(c_, "k" + std::to_string(t)), i);
        }
      });
  }
  // At most MaxConn connections of the pool, plus the one that listens for changes and the
  // test's own.
  int64_t n =
      std::stoll(Query("select count(*) from pg_stat_activity where datname = $1", {db_->name()}));
  EXPECT_LE(n, 6);
}

// The server stops and starts again under a running plugin; a cluster of its own, so that
// tests running beside it keep their server.
class PgReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no initdb/pg_ctl";
    auto pc = ::pgsql::testing::PrivateCluster::Create("reconnect pw");
    ASSERT_TRUE(pc) << pc.error().Text();
    cluster_ = std::move(*pc);
  }
  void TearDown() override { cancel_(); }
  std::pair<ctx::Context, ctx::CancelFunc> pass_ = ctx::WithCancel(PassContext());
  ctx::Context c_ = pass_.first;
  ctx::CancelFunc cancel_ = pass_.second;
  std::unique_ptr<::pgsql::testing::PrivateCluster> cluster_;
};

TEST_F(PgReconnectTest, StoppedServerFailsThenWaitsThenRecovers) {
  journal::ScopedCapture capture;  // the failures below are logged
  FakeClocks clocks;
  auto p = NewWithTiming(clocks.Make());
  p->Init(c_);
  ASSERT_FALSE(p->Open(c_, OpenParamsOf(cluster_->params())));
  ASSERT_FALSE(p->SetString(c_, "k", "kept"));
  ASSERT_TRUE(Eventually([&] { return *p->GetInt(c_, "node|lastSeen|node-1") > 0; }));
  const std::string waiting = "previous reconnect attempt failed. waiting reconnect timeout";
  auto text = [](const commerr::Error& e) { return commerr::UnTrace(e).Text(); };

  ASSERT_FALSE(cluster_->Stop());
  // The first operation tries a reconnect and fails with the library's error.
  auto first = p->GetString(c_, "k");
  ASSERT_FALSE(first);
  EXPECT_NE(text(first.error()), waiting);
  EXPECT_TRUE(::pgsql::IsConnectionError(first.error())) << first.error().Text();
  EXPECT_TRUE(p->BadConnection());
  // Within the pause every operation fails at once with the waiting error.
  clocks.mono_ms += 4999;
  EXPECT_EQ(text(p->GetString(c_, "k").error()), waiting);
  EXPECT_EQ(text(p->SetInt(c_, "n", 1)), waiting);
  EXPECT_FALSE(p->StrListContains(c_, "k", "kept"));
  // After the pause the next operation tries again, and fails again.
  clocks.mono_ms += 2;
  auto again = p->GetBool(c_, "k");
  ASSERT_FALSE(again);
  EXPECT_NE(text(again.error()), waiting);
  EXPECT_EQ(text(p->GetString(c_, "k").error()), waiting);

  // The server comes back: after the pause the reconnect succeeds and operations work,
  // without a new Open.
  ASSERT_FALSE(cluster_->Start());
  clocks.mono_ms += 5001;
  auto back = p->GetString(c_, "k");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "kept");
  EXPECT_FALSE(p->SetInt(c_, "n", 2));
  EXPECT_EQ(*p->GetInt(c_, "n"), 2);

  // A restart between two operations is not even noticed: dead connections are replaced.
  ASSERT_FALSE(cluster_->Stop());
  ASSERT_FALSE(cluster_->Start());
  EXPECT_EQ(*p->GetInt(c_, "n"), 2);
  cancel_();
  EXPECT_FALSE(p->Close(c_));
}

}  // namespace
}  // namespace plugins::modules::settingsdb::pgsql
