// The services of one pass and their orderly end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ostelsrv/daily_job.h"
#include "libs/ctx/context.h"
#include "server/task.h"
#include "util/chan.h"

namespace ostelsettings {
class Settings;
}

namespace ostelsrv {

// Opens the settings database, writes the defaults on first start, sets the TLS flag and
// starts the daily job. Any error ends the process with status 0 (see main).
commerr::Error initTasks(const ctx::Context& c, bool& tls, std::unique_ptr<DailyJob>& daily);

class PassServices {
 public:
  PassServices(ctx::Context pass, std::shared_ptr<ostelsettings::Settings> settings)
      : c_(std::move(pass)), settings_(std::move(settings)) {}
  ~PassServices();

  // The console runs in every pass, over HTTPS too when the TLS flag is set.
  void StartWebConsole(bool tls);
  // The services that need a settings database.
  void StartWithSettings(bool tls);
  // Waits, in order, for every started service to report its end.
  void WaitAll();

 private:
  struct Service {
    std::string name;
    std::shared_ptr<util::Done> done;
  };
  void Start(std::string name, std::function<void(std::shared_ptr<util::Done>)> run);
  void Launch(const Service& s, std::function<void(std::shared_ptr<util::Done>)> run);

  ctx::Context c_;
  std::shared_ptr<ostelsettings::Settings> settings_;
  std::vector<Service> ordered_;  // waited for in this order
  std::optional<Service> console_;
  server::TaskGroup tasks_{"service"};
  server::TaskGroup control_{"control service"};
};

}  // namespace ostelsrv
