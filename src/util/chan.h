// A small bounded channel for done and restart signals: a mutex, a condition variable and
// a fixed capacity. Send blocks while full; TrySend never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace util {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  void Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    not_empty_.notify_one();
  }
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  T Receive() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty(); });
    return Pop();
  }
  template <class Rep, class Period>
  std::optional<T> Receive(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return !q_.empty(); })) return std::nullopt;
    return Pop();
  }
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return Pop();
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  T Pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
};

// The signal every long-lived task of a pass reports its end on (capacity 1 or 2).
using Done = Chan<bool>;

}  // namespace util
