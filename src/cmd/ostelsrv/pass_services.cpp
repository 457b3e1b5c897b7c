#include "cmd/ostelsrv/pass_services.h"

#include <cstdio>
#include <cstdlib>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "dav/dav.h"
#include "mailengine/imap/engine.h"
#include "mailengine/queue/process_queue.h"
#include "mailengine/smtp/engine.h"
#include "server/listener.h"
#include "server/queue_loop.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "web/server.h"

namespace ostelsrv {

namespace {

[[noreturn]] void Fatal(const commerr::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  std::exit(2);
}

// Opens the settings database named in the node configuration file; none when no
// settings database has been chosen.
commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> OpenSettingsDb(const ctx::Context& c) {
  auto chosen = cfg::Cfg().SettingsDB;
  if (!chosen) return std::shared_ptr<osteltypes::SettingsDbPlugin>();
  auto cv = ctx_funcs::GetCtxValues(c);
  auto p = cv->Plugins->Get(c, chosen->PluginName, osteltypes::kSettingsDB);
  if (!p) return commerr::Err(p.error());
  auto sdb = osteltypes::As<osteltypes::SettingsDbPlugin>(*p);
  if (!sdb) return commerr::Err(osteltypes::ErrUnsupportedPluginInterface);
  if (auto e = sdb->Open(c, chosen->Params)) return commerr::Err(e);
  return sdb;
}

// The console's page until the console itself is served here.
void PlaceholderConsole(const ctx::Context&, const web::Request&, web::Response& resp) {
  resp.status = 200;
  resp.headers.Add("Content-Type", "text/html; charset=utf-8");
  resp.body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ostel</title></head>"
      "<body><p>ostel</p></body></html>\n";
}

}  // namespace

commerr::Error initTasks(const ctx::Context& c, bool& tls, std::unique_ptr<DailyJob>& daily) {
  auto cv = ctx_funcs::GetCtxValues(c);
  auto sdb = OpenSettingsDb(c);
  if (!sdb) return commerr::Trace(sdb.error());
  cv->Settings = *sdb;
  if (cv->Settings) {
    auto name = cv->Settings->GetString(c, "ServerName");
    if (!name) return commerr::Trace(name.error());
    tls = false;
  }
  daily = std::make_unique<DailyJob>(c);
  return {};
}

PassServices::~PassServices() = default;

void PassServices::Start(std::string name, std::function<void(std::shared_ptr<util::Done>)> run) {
  auto done = std::make_shared<util::Done>(1);
  ordered_.push_back({std::move(name), done});
  tasks_.emplace_back([run = std::move(run), done] { run(done); });
}

void PassServices::StartWebConsole(bool tls) {
  auto done = std::make_shared<util::Done>(1);
  console_ = Service{"console", done};
  ctx::Context c = c_;
  tasks_.emplace_back([c, tls, done] {
    const auto& ini = cfg::Ini();
    auto servers = std::make_shared<util::Done>(2);
    int started = 1;
    std::jthread http(
        [&] { web::StartServer(c, static_cast<int>(ini.WEB.HttpPort), std::nullopt, PlaceholderConsole, servers); });
    std::jthread https;
    (void)tls;
    for (int i = 0; i < started; ++i) servers->Receive();
    done->TrySend(true);
  });
}

void PassServices::StartWithSettings(bool tls) {
  ctx::Context c = c_;
  auto settings = settings_;
  auto cv = ctx_funcs::GetCtxValues(c);
  auto sdb = cv->Settings;
  // Listen addresses, ports and limits are read once per pass; a failure is fatal.
  auto must_string = [&](const char* key) {
    auto v = sdb->GetString(c, key);
    if (!v) Fatal(v.error());
    return *v;
  };
  auto must_int = [&](const char* key) {
    auto v = sdb->GetInt(c, key);
    if (!v) Fatal(v.error());
    return *v;
  };
  std::string smtp_ip = must_string("SMTPListenIP");
  std::string imap_ip = must_string("IMAPListenIP");
  int64_t smtp_max = must_int("SMTPMaxClients");
  int64_t imap_max = must_int("IMAPMaxClients");

  auto listener = [&](server::ListenerParams p, server::Engine engine) {
    server::ListenerHooks hooks{engine, nullptr, nullptr, nullptr};
    Start(p.name, [c, p, hooks](std::shared_ptr<util::Done> done) {
      server::service(c, done, p, hooks);
    });
  };
  bool queue = cv->Queue != nullptr;
  if (queue)
    listener({smtp_ip, must_int("SMTPListenPort"), smtp_max, "SMTP", false},
             mailengine::smtp::Engine);
  listener({imap_ip, must_int("IMAPListenPort"), imap_max, "IMAP", false},
           mailengine::imap::Engine);
  if (tls) {
    if (queue)
      listener({smtp_ip, must_int("SMTPSListenPort"), smtp_max, "SMTPS", true},
               mailengine::smtp::Engine);
    listener({imap_ip, must_int("IMAPSListenPort"), imap_max, "IMAPS", true},
             mailengine::imap::Engine);
  }
  if (queue) {
    server::QueueLoopHooks qh;
    qh.process_queue = mailengine::queue::ProcessQueue;
    qh.job_ttl_minutes = [sdb](const ctx::Context& tc) { return sdb->GetInt(tc, "QueueJobTtlMinutes"); };
    Start("queue", [c, qh](std::shared_ptr<util::Done> done) { server::queueLoop(c, done, qh); });
  }
  Start("DAV", [c, settings, tls](std::shared_ptr<util::Done> done) {
    dav::Start(c, settings, tls, done);
  });
}

void PassServices::WaitAll() {
  // The queue tick first, then the listeners and the DAV service in their start order.
  for (auto& s : ordered_)
    if (s.name == "queue") s.done->Receive();
  for (auto& s : ordered_)
    if (s.name != "queue") s.done->Receive();
  if (console_) console_->done->Receive();
  tasks_.clear();  // joins
}

}  // namespace ostelsrv
