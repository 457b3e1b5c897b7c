// A mutual-exclusion lock that any task may release (not only the one that took it),
// and whose state can be read without taking it. The in-process settings locks need
// both: a lock is released by Unlock from any caller or by a watcher task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace helpers {

class Mutex {
 public:
  // Waits until the lock is free, then holds it.
  void Lock();
  // Holds the lock when it is free (true); false at once when it is held.
  bool TryLock();
  // Releases the lock if it is held, whoever took it.
  void Unlock();
  bool Held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> held_{false};
};

// Whether the lock is held at this moment, read without taking or waiting for it; the
// answer may be stale at once.
inline bool IsLocked(const Mutex& m) { return m.Held(); }

}  // namespace helpers
