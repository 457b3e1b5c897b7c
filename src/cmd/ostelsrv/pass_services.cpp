/*
 * Starts and ends the services of one pass. initTasks opens the settings database through the
 * pass's plugins and makes the daily job. PassServices then launches each service as a task with
 * its own done signal: the console first, and then, with a settings database, the listeners, the
 * queue loop, the control service and DAV. Every service body comes from ServiceRunners. End is
 * called after the pass context is cancelled: it waits for each done signal in a fixed order,
 * joins the control task and stops the daily job, and only then closes the queue store and the
 * settings database.
 */
#include "cmd/ostelsrv/pass_services.h"

#include <cstdio>
#include <cstdlib>

#include "cfg/ini.h"
#include "cfg/init_settings.h"
#include "cfg/node_config.h"
#include "control/control.h"
#include "ctl_ng/router.h"
#include "dav/dav.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "mailengine/imap/engine.h"
#include "mailengine/queue/process_queue.h"
#include "mailengine/smtp/engine.h"
#include "security/bans.h"
#include "server/listener.h"
#include "server/queue_loop.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "util/tls.h"
#include "web/server.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"

namespace ostelsrv {

namespace {

// Prints the error and exits with status 2. It is used where the pass cannot go on: a task that
// cannot be started, or a listen setting that cannot be read.
[[noreturn]] void Fatal(const commerr::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::exit(2);
}

}  // namespace

// A null settings database is not an error. The TLS flag keeps its value and only the daily job is
// made, so the pass later runs the console alone.
commerr::Error initTasks(const ctx::Context& c, bool& tls, std::unique_ptr<DailyJob>& daily) {
  auto cv = ctx_funcs::GetCtxValues(c);
  auto sdb = plugins::actions::settingsdb::GetSettingsDb(c);
  if (!sdb) return commerr::Trace(sdb.error());
  cv->Settings = *sdb;
  if (cv->Settings) {
    if (auto e = cfg::InitSettingsIfFirstStart(c)) return commerr::Trace(e);
    // The TLS flag follows whether the certificate and key exist. A failed check returns before
    // the flag is written.
    auto exists = util::CertKeyExists(c);
    if (!exists) return commerr::Trace(exists.error());
    tls = *exists;
  }
  daily = std::make_unique<DailyJob>(c);
  return {};
}

PassServices::~PassServices() = default;

void PassServices::Start(std::string name, std::function<void(std::shared_ptr<util::Done>)> run) {
  // The service is appended before it is launched, so ordered_ holds the services in start order,
  // and WaitAll relies on that order.
  ordered_.push_back({std::move(name), std::make_shared<util::Done>(1)});
  Launch(ordered_.back(), std::move(run));
}

void PassServices::Launch(const Service& s,
                          std::function<void(std::shared_ptr<util::Done>)> run) {
  // A service that throws still reports its end, so the pass can finish.
  if (auto e = tasks_.Go([run = std::move(run), s] {
        // Nothing is sent here when the body returns normally, so each runner must send done
        // itself. When RunGuarded returns false, the end is reported on the runner's behalf.
        if (!server::RunGuarded(s.name, [&] { run(s.done); })) s.done->TrySend(true);
      }))
    Fatal(e);
}

namespace {

// The console over HTTP, and over HTTPS too when the TLS flag is set and the files are read.
void RunConsole(const ctx::Context& c, bool tls, std::shared_ptr<util::Done> done) {
  const auto& ini = cfg::Ini();
  // Joined below whether the servers end or throw, so no done signal is needed.
  server::TaskGroup consoles("console");
  // The task copies port and ssl, because serve's arguments are gone by the time it runs. c and
  // consoles are captured by reference; that holds because consoles.Wait() below joins every task
  // before this function returns.
  auto serve = [&](int port, std::optional<web::SslParams> ssl) {
    if (auto e = consoles.Go([&, port, ssl] {
          // The console reads nothing but forms: no body of it may exceed a form's cap.
          web::ServerOptions opts;
          opts.body_limit = opts.form_body_limit;
          web::StartServer(c, port, ssl, ctl_ng::Router(c), nullptr, opts);
        }))
      journal::Debug(c, e);
  };
  serve(static_cast<int>(ini.WEB.HttpPort), std::nullopt);
  if (tls) {
    std::string cert, key;
    // MustGet may throw. PanicToError turns that into an error, so an unreadable certificate only
    // skips the HTTPS server and is logged, while the plain HTTP console runs on.
    auto err = noerrors::PanicToError([&] {
      auto s = ctx_funcs::GetCtxParams(c);
      cert = s->TransportEnc->SslCert.MustGet(c);
      key = s->TransportEnc->SslKey.MustGet(c);
    });
    if (err)
      journal::Debug(c, commerr::Trace(err));
    else
      serve(static_cast<int>(ini.WEB.HttpsPort), web::SslParams{cert, key});
  }
  // The console's done signal is sent only after every server task of the group has returned.
  consoles.Wait();
  done->TrySend(true);
}

}  // namespace

// ended does nothing in the real server; only doubles record the names it is told.
ServiceRunners ServiceRunners::Real() {
  ServiceRunners r;
  r.listener = server::service;
  r.queue = server::queueLoop;
  r.dav = dav::Start;
  r.console = RunConsole;
  r.control = control::StartRPC;
  r.ended = [](const std::string&) {};
  return r;
}

void PassServices::StartWebConsole(bool tls) {
  console_ = Service{"console", std::make_shared<util::Done>(1)};
  // The console is kept out of ordered_, so WaitAll waits for it after every other service. The
  // task copies c_ and the runner rather than reading this object's members.
  Launch(*console_, [c = c_, tls, run = run_.console](std::shared_ptr<util::Done> done) {
    run(c, tls, done);
  });
}

void PassServices::StartWithSettings(bool tls) {
  ctx::Context c = c_;
  auto settings = settings_;
  auto cv = ctx_funcs::GetCtxValues(c);
  // Listen addresses, ports and limits are read once per pass; a failure is fatal.
  auto must = [](auto r) {
    if (!r) Fatal(r.error());
    return *r;
  };
  // A port of this node's own INI file takes the place of the shared setting.
  auto port = [&](const ostelsettings::base::Int64& leaf) {
    return cfg::NodePort(leaf.Name, must(leaf.Get(c)));
  };
  const auto& smtp = *settings->SMTP;
  const auto& imap = *settings->IMAP;
  std::string smtp_ip = must(smtp.ListenIP.Get(c));
  std::string imap_ip = must(imap.ListenIP.Get(c));
  int64_t smtp_max = must(smtp.MaxClients.Get(c));
  int64_t imap_max = must(imap.MaxClients.Get(c));

  // The calls below append to ordered_ in a fixed sequence: SMTP, IMAP, SMTPS, IMAPS. That
  // sequence is the order WaitAll waits in.
  auto listener = [&](server::ListenerParams p, server::Engine engine,
                      std::string unavailable = "") {
    server::ListenerHooks hooks{engine, security::IsBanned, util::GetTLSConfig, nullptr,
                                std::move(unavailable)};
    Start(p.name, [c, p, hooks, run = run_.listener](std::shared_ptr<util::Done> done) {
      run(c, done, p, hooks);
    });
  };
  // SMTP, SMTPS and the queue loop start only with a queue store. Without one, only IMAP, IMAPS,
  // control and DAV start here.
  bool queue = cv->Queue != nullptr;
  if (queue)
    listener({smtp_ip, port(smtp.PlainListenPort), smtp_max, "SMTP", false},
             mailengine::smtp::Engine, mailengine::smtp::kUnavailableReply);
  listener({imap_ip, port(imap.PlainListenPort), imap_max, "IMAP", false},
           mailengine::imap::Engine, mailengine::imap::kUnavailableGreeting);
  if (tls) {
    if (queue)
      listener({smtp_ip, port(smtp.SslListenPort), smtp_max, "SMTPS", true},
               mailengine::smtp::Engine, mailengine::smtp::kUnavailableReply);
    listener({imap_ip, port(imap.SslListenPort), imap_max, "IMAPS", true},
             mailengine::imap::Engine, mailengine::imap::kUnavailableGreeting);
  }
  if (queue) {
    server::QueueLoopHooks qh;
    qh.process_queue = mailengine::queue::ProcessQueue;
    qh.wait = mailengine::queue::WaitQueued;
    // The TTL is read each time the loop asks for it, through the shared settings object, and is
    // not fixed when the pass starts.
    qh.job_ttl_minutes = [settings](const ctx::Context& tc) {
      return settings->Queue->JobTtlMinutes.Get(tc);
    };
    Start("queue", [c, qh, run = run_.queue](std::shared_ptr<util::Done> done) {
      run(c, done, qh);
    });
  }
  // The control service has no done signal and is not in ordered_. It has a task group of its own,
  // which WaitAll joins after every other service.
  if (auto e = control_.Go([c, run = run_.control] { run(c); })) Fatal(e);
  // DAV is started last, so it is the last of ordered_ to be waited for.
  Start("DAV", [c, settings, tls, run = run_.dav](std::shared_ptr<util::Done> done) {
    run(c, settings, tls, done);
  });
}

void PassServices::WaitAll() {
  // The queue tick first, then the listeners and the DAV service in their start order.
  auto wait = [this](const Service& s) {
    s.done->Receive();
    run_.ended(s.name);
  };
  // For example, with a queue store and TLS the waits run: queue, SMTP, IMAP, SMTPS, IMAPS, DAV,
  // console, control service.
  for (auto& s : ordered_)
    if (s.name == "queue") wait(s);
  for (auto& s : ordered_)
    if (s.name != "queue") wait(s);
  if (console_) wait(*console_);
  // The control service returns once its listener, connections and calls are gone.
  control_.Wait();
  run_.ended("control service");
  // Every service has signalled done by now, so this only joins the task threads.
  tasks_.Wait();
}

void PassServices::End(std::unique_ptr<DailyJob> daily) {
  WaitAll();
  if (daily) {
    // Every service and the daily job are gone before the stores below close, so nothing still
    // uses them.
    daily.reset();  // waits for a running job
    run_.ended("daily job");
  }
  auto cv = ctx_funcs::GetCtxValues(c_);
  // A store that was never opened is skipped, so ended names only the stores that were closed.
  if (cv->Queue) {
    if (auto e = cv->Queue->Close(c_)) journal::Debug(c_, commerr::Trace(e));
    run_.ended("queue store");
  }
  if (cv->Settings) {
    if (auto e = cv->Settings->Close(c_)) journal::Debug(c_, commerr::Trace(e));
    run_.ended("settings database");
  }
}

}  // namespace ostelsrv
