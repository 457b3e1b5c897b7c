// Which services a pass starts, with which listen settings, and the order in which its end
// waits for them and closes the stores; every service is a double that runs until the pass
// context ends.
#include "cmd/ostelsrv/pass_services.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "cfg/ini.h"
#include "libs/ostelsettings/settings.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ostelsrv {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Records what each double was started with and the order in which ends are reported. One mutex
// guards all three fields, because the doubles run on service task threads while the test reads
// from its own thread.
class Doubles {
 public:
  // Some doubles take a while to end once the pass is cancelled, the control service the
  // longest, so a wait that comes too early or not at all shows in the order of ends.
  ServiceRunners Runners() {
    ServiceRunners r;
    r.listener = [this](const ctx::Context& c, ServiceRunners::Done done,
                        const server::ListenerParams& p, const server::ListenerHooks& h) {
      Started(fmt::format("{} {}:{} max {}{}{}", p.name, p.address, p.port, p.limit,
                          p.tls ? " tls" : "", h.engine ? "" : " without engine"));
      RunUntilEnd(c, p.name == "SMTP" ? 30ms : 0ms, done);
    };
    r.queue = [this](const ctx::Context& c, ServiceRunners::Done done,
                     const server::QueueLoopHooks& h) {
      Started(h.process_queue && h.job_ttl_minutes ? "queue" : "queue without hooks");
      RunUntilEnd(c, 60ms, done);
    };
    r.dav = [this](const ctx::Context& c, std::shared_ptr<ostelsettings::Settings> s, bool tls,
                   ServiceRunners::Done done) {
      Started(std::string("DAV") + (tls ? " tls" : "") + (s ? "" : " without settings"));
      RunUntilEnd(c, 0ms, done);
    };
    r.console = [this](const ctx::Context& c, bool tls, ServiceRunners::Done done) {
      Started(std::string("console") + (tls ? " tls" : ""));
      RunUntilEnd(c, 40ms, done);
    };
    // The control double gets no done signal. It sets control_returned_ 90 ms after the pass ends,
    // and ended below marks "still running" if the control service is reported before
    // control_.Wait has joined it.
    r.control = [this](const ctx::Context& c) {
      Started("control");
      c.WaitDone();
      std::this_thread::sleep_for(90ms);
      std::lock_guard lk(mu_);
      control_returned_ = true;
    };
    r.ended = [this](const std::string& name) {
      std::lock_guard lk(mu_);
      ended_.push_back(name == "control service" && !control_returned_ ? name + " still running"
                                                                        : name);
    };
    return r;
  }
  // Sorted, because the services start on separate threads in no fixed order.
  Names started() {
    std::lock_guard lk(mu_);
    Names s = started_;
    std::sort(s.begin(), s.end());
    return s;
  }
  Names ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  void Started(std::string what) {
    std::lock_guard lk(mu_);
    started_.push_back(std::move(what));
  }
  // Every double except the control one ends this way: it blocks until the pass is cancelled,
  // sleeps for its delay, and then sends done.
  static void RunUntilEnd(const ctx::Context& c, std::chrono::milliseconds late,
                          const ServiceRunners::Done& done) {
    c.WaitDone();
    std::this_thread::sleep_for(late);
    done->TrySend(true);
  }

  std::mutex mu_;
  Names started_, ended_;
  bool control_returned_ = false;
};

// The first four cases cover each mix of queue store and TLS flag. The fifth shows node INI ports
// taking over: SMTP plain goes from 1025 to 2025 and IMAPS from 1993 to 2993, while SMTPS and IMAP
// keep 1465 and 1143.
TEST(PassServices, StartsWhatTheStoresAndCertificateAllowAndEndsInOrder) {
  struct Case {
    bool queue, tls;
    Names started, ended;
    std::string ini_ports = "";  // the node's own [Ports] of its INI file
  } cases[] = {
      {false,
       false,
       {"DAV", "IMAP 127.0.0.8:1143 max 9", "console", "control"},
       {"IMAP", "DAV", "console", "control service", "daily job", "settings database"}},
      {false,
       true,
       {"DAV tls", "IMAP 127.0.0.8:1143 max 9", "IMAPS 127.0.0.8:1993 max 9 tls", "console tls",
        "control"},
       {"IMAP", "IMAPS", "DAV", "console", "control service", "daily job", "settings database"}},
      {true,
       false,
       {"DAV", "IMAP 127.0.0.8:1143 max 9", "SMTP 127.0.0.9:1025 max 7", "console", "control",
        "queue"},
       {"queue", "SMTP", "IMAP", "DAV", "console", "control service", "daily job", "queue store",
        "settings database"}},
      {true,
       true,
       {"DAV tls", "IMAP 127.0.0.8:1143 max 9", "IMAPS 127.0.0.8:1993 max 9 tls",
        "SMTP 127.0.0.9:1025 max 7", "SMTPS 127.0.0.9:1465 max 7 tls", "console tls", "control",
        "queue"},
       {"queue", "SMTP", "IMAP", "SMTPS", "IMAPS", "DAV", "console", "control service", "daily job",
        "queue store", "settings database"}},
      // Ports of the node's own take the place of the shared settings they name.
      {true,
       true,
       {"DAV tls", "IMAP 127.0.0.8:1143 max 9", "IMAPS 127.0.0.8:2993 max 9 tls",
        "SMTP 127.0.0.9:2025 max 7", "SMTPS 127.0.0.9:1465 max 7 tls", "console tls", "control",
        "queue"},
       {"queue", "SMTP", "IMAP", "SMTPS", "IMAPS", "DAV", "console", "control service", "daily job",
        "queue store", "settings database"},
       "SMTPListenPort = 2025\nIMAPSListenPort = 2993\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("queue {} tls {} ports {}", tc.queue, tc.tls, tc.ini_ports));
    // Each case installs its own INI, so a [Ports] section from one case cannot carry over into
    // the next.
    auto ini = cfg::ParseIni("[global]\n[Log]\n[WEB]\n[Ports]\n" + tc.ini_ports);
    ASSERT_TRUE(ini);
    cfg::SetIni(*ini);
    ostel_testing::PassEnv env;
    const auto& s = env.settings();
    ASSERT_FALSE(s.SMTP->ListenIP.Set(env.c, "127.0.0.9"));
    ASSERT_FALSE(s.SMTP->PlainListenPort.Set(env.c, 1025));
    ASSERT_FALSE(s.SMTP->SslListenPort.Set(env.c, 1465));
    ASSERT_FALSE(s.SMTP->MaxClients.Set(env.c, 7));
    ASSERT_FALSE(s.IMAP->ListenIP.Set(env.c, "127.0.0.8"));
    ASSERT_FALSE(s.IMAP->PlainListenPort.Set(env.c, 1143));
    ASSERT_FALSE(s.IMAP->SslListenPort.Set(env.c, 1993));
    ASSERT_FALSE(s.IMAP->MaxClients.Set(env.c, 9));
    // StartWithSettings checks only this pointer before starting SMTP, SMTPS and the queue loop.
    if (tc.queue) env.cv->Queue = std::make_shared<osteltypes::testing::FakeQueue>("queue");

    Doubles d;
    auto [pass, cancel] = ctx::WithCancel(env.c);
    {
      // The settings handed in are the environment's own, so the listeners read the listen values
      // set above.
      PassServices svc(pass, ctx_funcs::GetCtxParams(env.c), d.Runners());
      svc.StartWebConsole(tc.tls);
      svc.StartWithSettings(tc.tls);
      // Every double has started once the control service is the last one to arrive.
      for (int i = 0; i < 500 && d.started().size() < tc.started.size(); ++i)
        std::this_thread::sleep_for(10ms);
      // The poll above allows at most 500 × 10 ms = 5 s for every double to start. Nothing may
      // have ended before cancel.
      EXPECT_EQ(d.started(), tc.started);
      EXPECT_TRUE(d.ended().empty());
      cancel();
      // A real DailyJob on the pass context is handed to End, so the ended list also shows it
      // stopped before the stores close.
      svc.End(std::make_unique<DailyJob>(pass));
      EXPECT_EQ(d.ended(), tc.ended);
    }
    EXPECT_EQ(d.started(), tc.started);  // nothing started late
  }
}

}  // namespace
}  // namespace ostelsrv
