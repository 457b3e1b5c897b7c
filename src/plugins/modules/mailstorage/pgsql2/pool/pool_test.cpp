// Domain pools against real servers: the shared test server for the settings, the schema
// and the connection counts, a private cluster that is stopped and started for the outage,
// and a loopback listener that never speaks for a server that cannot be reached.
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/pool/test_settings.h"

namespace plugins::modules::mailstorage::pgsql2::pool {
namespace {

using namespace std::chrono_literals;
using testing::kRoot;
using testing::Settings;

// A loopback port where connections are taken and never answered: a server that is down
// (each taken connection is closed at once, so connects fail) or hangs (each is held, so
// connects wait until they are given up).
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    Release();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections taken so far.
  int taken() const { return taken_; }
  // Whether a connection waits to be taken (looks for a moment).
  bool Waiting() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  // Takes the waiting connections.
  void Take(bool hold) {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++taken_)
      hold ? held_.push_back(c) : (void)::close(c);
  }
  void Release() {
    for (int c : held_) ::close(c);
    held_.clear();
  }
  // f() run while connections are closed as they come; those f made are all taken (and
  // counted) when it returns.
  template <class F>
  auto Refusing(F f) {
    auto r = std::async(std::launch::async, f);
    while (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (Waiting()) Take(false);
    Take(false);
    return r.get();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int taken_ = 0;
  std::vector<int> held_;
};

::pgsql::ConnParams At(::pgsql::ConnParams p, const SilentServer& s) {
  p.host = "127.0.0.1";
  p.port = s.port();
  return p;
}

class DomainPools : public ::testing::Test, public Settings {
 protected:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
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
  EXPECT_EQ(*v->Int(0, 0), 39);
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

TEST_F(DomainPools, FailedSettingsStoreNothing) {
  Pool reg(kRoot);
  // Unknown domain (no settings), MaxConn 0.
  EXPECT_FALSE(reg.Get(c, "none.test"));
  Domain("zero.test", db_->params(), 0);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(reg.Get(c, "zero.test"));
  EXPECT_EQ(reg.ConnectCount("zero.test"), 0);
  EXPECT_EQ(WaitBackends(0), 0);
  // Repaired settings count from the next Get.
  Domain("zero.test", db_->params(), 4);
  auto p = reg.Get(c, "zero.test");
  ASSERT_TRUE(p) << p.error().Text();
}

TEST_F(DomainPools, AnUnreachableFirstConnectIsRemembered) {
  SilentServer down;
  ASSERT_NE(down.port(), 0);
  Domain("d.test", At(db_->params(), down), 4);
  std::atomic<int64_t> shift{0};
  Options o;
  o.now = [&] { return Clock::now() + std::chrono::seconds(shift.load()); };
  Pool reg(kRoot, o);
  auto get = [&] { return reg.Get(c, "d.test"); };

  auto failed = down.Refusing(get);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(::pgsql::IsConnectionError(failed.error())) << failed.error().Text();
  const int tried = down.taken();
  EXPECT_GT(tried, 0);
  // Within the back-off: at once, and the server sees nothing.
  auto waiting = down.Refusing(get);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect)) << waiting.error().Text();
  EXPECT_EQ(down.taken(), tried);
  EXPECT_EQ(reg.ConnectCount("d.test"), 1);
  // After it: one more attempt.
  shift = 6;
  auto again = down.Refusing(get);
  ASSERT_FALSE(again);
  EXPECT_FALSE(commerr::Is(again.error(), ErrWaitingReconnect)) << again.error().Text();
  EXPECT_GT(down.taken(), tried);
  // Repaired settings count from the first Get after the back-off.
  Domain("d.test", db_->params(), 4);
  shift = 12;
  auto p = reg.Get(c, "d.test");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(reg.ConnectCount("d.test"), 3);
}

TEST_F(DomainPools, AHangingDomainHoldsUpOnlyItsOwnCallers) {
  SilentServer hung;
  ASSERT_NE(hung.port(), 0);
  Domain("live.test", db_->params(), 4);
  Domain("other.test", db_->params(), 4);
  Domain("hung.test", At(db_->params(), hung), 4);
  Pool reg(kRoot);
  ASSERT_TRUE(reg.Get(c, "live.test"));

  auto getHung = [&] { return reg.Get(c, "hung.test"); };
  auto first = std::async(std::launch::async, getHung);
  // The first caller's connect has reached the server, which holds it unanswered.
  while (!hung.Waiting()) ASSERT_NE(first.wait_for(0s), std::future_status::ready);
  hung.Take(true);
  auto second = std::async(std::launch::async, getHung);

  // A domain in use and a new one answer meanwhile.
  for (const char* d : {"live.test", "other.test"}) {
    auto p = reg.Get(c, d);
    ASSERT_TRUE(p) << d << ": " << p.error().Text();
    auto l = (*p)->Acquire(c);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_TRUE((*l)->Exec(c, "select count(*) from mailboxes")) << d;
  }
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  // One attempt for the hung domain; its other caller waits for that one's outcome.
  EXPECT_EQ(reg.ConnectCount("hung.test"), 1);

  hung.Release();
  auto firstGot = hung.Refusing([&] { return first.get(); });
  auto secondGot = hung.Refusing([&] { return second.get(); });
  ASSERT_FALSE(firstGot);
  EXPECT_TRUE(::pgsql::IsConnectionError(firstGot.error())) << firstGot.error().Text();
  ASSERT_FALSE(secondGot);
  EXPECT_TRUE(commerr::Is(secondGot.error(), ErrWaitingReconnect)) << secondGot.error().Text();
  EXPECT_EQ(reg.ConnectCount("hung.test"), 1);
}

TEST_F(DomainPools, GetMakesNoRoundTrip) {
  Domain("d.test", db_->params(), 4);
  Pool reg(kRoot);
  auto p = reg.Get(c, "d.test");
  ASSERT_TRUE(p);
  int pid = 0;
  std::chrono::steady_clock::time_point used;
  {
    auto l = (*p)->Acquire(c);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->Exec(c, "select 1"));
    pid = (*l)->BackendPid();
    used = (*l)->LastUsed();
  }
  ASSERT_TRUE(reg.Get(c, "d.test"));
  // The connection comes back untouched (the pool hands out its most recently used one).
  auto l = (*p)->Acquire(c);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->BackendPid(), pid);
  EXPECT_EQ((*l)->LastUsed(), used);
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
  auto p = reg.Get(s.c, "d.test");
  ASSERT_TRUE(p);
  ASSERT_FALSE((*cluster)->Stop());

  // Get makes no round trip: the first use meets the outage.
  ASSERT_TRUE(reg.Get(s.c, "d.test"));
  auto first = (*p)->Acquire(s.c);
  ASSERT_FALSE(first);
  EXPECT_TRUE(::pgsql::IsConnectionError(first.error())) << first.error().Text();
  EXPECT_EQ(first.error().Text().find("pg36-secret"), std::string::npos);
  // Within the back-off: at once, without trying the server.
  auto waiting = (*p)->Acquire(s.c);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect)) << waiting.error().Text();
  // After it: the next attempt, which fails again while the server is down.
  shift = 6;
  EXPECT_FALSE((*p)->Acquire(s.c));

  ASSERT_FALSE((*cluster)->Start());
  shift = 12;
  // The same pool answers again: nothing is made anew.
  auto l = (*p)->Acquire(s.c);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE((*l)->Exec(s.c, "select count(*) from mailboxes"));
  EXPECT_EQ(reg.ConnectCount("d.test"), 1);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::pool
