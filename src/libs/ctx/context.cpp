#include "libs/ctx/context.h"

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ctx {

const commerr::Error ErrCanceled = commerr::New("context canceled");
const commerr::Error ErrDeadlineExceeded = commerr::New("context deadline exceeded");

class Node;

namespace {

// Cancels contexts whose deadline passes, from one background thread. A context that
// ends first takes its entry out at once, so a finished session with a long deadline
// holds no memory here.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }
  Key Add(Clock::time_point when, std::weak_ptr<Node> n) {
    Key key;
    bool first;
    {
      std::lock_guard lk(mu_);
      key = {when, ++next_id_};
      first = queue_.empty() || when < queue_.begin()->first.first;
      queue_.emplace(key, std::move(n));
    }
    if (first) cv_.notify_one();
    return key;
  }
  void Remove(const Key& key) {
    std::lock_guard lk(mu_);
    queue_.erase(key);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Node>> queue_;
  uint64_t next_id_ = 0;
};

}  // namespace

class Node : public std::enable_shared_from_this<Node> {
 public:
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
  // Nodes that can be cancelled on their own own a cancellation state; value nodes
  // delegate to the nearest cancellable ancestor.
  bool cancellable = false;

  ~Node() {
    if (cancel_parent_) cancel_parent_->Unlink(this);
    if (timer_) DeadlineTimer::Get().Remove(*timer_);
  }

  void Cancel(const commerr::Error& why) {
    std::map<uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<Node>> children;
    std::optional<DeadlineTimer::Key> timer;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = why;
      callbacks.swap(callbacks_);
      for (auto& [raw, weak] : children_) {
        raw->linked_ = false;
        children.push_back(std::move(weak));
      }
      children_.clear();
      timer.swap(timer_);
    }
    if (timer) DeadlineTimer::Get().Remove(*timer);
    if (cancel_parent_) cancel_parent_->Unlink(this);
    for (auto& [id, fn] : callbacks) fn();
    for (auto& w : children)
      if (auto c = w.lock()) c->Cancel(why);
    // Waiters wake once the callbacks have run, so a woken waiter sees their effects.
    {
      std::lock_guard lk(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  commerr::Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  bool WaitFor(Clock::duration d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return finished_; });
  }

  void WaitForever() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return finished_; });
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
  // Links c as a child in constant time; false when already cancelled. The child
  // unlinks itself when it ends or is destroyed.
  bool AddChild(const std::shared_ptr<Node>& c) {
    std::lock_guard lk(mu_);
    if (err_) return false;
    c->pos_ = children_.emplace(children_.end(), c.get(), c);
    c->linked_ = true;
    c->cancel_parent_ = this;
    return true;
  }
  // Starts the deadline timer unless the node has already ended.
  void ArmTimer(Clock::time_point when) {
    std::lock_guard lk(mu_);
    if (!err_) timer_ = DeadlineTimer::Get().Add(when, weak_from_this());
  }
  size_t Children() {
    std::lock_guard lk(mu_);
    return children_.size();
  }

 private:
  using ChildList = std::list<std::pair<Node*, std::weak_ptr<Node>>>;

  void Unlink(Node* c) {
    std::lock_guard lk(mu_);
    if (!c->linked_) return;
    children_.erase(c->pos_);
    c->linked_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  commerr::Error err_;
  bool finished_ = false;  // err_ set, callbacks run and children cancelled
  std::map<uint64_t, std::function<void()>> callbacks_;
  ChildList children_;
  uint64_t next_id_ = 0;
  std::optional<DeadlineTimer::Key> timer_;
  // The ancestor whose child list holds this node (kept alive through parent); the two
  // below are guarded by that ancestor's mutex.
  Node* cancel_parent_ = nullptr;
  ChildList::iterator pos_;
  bool linked_ = false;
};

namespace {

void DeadlineTimer::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto when = queue_.begin()->first.first;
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
    else n->ArmTimer(deadline);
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
