#include "libs/ctx/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ctx {

const commerr::Error ErrCanceled = commerr::New("context canceled");
const commerr::Error ErrDeadlineExceeded = commerr::New("context deadline exceeded");

class Node : public std::enable_shared_from_this<Node> {
 public:
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;

  void Cancel(const commerr::Error& why) {
    std::map<uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<Node>> children;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = why;
      callbacks.swap(callbacks_);
      children.swap(children_);
    }
    cv_.notify_all();
    for (auto& [id, fn] : callbacks) fn();
    for (auto& w : children)
      if (auto c = w.lock()) c->Cancel(why);
  }

  commerr::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  bool WaitFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return bool(err_); });
  }

  void WaitForever() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return bool(err_); });
  }

  // Returns 0 when already cancelled (the caller then runs fn itself).
  uint64_t AddCallback(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (err_) return 0;
    uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }
  void RemoveCallback(uint64_t id) {
    std::lock_guard lk(mu_);
    callbacks_.erase(id);
  }
  // Returns false when already cancelled.
  bool AddChild(const std::shared_ptr<Node>& c) {
    std::lock_guard lk(mu_);
    if (err_) return false;
    std::erase_if(children_, [](const std::weak_ptr<Node>& w) { return w.expired(); });
    children_.push_back(c);
    return true;
  }
  // Nodes that can be cancelled on their own own a cancellation state; value nodes
  // delegate to the nearest cancellable ancestor.
  bool cancellable = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  commerr::Error err_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::vector<std::weak_ptr<Node>> children_;
  uint64_t next_id_ = 0;
};

namespace {

// Cancels contexts whose deadline passes, from one background thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<Node> n) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(n));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto w = queue_.begin()->second;
      queue_.erase(queue_.begin());
      lk.unlock();
      if (auto n = w.lock()) n->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Node>> queue_;
};

// The nearest node that holds cancellation state, or null for background.
Node* CancelNode(const std::shared_ptr<Node>& n) {
  for (Node* p = n.get(); p; p = p->parent.get())
    if (p->cancellable) return p;
  return nullptr;
}

std::shared_ptr<Node> NewCancellable(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
  n->cancellable = true;
  if (Node* pc = CancelNode(parent.node())) {
    n->deadline = pc->deadline;
    if (!pc->AddChild(n)) n->Cancel(pc->Err());
  }
  return n;
}

}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_)
    if (auto n = node_.lock()) n->RemoveCallback(id_);
  id_ = 0;
  node_.reset();
}

Context::Context() : node_(std::make_shared<Node>()) {}

bool Context::Done() const { return bool(Err()); }

commerr::Error Context::Err() const {
  Node* n = CancelNode(node_);
  if (!n) return {};
  if (auto e = n->Err()) return e;
  if (n->deadline && Clock::now() >= *n->deadline) {
    n->Cancel(ErrDeadlineExceeded);
    return n->Err();
  }
  return {};
}

bool Context::Wait(Clock::duration d) const {
  Node* n = CancelNode(node_);
  if (!n) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return n->WaitFor(d) || Done();
}

void Context::WaitDone() const {
  Node* n = CancelNode(node_);
  if (!n) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  n->WaitForever();
}

std::optional<Clock::time_point> Context::Deadline() const {
  Node* n = CancelNode(node_);
  return n ? n->deadline : std::nullopt;
}

const std::any* Context::Value(const std::string& key) const {
  for (Node* p = node_.get(); p; p = p->parent.get())
    if (p->has_value && p->key == key) return &p->value;
  return nullptr;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  Node* n = CancelNode(node_);
  if (!n) return {};
  uint64_t id = n->AddCallback(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(n->weak_from_this(), id);
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancellable(parent);
  std::weak_ptr<Node> w = n;
  return {Context(n), [w] {
            if (auto s = w.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto n = NewCancellable(parent);
  if (!n->deadline || deadline < *n->deadline) {
    n->deadline = deadline;
    if (Clock::now() >= deadline) n->Cancel(ErrDeadlineExceeded);
    else DeadlineTimer::Get().Add(deadline, n);
  }
  std::weak_ptr<Node> w = n;
  return {Context(n), [w] {
            if (auto s = w.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
  n->key = std::move(key);
  n->value = std::move(value);
  n->has_value = true;
  return Context(n);
}

}  // namespace ctx
