// The services of one pass and their orderly end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ostelsrv/daily_job.h"
#include "libs/ctx/context.h"
#include "server/listener.h"
#include "server/queue_loop.h"
#include "server/task.h"
#include "util/chan.h"

namespace ostelsettings {
class Settings;
}

namespace ostelsrv {

// Opens the settings database, writes the defaults on first start, sets the TLS flag and
// starts the daily job. Any error ends the process with status 0 (see main).
commerr::Error initTasks(const ctx::Context& c, bool& tls, std::unique_ptr<DailyJob>& daily);

// What each service of a pass runs; Real() gives the server's own. Tests put doubles here
// to see which services a pass starts and the order in which its end waits for them.
struct ServiceRunners {
  using Done = std::shared_ptr<util::Done>;
  std::function<void(const ctx::Context&, Done, const server::ListenerParams&,
                     const server::ListenerHooks&)>
      listener;
  std::function<void(const ctx::Context&, Done, const server::QueueLoopHooks&)> queue;
  std::function<void(const ctx::Context&, std::shared_ptr<ostelsettings::Settings>, bool tls,
                     Done)>
      dav;
  std::function<void(const ctx::Context&, bool tls, Done)> console;
  std::function<void(const ctx::Context&)> control;
  // Told each service's name once WaitAll has seen its end ("control service" last), then
  // by End "daily job", "queue store" and "settings database" as each is stopped or closed.
  std::function<void(const std::string&)> ended;

  static ServiceRunners Real();
};

class PassServices {
 public:
  PassServices(ctx::Context pass, std::shared_ptr<ostelsettings::Settings> settings,
               ServiceRunners run = ServiceRunners::Real())
      : c_(std::move(pass)), settings_(std::move(settings)), run_(std::move(run)) {}
  ~PassServices();

  // The console runs in every pass, over HTTPS too when the TLS flag is set.
  void StartWebConsole(bool tls);
  // The services that need a settings database.
  void StartWithSettings(bool tls);
  // Ends the cancelled pass: WaitAll, the daily job, then the queue store and the settings
  // database are closed, once nothing that uses them runs any more.
  void End(std::unique_ptr<DailyJob> daily);

 private:
  struct Service {
    std::string name;
    std::shared_ptr<util::Done> done;
  };
  // Waits, in order, for every started service to report its end.
  void WaitAll();
  void Start(std::string name, std::function<void(std::shared_ptr<util::Done>)> run);
  void Launch(const Service& s, std::function<void(std::shared_ptr<util::Done>)> run);

  ctx::Context c_;
  std::shared_ptr<ostelsettings::Settings> settings_;
  ServiceRunners run_;
  std::vector<Service> ordered_;  // waited for in this order
  std::optional<Service> console_;
  server::TaskGroup tasks_{"service"};
  server::TaskGroup control_{"control service"};
};

}  // namespace ostelsrv
