/*
 * Every change to held_ happens under mu_, so Lock, TryLock and Unlock are ordered among
 * themselves, while Held reads the atomic without mu_.
 */
#include "libs/helpers/lock.h"

namespace helpers {

void Mutex::Lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_.load(std::memory_order_relaxed); });
  held_.store(true, std::memory_order_release);
}

bool Mutex::TryLock() {
  std::lock_guard lk(mu_);
  if (held_.load(std::memory_order_relaxed)) return false;
  held_.store(true, std::memory_order_release);
  return true;
}

void Mutex::Unlock() {
  {
    std::lock_guard lk(mu_);
    if (!held_.load(std::memory_order_relaxed)) return;
    held_.store(false, std::memory_order_release);
  }
  // Reached only after a real release; a free lock returns above without notifying.
  cv_.notify_one();
}

}  // namespace helpers
