/*
 * Implements RestartSignal under one mutex: Request takes at most one restart, SetNotifier
 * installs the callback or replays a request already taken, and CloseRequests stops both.
 */
#include "libs/osteltypes/ctx_values.h"

namespace osteltypes {

bool RestartSignal::Request() {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    if (closed_ || requested_) return false;
    requested_ = true;
    notify = notify_;
  }
  // The callback runs after the lock is released, so it may call back into this signal without
  // deadlocking.
  if (notify) notify();
  return true;
}

void RestartSignal::SetNotifier(std::function<void()> fn) {
  bool fire = false;
  {
    std::lock_guard lk(mu_);
    notify_ = fn;
    // A request taken before any notifier was set fires the new one at once.
    fire = requested_ && !closed_;
  }
  if (fire && fn) fn();
}

void RestartSignal::CloseRequests() {
  std::lock_guard lk(mu_);
  closed_ = true;
  notify_ = nullptr;
}

bool RestartSignal::Requested() const {
  std::lock_guard lk(mu_);
  return requested_;
}

}  // namespace osteltypes
