// The queue tick: every ten seconds a queue pass with the job deadline of the settings.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "util/chan.h"

namespace server {

struct QueueLoopHooks {
  // The queue pass; returns at once when an earlier pass still runs.
  std::function<commerr::Error(const ctx::Context&)> process_queue;
  // QueueJobTtlMinutes.
  std::function<commerr::Result<int64_t>(const ctx::Context&)> job_ttl_minutes;
  std::chrono::milliseconds period = std::chrono::seconds(10);
  // The wait between ticks (true when the context ended); may return early to start a
  // pass for mail that was just queued. Unset: the plain wait for the period.
  std::function<bool(const ctx::Context&, std::chrono::steady_clock::duration)> wait;
};

// The deadline of one queue pass: the setting in minutes, 15 when 0.
std::chrono::minutes QueueJobDeadline(int64_t ttl_minutes);

// Ticks until the context ends, waits for running passes, logs "Queue stopped" and
// sends one value on done.
void queueLoop(const ctx::Context& c, std::shared_ptr<util::Done> done, const QueueLoopHooks& hooks);

}  // namespace server
