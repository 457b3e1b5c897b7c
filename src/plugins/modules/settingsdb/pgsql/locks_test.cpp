// Advisory locks between two processes (this test binary runs a second copy of itself as
// the other node), keepers whose connection dies, and connections left behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "plugins/modules/settingsdb/pgsql/test_util.h"

extern char** environ;

namespace plugins::modules::settingsdb::pgsql {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHolderEnv = "OSTEL_PG_LOCK_HOLDER";

// The other process: opens the plugin on the database named in its environment and
// follows commands on standard input, answering on standard output with "@@" lines.
TEST(PgLockHolder, Hold) {
  const char* holder_type = std::getenv(kHolderEnv);
  if (!holder_type) GTEST_SKIP() << "runs only as the helper process of the lock tests";
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const int64_t type = std::stoll(holder_type);
  auto [c, cancel] = ctx::WithCancel(PassContext("helper"));
  auto p = New();
  p->Init(c);
  Error err = p->Open(c, {{"Host", env("HOLDER_HOST")},
                          {"Port", env("HOLDER_PORT")},
                          {"Db", env("HOLDER_DB")},
                          {"User", env("HOLDER_USER")},
                          {"Pass", "unused"},
                          {"MaxConn", "2"}});
  ASSERT_FALSE(err) << err.Text();
  auto [held, cancel_held] = ctx::WithCancel(c);
  auto say = [](const char* what) { std::cout << "@@" << what << std::endl; };
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "trylock") {
      say(p->TryLock(held, type) ? "locked" : "refused");
    } else if (line == "unlock") {
      p->Unlock(c, type);
      say("unlocked");
    } else if (line == "cancel") {
      cancel_held();
      say("cancelled");
    } else if (line == "exit") {
      break;
    }
  }
  cancel();
  (void)p->Close(c);
}

// The helper process, driven through pipes.
class Holder {
 public:
  Holder(const ::pgsql::ConnParams& db, int64_t type) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back(std::string(kHolderEnv) + "=" + std::to_string(type));
    envs.push_back("HOLDER_HOST=" + db.host);
    envs.push_back("HOLDER_PORT=" + std::to_string(db.port));
    envs.push_back("HOLDER_DB=" + db.dbname);
    envs.push_back("HOLDER_USER=" + db.user);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=PgLockHolder.Hold";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Holder() {
    if (to_ >= 0) ::close(to_);  // end of input: the helper closes and exits
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) ::close(from_);
  }
  bool Started() const { return pid_ > 0; }
  void Send(const std::string& cmd) {
    std::string line = cmd + "\n";
    (void)!::write(to_, line.data(), line.size());
  }
  // The next "@@" answer; "timeout" after 30 s, "eof" when the helper is gone.
  std::string Answer() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind("@@", 0) == 0) return line.substr(2);
        continue;  // the test runner's own output
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "timeout";
      char chunk[512];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "eof";
      buf_.append(chunk, size_t(n));
    }
  }
  std::string Ask(const std::string& cmd) {
    Send(cmd);
    return Answer();
  }
  // Ends the helper at once, as a crash would.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

TEST_F(PgPluginTest, LocksBindTwoProcesses) {
  auto p = OpenPlugin();
  Holder other(db_->params(), 17);
  ASSERT_TRUE(other.Started());
  ASSERT_EQ(other.Answer(), "ready");

  // The other process holds it: this one cannot take it, then can after Unlock.
  ASSERT_EQ(other.Ask("trylock"), "locked");
  EXPECT_FALSE(p->TryLock(c_, 17));
  EXPECT_TRUE(p->TryLock(c_, 18));
  ASSERT_EQ(other.Ask("unlock"), "unlocked");
  EXPECT_TRUE(p->TryLock(c_, 17));
  EXPECT_EQ(other.Ask("trylock"), "refused");
  p->Unlock(c_, 17);
  p->Unlock(c_, 18);

  // The end of the holder's context releases the lock.
  ASSERT_EQ(other.Ask("trylock"), "locked");
  EXPECT_FALSE(p->TryLock(c_, 17));
  ASSERT_EQ(other.Ask("cancel"), "cancelled");
  EXPECT_TRUE(Eventually([&] { return p->TryLock(c_, 17); }));
  EXPECT_EQ(other.Ask("trylock"), "refused");  // its own record was removed too
  p->Unlock(c_, 17);

  // A waiting Lock returns when the other process lets go.
  Holder third(db_->params(), 17);
  ASSERT_EQ(third.Answer(), "ready");
  ASSERT_EQ(third.Ask("trylock"), "locked");
  {
    auto [short_ctx, cancel] = ctx::WithTimeout(c_, 200ms);
    p->Lock(short_ctx, 17);  // its context ends first: returns without the lock
    cancel();
  }
  std::promise<void> locked;
  auto f = locked.get_future();
  std::jthread waiter([&] {
    p->Lock(c_, 17);
    locked.set_value();
  });
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  ASSERT_EQ(third.Ask("unlock"), "unlocked");
  f.wait();
  EXPECT_EQ(third.Ask("trylock"), "refused");
  p->Unlock(c_, 17);

  // A process that dies holding a lock loses it with its connection.
  ASSERT_EQ(third.Ask("trylock"), "locked");
  EXPECT_FALSE(p->TryLock(c_, 17));
  third.Kill();
  EXPECT_TRUE(Eventually([&] { return p->TryLock(c_, 17); }));
  p->Unlock(c_, 17);
  EXPECT_EQ(other.Ask("exit"), "eof");
}

TEST_F(PgPluginTest, RefusedTryLockLeavesNoConnection) {
  auto a = OpenPlugin();
  auto b = OpenPlugin();
  ASSERT_TRUE(a->TryLock(c_, 41));
  // Sessions whose last statement asked for an advisory lock: a's keeper connection, and
  // b's connection for as long as it stays open.
  auto askers = [&] {
    return Query(
        "select count(*) from pg_stat_activity where datname = $1 and query like "
        "'select pg_try_advisory_lock%'",
        {db_->name()});
  };
  EXPECT_EQ(askers(), "1");
  EXPECT_FALSE(b->TryLock(c_, 41));
  EXPECT_TRUE(Eventually([&] { return askers() == "1"; })) << askers();
  // Held by this process: refused without asking the database.
  EXPECT_FALSE(a->TryLock(c_, 41));
  EXPECT_EQ(askers(), "1");
  a->Unlock(c_, 41);
}

TEST_F(PgPluginTest, KeeperOfADeadConnectionReleasesAndForgets) {
  journal::ScopedCapture capture;
  Timing t = DefaultTiming();
  t.keeper_tick = 50ms;
  auto p = OpenPlugin(t);
  ASSERT_TRUE(p->TryLock(c_, 31));
  // The backend that holds the advisory lock (a bigint key shows as objid, objsubid 1).
  std::string pid = Query(
      "select l.pid from pg_locks l join pg_database d on d.oid = l.database "
      "where l.locktype = 'advisory' and l.objid = 31 and l.objsubid = 1 and d.datname = $1",
      {db_->name()});
  ASSERT_FALSE(pid.empty());
  Query("select pg_terminate_backend($1::int)", {pid});
  // At its next tick the keeper finds the connection dead, logs it and removes its record,
  // so the lock can be taken again.
  EXPECT_TRUE(Eventually([&] { return p->TryLock(c_, 31); }));
  EXPECT_TRUE(capture.sink().HasSubstr("KeeperLoop"));
  p->Unlock(c_, 31);
}

}  // namespace
}  // namespace plugins::modules::settingsdb::pgsql
