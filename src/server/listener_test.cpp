#include "server/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/net/listener.h"
#include "libs/net/test_cert.h"
#include "server/queue_loop.h"

using namespace std::chrono_literals;

namespace {

// An engine that greets, then holds the connection until the client closes it or the
// pass ends.
commerr::Error HoldingEngine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool) {
  conn->BindContext(c);
  if (auto e = conn->Write("hi\r\n")) return e;
  char b[64];
  // Reads until Read fails; whatever the client sends is thrown away.
  while (conn->Read(b)) {
  }
  conn->Close();
  return {};
}

// Owns one listener pass for a test. The constructor starts service on task. The destructor
// cancels, then joins before any member is destroyed, so the pass never outlives the hooks, done
// or port it uses.
struct Running {
  ctx::Context c;
  ctx::CancelFunc cancel;
  std::shared_ptr<util::Done> done = std::make_shared<util::Done>(1);
  std::promise<int> port;
  server::ListenerHooks hooks;
  std::jthread task;

  Running(server::ListenerParams p, server::BanCheck banned = nullptr,
          server::Engine engine = HoldingEngine, std::string unavailable = "") {
    std::tie(c, cancel) = ctx::WithCancel(ctx::Background());
    hooks.engine = engine;
    hooks.is_banned = banned;
    hooks.unavailable = std::move(unavailable);
    // Captures this, so a Running must stay where it was built; the promise set here is what Port
    // waits on.
    hooks.on_listening = [this](int port_no) { port.set_value(port_no); };
    // p is copied into the thread; c, done and hooks are read from members that the destructor's
    // join keeps alive.
    task = std::jthread([this, p] { server::service(c, done, p, hooks); });
  }
  // Call it once per Running: a promise hands out its future a single time.
  int Port() { return port.get_future().get(); }
  ~Running() {
    cancel();
    task.join();
  }
};

// A connection to the loopback port from the given source address.
std::unique_ptr<net::Conn> DialFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &a.sin_addr);
  // Copies the family from a; only the address and the port change.
  sockaddr_in to = a;
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // Null on any failure, with the socket closed if it was made; callers assert on the result.
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<net::Conn>(fd);
}

std::string ReadGreeting(net::Conn& conn) {
  // The deadline keeps a refused or silent connection from hanging the test. A failed read gives a
  // text starting with "error: ", which never equals "hi".
  conn.SetDeadline(net::Clock::now() + 2s);
  auto l = conn.ReadLine(100);
  return l ? *l : std::string("error: ") + commerr::UnTrace(l.error()).Text();
}

TEST(Listener, ClientAddress) {
  // IPv6 remotes arrive bracketed; the result drops the brackets as well as the port.
  EXPECT_EQ(server::ClientAddress("127.0.0.1:25"), "127.0.0.1");
  EXPECT_EQ(server::ClientAddress("[::1]:143"), "::1");
  EXPECT_EQ(server::ClientAddress("[2001:db8::1]:5"), "2001:db8::1");
}

// The limit of the listener, and half of it for one client address: the surplus connection
// is closed at once, a connection that ends gives its unit back, and what one address
// cannot take stays for the others.
TEST(Listener, LimitsRefuseTheSurplusConnectionAndFreeOnClose) {
  struct Case {
    int64_t limit;
    const char* first;
    const char* second;
    const char* surplus;  // refused, then served once the first connection ended
    const char* log;
    const char* other;  // still served while the surplus is refused; none: the limit is full
  } cases[] = {
      {2, "127.0.0.2", "127.0.0.3", "127.0.0.4", "[SMTP] too many connections", nullptr},
      {4, "127.0.0.2", "127.0.0.2", "127.0.0.2", "[SMTP] too many connections from 127.0.0.2",
       "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.log);
    journal::ScopedCapture cap;
    Running r({"127.0.0.1", 0, tc.limit, "SMTP", false});
    int port = r.Port();
    auto a = DialFrom(tc.first, port);
    auto b = DialFrom(tc.second, port);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ReadGreeting(*a), "hi");
    EXPECT_EQ(ReadGreeting(*b), "hi");
    auto surplus = DialFrom(tc.surplus, port);
    ASSERT_TRUE(surplus);
    EXPECT_NE(ReadGreeting(*surplus), "hi") << "the surplus connection is closed at once";
    EXPECT_TRUE(cap.sink().Has(4, tc.log));
    std::unique_ptr<net::Conn> other;
    if (tc.other) {
      other = DialFrom(tc.other, port);
      ASSERT_TRUE(other);
      EXPECT_EQ(ReadGreeting(*other), "hi");
    }

    // The unit comes back only after the listener sees the close. The surplus address therefore
    // retries up to 50 times, 50 ms apart (about 2.5 s), instead of counting on its first try.
    a->Close();
    std::string greeting;
    for (int i = 0; i < 50 && greeting != "hi"; ++i) {
      auto d = DialFrom(tc.surplus, port);
      greeting = d ? ReadGreeting(*d) : "";
      if (greeting != "hi") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(greeting, "hi") << "a freed unit is never given back";
  }
}

TEST(Listener, AThrowingEngineEndsOnlyItsConnection) {
  journal::ScopedCapture cap;
  // Counts engine calls across all connections, so only the first connection throws.
  std::atomic<int> calls = 0;
  // Limit 1: the next client is served only if the thrown connection gave its unit back.
  Running r({"127.0.0.1", 0, 1, "IMAP", false}, nullptr,
            [&](const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls) {
              if (calls++ == 0) throw std::runtime_error("engine broke");
              return HoldingEngine(c, std::move(conn), tls);
            });
  int port = r.Port();
  auto first = net::Dial("127.0.0.1", port, 2s);
  ASSERT_TRUE(first);
  // The thrown connection never greets; its socket closes as the task unwinds.
  EXPECT_NE(ReadGreeting(**first), "hi");
  // The unit comes back once the thrown task has ended, a moment after its socket closed.
  std::string greeting;
  // Retries for up to 5 s; each try made before the unit is back is refused and closed at once.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       greeting != "hi" && std::chrono::steady_clock::now() < until;) {
    auto second = net::Dial("127.0.0.1", port, 2s);
    ASSERT_TRUE(second);
    greeting = ReadGreeting(**second);
    if (greeting != "hi") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(greeting, "hi");
  // Priority 3 and this wording are what RunGuarded logs for a throw, with the connection group's
  // name in front.
  EXPECT_TRUE(cap.sink().Has(3, "[System error] IMAP connection task failed: engine broke"));
}

TEST(Listener, AThreadWhoseConnectionEndedServesALaterOneAndCancelEndsIt) {
  journal::ScopedCapture cap;  // the refusals while the one unit is still held
  std::mutex m;
  std::set<pid_t> threads;
  bool again = false;  // a connection ran on the thread of an earlier one
  auto r = std::make_unique<Running>(
      server::ListenerParams{"127.0.0.1", 0, 1, "SMTP", false}, nullptr,
      [&](const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls) {
        {
          std::lock_guard lk(m);
          // gettid gives the kernel id of the calling thread. A failed insert means a thread that
          // ran an earlier connection is running this one too.
          again = again || !threads.insert(static_cast<pid_t>(::syscall(SYS_gettid))).second;
        }
        return HoldingEngine(c, std::move(conn), tls);
      });
  int port = r->Port();
  // One at a time (limit 1): each waits until the one before gave its unit back.
  for (int i = 0; i < 200; ++i) {
    // With limit 1, a dial made before the previous unit came back is refused, so the loop sleeps
    // 5 ms and tries again. It stops at the first reuse, or after 200 rounds.
    auto a = net::Dial("127.0.0.1", port, 2s);
    ASSERT_TRUE(a);
    if (ReadGreeting(**a) != "hi") std::this_thread::sleep_for(5ms);
    (*a)->Close();
    std::lock_guard lk(m);
    if (again) break;
  }
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(again) << threads.size() << " connections, each on a thread of its own";
  }
  // A thread waiting for the next connection does not hold up the end of the pass.
  r->cancel();
  EXPECT_TRUE(r->done->Receive(5s));
}

TEST(Listener, AUnitGivenBackBeforeTheLastReplyServesTheClientsNextConnection) {
  journal::ScopedCapture cap;
  std::promise<void> ended;
  std::shared_future<void> end = ended.get_future().share();
  // Only the first connection runs the engine below; later ones greet and hold.
  std::atomic<int> calls = 0;
  // Limit 2: one connection per address.
  Running r({"127.0.0.1", 0, 2, "SMTP", false}, nullptr,
            [&](const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls) {
              if (calls++ > 0) return HoldingEngine(c, std::move(conn), tls);
              conn->BindContext(c);
              if (auto e = conn->Write("hi\r\n")) return e;
              // Without a deadline, a client that never sends "bye" would hold this engine and the
              // test.
              conn->SetDeadline(net::Clock::now() + 5s);
              if (auto l = conn->ReadLine(100); !l || *l != "bye") return commerr::Error();
              server::ReleaseConnectionUnit(c);
              (void)conn->Write("bye\r\n");
              end.wait();  // still closing when the client comes back
              conn->Close();
              return commerr::Error();
            });
  // Before the listener ends, which waits for the first connection's task.
  struct SetOnExit {
    std::promise<void>& p;
    ~SetOnExit() { p.set_value(); }
  } set_on_exit{ended};
  int port = r.Port();
  auto first = DialFrom("127.0.0.2", port);
  ASSERT_TRUE(first);
  ASSERT_EQ(ReadGreeting(*first), "hi");
  ASSERT_FALSE(first->Write("bye\r\n"));
  ASSERT_EQ(ReadGreeting(*first), "bye");
  // With limit 2, one address may hold only 1, so this connection is served only if the first
  // one's unit came back before its close.
  auto next = DialFrom("127.0.0.2", port);
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadGreeting(*next), "hi");
  EXPECT_FALSE(cap.sink().Has(4, "[SMTP] too many connections from 127.0.0.2"));
}

TEST(Listener, ZeroLimitRefusesEverything) {
  journal::ScopedCapture cap;
  // Limit 0 refuses even the first connection.
  Running r({"127.0.0.1", 0, 0, "IMAP", false});
  auto a = net::Dial("127.0.0.1", r.Port(), 2s);
  ASSERT_TRUE(a);
  EXPECT_NE(ReadGreeting(**a), "hi");
  EXPECT_TRUE(cap.sink().Has(4, "[IMAP] too many connections"));
}

TEST(Listener, BannedAddressIsClosedWithoutAWord) {
  std::mutex m;
  std::vector<std::string> seen;
  // An empty address listens on every local address, so ::1 can reach the listener too where the
  // host has IPv6.
  Running r({"", 0, 10, "SMTP", false}, [&](const ctx::Context&, const std::string& ip) {
    std::lock_guard lk(m);
    seen.push_back(ip);
    return commerr::Result<bool>(ip == "127.0.0.1" || ip == "::1");
  });
  int port = r.Port();
  auto banned = DialFrom("127.0.0.1", port);
  ASSERT_TRUE(banned);
  EXPECT_NE(ReadGreeting(*banned), "hi");
  auto served = DialFrom("127.0.0.2", port);
  ASSERT_TRUE(served);
  EXPECT_EQ(ReadGreeting(*served), "hi");
  // Skipped when ::1 cannot be dialled.
  if (auto v6 = net::Dial("::1", port, 2s)) {
    EXPECT_NE(ReadGreeting(**v6), "hi");
  }
  std::lock_guard lk(m);
  // Only two lookups are certain; a third exists only if the IPv6 dial connected.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "127.0.0.1");
  EXPECT_EQ(seen[1], "127.0.0.2");
  if (seen.size() > 2) {
    EXPECT_EQ(seen[2], "::1") << "looked up without brackets and port";
  }
}

// A check that cannot be made (the settings database is down) refuses the client as a ban
// does, but with the protocol's line for "come back later" where it has one.
TEST(Listener, ClientWhoseBanCheckFailsIsToldToComeBack) {
  // Fails the check instead of answering it, which is the case the unavailable line is for.
  auto failing = [](const ctx::Context&, const std::string&) -> commerr::Result<bool> {
    return commerr::Err(commerr::New("settings database down"));
  };
  // "421 later" should be sent and then the connection closed; an empty line means a close with
  // nothing sent.
  for (const char* line : {"421 later", ""}) {
    SCOPED_TRACE(line);
    Running r({"127.0.0.1", 0, 10, "SMTP", false}, failing, HoldingEngine, line);
    auto conn = DialFrom("127.0.0.1", r.Port());
    ASSERT_TRUE(conn);
    std::string got = ReadGreeting(*conn);
    if (*line)
      EXPECT_EQ(got, line);
    else
      EXPECT_NE(got, "hi");
    // The read after the line must fail, so the close follows the line and the engine's greeting
    // never comes.
    EXPECT_TRUE(ReadGreeting(*conn).starts_with("error: ")) << "closed after it";
  }
}

TEST(Listener, PortTakenIsLoggedAndDoneAtOnce) {
  journal::ScopedCapture cap;
  // Holds a port so that service cannot bind it.
  auto taken = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  auto done = std::make_shared<util::Done>(1);
  server::ListenerHooks hooks{HoldingEngine, nullptr, nullptr, nullptr, ""};
  // Runs on this thread. With the port taken, service returns at once, so no cancel is needed and
  // done already holds its value.
  server::service(ctx::Background(), done, {"127.0.0.1", (*taken)->Port(), 5, "IMAP", false},
                  hooks);
  EXPECT_TRUE(done->TryReceive());
  auto e = cap.sink().Entries();
  // Exactly one entry: the listen error, at priority 4.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].priority, 4);
  EXPECT_TRUE(e[0].message.starts_with("[IMAP] listen error: ")) << e[0].message;
}

TEST(Listener, CancelEndsOpenConnectionsAndReportsDone) {
  auto r = std::make_unique<Running>(server::ListenerParams{"127.0.0.1", 0, 5, "SMTP", false});
  auto a = net::Dial("127.0.0.1", r->Port(), 2s);
  ASSERT_TRUE(a);
  EXPECT_EQ(ReadGreeting(**a), "hi");
  auto start = std::chrono::steady_clock::now();
  r->cancel();
  EXPECT_TRUE(r->done->Receive(5s));
  // Cancel must end the held connection and the pass within 3 s, well inside the 5 s wait for
  // done.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  char b[8];
  (*a)->SetDeadline(net::Clock::now() + 2s);
  EXPECT_FALSE((*a)->Read(b)) << "the engine closed its connection";
}

TEST(Listener, TlsListenerHandshakesBeforeTheEngineRuns) {
  // mkdtemp fills in the XXXXXX of tmpl itself and returns it.
  char tmpl[] = "/tmp/ostel-tls-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto files = net::testing::WriteSelfSignedCert(dir);
  std::atomic<int> configs = 0;
  std::atomic<bool> engine_saw_tls = false;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto done = std::make_shared<util::Done>(1);
  std::promise<int> port;
  server::ListenerHooks hooks;
  hooks.engine = [&](const ctx::Context& cc, std::unique_ptr<net::Conn> conn, bool tls) {
    // True only when the listener passed tls and the connection is already TLS as the engine
    // starts.
    engine_saw_tls = tls && conn->IsTLS();
    return HoldingEngine(cc, std::move(conn), tls);
  };
  hooks.tls_config = [&](const ctx::Context&) {
    ++configs;  // read anew for every connection
    return net::NewServerTlsContext(files.cert, files.key);
  };
  hooks.on_listening = [&](int p) { port.set_value(p); };
  std::jthread t([&, c = c] {
    server::service(c, done, {"127.0.0.1", 0, 5, "IMAPS", true}, hooks);
  });
  int p = port.get_future().get();

  auto client_tls = net::NewClientTlsContext(net::TlsVersion::kDefault, false);
  ASSERT_TRUE(client_tls);
  // Two handshakes, so configs reaching 2 shows the configuration is read once per connection.
  for (int i = 0; i < 2; ++i) {
    auto conn = net::Dial("127.0.0.1", p, 2s);
    ASSERT_TRUE(conn);
    (*conn)->SetDeadline(net::Clock::now() + 5s);
    ASSERT_FALSE((*conn)->StartTLSClient(*client_tls, "localhost"));
    EXPECT_EQ(ReadGreeting(**conn), "hi");
  }
  EXPECT_TRUE(engine_saw_tls);
  EXPECT_EQ(configs, 2);

  // A plain client gets no greeting: the engine's first write fails the handshake.
  auto plain = net::Dial("127.0.0.1", p, 2s);
  ASSERT_TRUE(plain);
  (*plain)->Write("hello\r\n");
  EXPECT_NE(ReadGreeting(**plain), "hi");

  // Unreadable TLS files close every connection before the engine runs.
  std::filesystem::remove(files.key);
  auto broken = net::Dial("127.0.0.1", p, 2s);
  ASSERT_TRUE(broken);
  (*broken)->SetDeadline(net::Clock::now() + 5s);
  // An error from StartTLSClient shows the handshake never completed.
  EXPECT_TRUE((*broken)->StartTLSClient(*client_tls, "localhost"));
  // This pass is built by hand, so the test cancels it and waits for done itself before removing
  // the directory.
  cancel();
  EXPECT_TRUE(done->Receive(5s));
  std::filesystem::remove_all(dir);
}

TEST(QueueLoop, TicksWithTheJobDeadlineAndStops) {
  journal::ScopedCapture cap;
  // 0 becomes 15 minutes; any other value is used as given.
  EXPECT_EQ(server::QueueJobDeadline(0), std::chrono::minutes(15));
  EXPECT_EQ(server::QueueJobDeadline(30), std::chrono::minutes(30));

  std::atomic<int> passes = 0;
  std::atomic<bool> expired_at_once = false;
  server::QueueLoopHooks hooks;
  hooks.period = 50ms;
  // -1 minutes gives a timeout already in the past, so the job context is done by the time
  // process_queue gets it.
  hooks.job_ttl_minutes = [](const ctx::Context&) { return commerr::Result<int64_t>(-1); };
  hooks.process_queue = [&](const ctx::Context& job) {
    ++passes;
    expired_at_once = job.Done();
    return commerr::Error();
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto done = std::make_shared<util::Done>(1);
  std::jthread t([&, c = c] { server::queueLoop(c, done, hooks); });
  while (passes < 2) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(expired_at_once) << "a negative job time gives a deadline already passed";
  cancel();
  EXPECT_TRUE(done->Receive(5s));
  // The stop line is logged at priority 6, once running passes have ended.
  EXPECT_TRUE(cap.sink().Has(6, "[System] Queue stopped"));
}

}  // namespace

namespace {

TEST(QueueLoop, AThrowingPassEndsOnlyThatPass) {
  journal::ScopedCapture cap;
  std::atomic<int> passes = 0;
  server::QueueLoopHooks hooks;
  hooks.period = 20ms;
  hooks.job_ttl_minutes = [](const ctx::Context&) { return commerr::Result<int64_t>(0); };
  hooks.process_queue = [&](const ctx::Context&) -> commerr::Error {
    // Only the first pass throws; the later passes show that the loop went on.
    if (passes++ == 0) throw std::runtime_error("pass broke");
    return {};
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto done = std::make_shared<util::Done>(1);
  std::jthread t([&, c = c] { server::queueLoop(c, done, hooks); });
  while (passes < 3) std::this_thread::sleep_for(10ms);
  cancel();
  EXPECT_TRUE(done->Receive(5s));
  // The message carries the group name "queue pass" given to the loop's TaskGroup.
  EXPECT_TRUE(cap.sink().Has(3, "[System error] queue pass task failed: pass broke"));
}

TEST(QueueLoop, KeepsTickingWhileAPassRunsAndEndsAfterIt) {
  std::atomic<int> calls = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server::QueueLoopHooks hooks;
  hooks.period = 20ms;
  hooks.job_ttl_minutes = [](const ctx::Context&) { return commerr::Result<int64_t>(0); };
  hooks.process_queue = [&](const ctx::Context&) {
    // The first pass blocks until the test sets release.
    if (calls++ == 0) released.wait();  // the first pass runs until the test lets it go
    return commerr::Error();
  };
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto done = std::make_shared<util::Done>(1);
  std::jthread t([&, c = c] { server::queueLoop(c, done, hooks); });
  auto until = std::chrono::steady_clock::now() + 5s;
  while (calls < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls, 4) << "the loop ticks on while the first pass runs";
  cancel();
  // Done stays empty for 200 ms after cancel, because queueLoop waits for its passes before
  // sending.
  EXPECT_FALSE(done->Receive(200ms)) << "done waits for the running pass";
  release.set_value();
  EXPECT_TRUE(done->Receive(5s));
}

}  // namespace
