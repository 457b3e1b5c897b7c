// Domain pools against real servers: the shared test server for the settings, the schema
// and the connection counts, a private cluster that is stopped and started for the outage.
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/pool/test_settings.h"

namespace plugins::modules::mailstorage::pgsql2::pool {
namespace {

using namespace std::chrono_literals;
using testing::kRoot;
using testing::Settings;

class DomainPools : public ::testing::Test, public Settings {
 protected:
  void SetUp() override {
    auto server = ::pgsql::testing::ServerFromEnv();
    if (!server) GTEST_SKIP() << "TEST_PG_* not set";
    auto db = ::pgsql::testing::TempDatabase::Create(*server);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    auto admin = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    ASSERT_TRUE(admin);
    admin_ = std::move(*admin);
  }
  int64_t Backends() {
    auto r = admin_->Exec(c, "select count(*) from pg_stat_activity where datname = $1 and pid <> pg_backend_pid()",
                          {db_->name()});
    return r ? *r->Int(0, 0) : -1;
  }
  // Waits for the count of the database's other connections to reach want.
  int64_t WaitBackends(int64_t want) {
    int64_t n = Backends();
    for (int i = 0; i < 300 && n != want; ++i) {
      std::this_thread::sleep_for(20ms);
      n = Backends();
    }
    return n;
  }
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
  std::unique_ptr<::pgsql::Conn> admin_;
};

TEST_F(DomainPools, FirstGetMigratesAndKeepsATenthOpen) {
  // The database's own default is overridden on every pool connection.
  ASSERT_TRUE(admin_->Exec(c, "alter database \"" + db_->name() + "\" set standard_conforming_strings = off"));
  Domain("d.test", db_->params(), 20);
  Pool reg(kRoot);
  auto p = reg.Get(c, "d.test");
  ASSERT_TRUE(p) << p.error().Text();
  auto v = admin_->Exec(c, "select max(version) from schema_migrations");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v->Int(0, 0), 37);
  {
    auto l = (*p)->Acquire(c);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l)->Exec(c, "show standard_conforming_strings")->Text(0, 0), "on");
  }
  // MaxConn 20 keeps 2 open; the same pool comes back.
  EXPECT_EQ(WaitBackends(2), 2);
  auto again = reg.Get(c, "d.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), p->get());
  EXPECT_EQ(reg.ConnectCount("d.test"), 1);

  // Forgetting one domain closes its connections; the next Get reads the settings again.
  reg.CloseDomain("d.test");
  EXPECT_EQ(WaitBackends(0), 0);
  EXPECT_TRUE((*p)->Closed());
  auto fresh = reg.Get(c, "d.test");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), p->get());
  EXPECT_EQ(WaitBackends(2), 2);
  reg.Close();
  EXPECT_EQ(WaitBackends(0), 0);
  EXPECT_TRUE(commerr::Is(reg.Get(c, "d.test").error(), ErrRegistryClosed));
}

TEST_F(DomainPools, FailedFirstConnectStoresNothing) {
  Pool reg(kRoot);
  // Unknown domain (no settings), MaxConn 0, and a port nobody listens on.
  EXPECT_FALSE(reg.Get(c, "none.test"));
  Domain("zero.test", db_->params(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(reg.Get(c, "zero.test"));
  ::pgsql::ConnParams wrong = db_->params();
  wrong.port = 1;
  Domain("d.test", wrong, 4);
  auto failed = reg.Get(c, "d.test");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(::pgsql::IsConnectionError(failed.error())) << failed.error().Text();
  EXPECT_EQ(reg.ConnectCount("d.test"), 0);
  EXPECT_EQ(WaitBackends(0), 0);
  // Repaired settings count from the next Get.
  Domain("d.test", db_->params(), 4);
  auto p = reg.Get(c, "d.test");
  ASSERT_TRUE(p) << p.error().Text();
}

TEST_F(DomainPools, CancelledContextLeavesThePoolAlone) {
  Domain("d.test", db_->params(), 4);
  Pool reg(kRoot);
  ASSERT_TRUE(reg.Get(c, "d.test"));
  auto [cc, cancel] = ctx::WithCancel(c);
  cancel();
  auto r = reg.Get(cc, "d.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ctx::ErrCanceled)) << r.error().Text();
  auto [dc, dcancel] = ctx::WithTimeout(c, std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(1ms);
  auto late = reg.Get(dc, "d.test");
  dcancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(commerr::Is(late.error(), ctx::ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_EQ(reg.ConnectCount("d.test"), 1);
  EXPECT_TRUE(reg.Get(c, "d.test"));
}

TEST_F(DomainPools, TwoTasksMeetingABrokenPoolMakeOneAttempt) {
  Domain("d.test", db_->params(), 4);
  Pool reg(kRoot);
  auto p = reg.Get(c, "d.test");
  ASSERT_TRUE(p);
  (*p)->Close();  // broken under every holder at once
  std::atomic<int> ok{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 2; ++i)
    tasks.emplace_back([&] {
      if (auto q = reg.Get(c, "d.test"); q && q->get() != p->get()) ++ok;
    });
  tasks.clear();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(reg.ConnectCount("d.test"), 2);  // the first connect and one reconnect
}

TEST(DomainPoolOutage, BackOffThenRecovery) {
  if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no PostgreSQL binaries";
  auto cluster = ::pgsql::testing::PrivateCluster::Create("pg36-secret");
  ASSERT_TRUE(cluster) << cluster.error().Text();
  Settings s;
  s.Domain("d.test", (*cluster)->params(), 4);
  std::atomic<int64_t> shift{0};
  Options o;
  o.now = [&] { return Clock::now() + std::chrono::seconds(shift.load()); };
  Pool reg(kRoot, o);
  ASSERT_TRUE(reg.Get(s.c, "d.test"));
  ASSERT_FALSE((*cluster)->Stop());

  auto first = reg.Get(s.c, "d.test");
  ASSERT_FALSE(first);
  EXPECT_FALSE(commerr::Is(first.error(), ErrWaitingReconnect)) << first.error().Text();
  EXPECT_EQ(reg.ConnectCount("d.test"), 2);
  EXPECT_EQ(first.error().Text().find("pg36-secret"), std::string::npos);
  // Within the back-off: at once, without trying the server.
  auto waiting = reg.Get(s.c, "d.test");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect)) << waiting.error().Text();
  EXPECT_EQ(reg.ConnectCount("d.test"), 2);
  // After it: the next attempt, which fails again while the server is down.
  shift = 6;
  EXPECT_FALSE(reg.Get(s.c, "d.test"));
  EXPECT_EQ(reg.ConnectCount("d.test"), 3);

  ASSERT_FALSE((*cluster)->Start());
  // The pool of the last attempt answers again, back-off or not: nothing is restarted.
  auto back = reg.Get(s.c, "d.test");
  ASSERT_TRUE(back) << back.error().Text();
  auto l = (*back)->Acquire(s.c);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Exec(s.c, "select count(*) from mailboxes"));
  EXPECT_EQ(reg.ConnectCount("d.test"), 3);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::pool
