#include "libs/osteltypes/ctx_values.h"

namespace osteltypes {

bool RestartSignal::Request() {
  std::function<void()> notify;
  {
    std::lock_guard lk(mu_);
    if (!open_ || requested_) return false;
    requested_ = true;
    notify = on_request_;
  }
  if (notify) notify();
  return true;
}

void RestartSignal::Open(std::function<void()> on_request) {
  std::lock_guard lk(mu_);
  open_ = true;
  on_request_ = std::move(on_request);
}

void RestartSignal::CloseRequests() {
  std::lock_guard lk(mu_);
  open_ = false;
  on_request_ = nullptr;
}

bool RestartSignal::Requested() const {
  std::lock_guard lk(mu_);
  return requested_;
}

}  // namespace osteltypes
