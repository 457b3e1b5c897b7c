// The daily job of a pass: at every local midnight it resets the per-user daily counters.
#pragma once

#include <chrono>
#include <ctime>

#include "libs/ctx/context.h"
#include "server/task.h"

namespace ostelsrv {

// Time from now until the next local midnight ("@daily").
std::chrono::seconds UntilMidnight(std::time_t now);

// Runs the job at each local midnight until the pass context ends. The destructor waits
// for a running job, so nothing of the pass uses the stores after it.
class DailyJob {
 public:
  explicit DailyJob(const ctx::Context& pass);
  ~DailyJob();
  // The job body; runs once.
  static void Run(const ctx::Context& pass);

 private:
  server::TaskGroup task_{"daily job"};
};

}  // namespace ostelsrv
