/*
 * Runs the queue tick. Each period starts a queue pass as a task of its own, with its deadline
 * taken from the setting, so a slow pass never delays the next tick.
 */
#include "server/queue_loop.h"

#include "libs/journal/journal.h"
#include "logutils/logutils.h"
#include "server/task.h"

namespace server {

std::chrono::minutes QueueJobDeadline(int64_t ttl_minutes) {
  return std::chrono::minutes(ttl_minutes == 0 ? 15 : ttl_minutes);
}

void queueLoop(const ctx::Context& c, std::shared_ptr<util::Done> done, const QueueLoopHooks& hooks) {
  TaskGroup passes("queue pass");
  // No pass at the start; the first comes one period in.
  auto next = std::chrono::steady_clock::now() + hooks.period;
  for (;;) {
    auto left = next - std::chrono::steady_clock::now();
    if (hooks.wait ? hooks.wait(c, left) : c.Wait(left)) break;
    // An early wake keeps the ticks where they were.
    if (std::chrono::steady_clock::now() >= next) next += hooks.period;
    // hooks is captured by reference; passes.Wait below keeps it alive until every pass has ended.
    auto started = passes.Go([c, &hooks] {
      auto ttl = hooks.job_ttl_minutes(c);
      if (!ttl) {
        journal::Debug(c, commerr::Trace(ttl.error()));
        return;
      }
      auto [job, cancel] = ctx::WithTimeout(c, QueueJobDeadline(*ttl));
      if (auto e = hooks.process_queue(job)) journal::Debug(c, commerr::Trace(e));
      cancel();
    });
    if (started) journal::Debug(c, started);
  }
  passes.Wait();
  logutils::SystemInfo("Queue stopped");
  done->TrySend(true);
}

}  // namespace server
