// Request and pass contexts: cancellation, deadlines and carried values, shared by value.
// Cancelling a context cancels every context derived from it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "libs/commerr/error.h"

namespace ctx {

using Clock = std::chrono::steady_clock;

// The errors a cancelled context reports.
extern const commerr::Error ErrCanceled;          // "context canceled"
extern const commerr::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Node;

// Unregisters a cancellation callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Node> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Node> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Background: never cancelled, no values. A default Context is the same.
  Context();

  // Whether the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Waits up to d for cancellation; true when cancelled.
  bool Wait(Clock::duration d) const;
  // Waits until cancelled.
  void WaitDone() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  commerr::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by this context or an ancestor; empty when none.
  const std::any* Value(const std::string& key) const;
  // Runs fn once when the context is cancelled (at once when it already is). Keep the
  // registration alive for as long as fn may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  const std::shared_ptr<Node>& node() const { return node_; }
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}

 private:
  std::shared_ptr<Node> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

}  // namespace ctx
