#include "mailengine/queue/process_queue.h"

#include <mutex>

namespace mailengine::queue {

namespace {
std::mutex g_running;  // at most one queue pass at a time, process-wide
}

commerr::Error ProcessQueue(const ctx::Context&) {
  std::unique_lock lk(g_running, std::try_to_lock);
  if (!lk.owns_lock()) return {};
  return {};
}

}  // namespace mailengine::queue
