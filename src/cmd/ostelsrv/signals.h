// Stop signals and restart requests, delivered to the pass loop through one pipe. The
// handlers are installed only while a pass waits; outside that window SIGINT and SIGTERM
// have their default action and end the process at once, also before the first pass waits
// (the actions the process inherited, which may ignore SIGINT, are replaced from the start).
#pragma once

namespace ostelsrv {

enum class Event { kStop, kRestart };

class PassEvents {
 public:
  PassEvents();
  ~PassEvents();
  // Installs the SIGINT/SIGTERM handlers (and drops stale events).
  void Subscribe();
  // Restores the default actions.
  void Unsubscribe();
  // Called by the restart notifier; async-signal-safe.
  void PostRestart();
  // Blocks until a stop signal or a restart request.
  Event Wait();

 private:
  int rfd_ = -1;
  int wfd_ = -1;
};

}  // namespace ostelsrv
