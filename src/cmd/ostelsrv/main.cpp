// ostelsrv: reads its two configuration files once, then runs passes until a stop signal.
// A pass registers the plugins, opens the stores, starts every service as a task of its
// own and waits for a restart request or SIGINT/SIGTERM; it then cancels its context,
// waits for every service to report its end, closes the stores and exits or starts anew.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "cmd/ostelsrv/daily_job.h"
#include "cmd/ostelsrv/pass_services.h"
#include "cmd/ostelsrv/plugin_registry.h"
#include "cmd/ostelsrv/signals.h"
#include "dav/caldav/invite.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "logutils/logutils.h"
#include "mailengine/mbox/mbox.h"
#include "plugins/actions/mailstorage/mail_domain_source.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/load_plugins.h"

namespace ostelsrv {
namespace {

// The TLS flag is one value for the whole process; each pass with a settings database
// sets it before its services start.
bool g_tls = false;

[[noreturn]] void Fatal(const commerr::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::exit(2);
}

std::pair<ctx::Context, std::shared_ptr<osteltypes::CtxValuesStruct>> newCV(const ctx::Context& c) {
  const auto& ini = cfg::Ini();
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Debug = ini.Log.Debug;
  cv->NodeID = cfg::Cfg().NodeID;
  cv->DataDir = ini.Global.DataDir;
  return {ctx_funcs::SetCtxValues(c, cv), cv};
}

std::pair<ctx::Context, std::shared_ptr<ostelsettings::Settings>> newCP(const ctx::Context& c) {
  auto p = ostelsettings::New(c);
  return {ctx_funcs::SetCtxParams(c, p), p};
}

// Runs one pass; returns the event that ended it.
Event RunPass(PassEvents& events) {
  auto [root, cancel] = ctx::WithCancel(ctx::Background());
  auto [c1, cv] = newCV(root);
  auto [c, settings] = newCP(c1);

  if (auto e = plugins::LoadPlugins(c, PluginRegistry())) Fatal(e);

  std::unique_ptr<DailyJob> daily;
  if (auto e = initTasks(c, g_tls, daily)) {
    // Without a settings database nothing but the console could run: say why whatever
    // the debug switch says, or the server would end silently.
    logutils::SystemError(commerr::UnTrace(e).Text());
    journal::Debug(c, commerr::Trace(e));
    std::exit(0);
  }

  PassServices svc(c, settings);
  svc.StartWebConsole(g_tls);
  events.Subscribe();
  cv->Restart->SetNotifier([&events] { events.PostRestart(); });
  if (cv->Settings) {
    auto queue = plugins::actions::smtpqueue::GetQueue(c);
    if (!queue) journal::Debug(c, commerr::Trace(queue.error()));
    else cv->Queue = *queue;
    svc.StartWithSettings(g_tls);
  }

  Event ev = events.Wait();

  cv->Restart->CloseRequests();
  events.Unsubscribe();
  logutils::SystemInfo("Shutting down");
  cancel();
  svc.End(std::move(daily));
  return ev;
}

}  // namespace
}  // namespace ostelsrv

int main() {
  // A write to a pipe whose reader has gone (standard error read by a program that ended
  // first, as `| tee` on a Ctrl-C) fails with EPIPE rather than ending the process in the
  // middle of a pass or of its shutdown. Sockets are written with MSG_NOSIGNAL already.
  std::signal(SIGPIPE, SIG_IGN);
  ostelsrv::PassEvents events;  // first: a stop signal ends the process from here on
  const auto& ini = cfg::GetIni();
  if (auto e = cfg::LoadCfg(ini.Global.DataDir)) ostelsrv::Fatal(e);
  plugins::actions::mailstorage::InstallMailDomainSource();
  mailengine::mbox::SetIcsSink(dav::caldav::PutIcsFromEmail);
  for (;;) {
    if (ostelsrv::RunPass(events) == ostelsrv::Event::kStop) {
      logutils::SystemInfo("System exit");
      return 0;
    }
  }
}
