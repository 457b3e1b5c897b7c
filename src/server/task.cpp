#include "server/task.h"

#include <fmt/format.h>

#include <cstring>

#include "libs/noerrors/panic_to_error.h"
#include "logutils/logutils.h"

namespace server {

bool RunGuarded(const std::string& what, std::move_only_function<void()> body) noexcept {
  commerr::Error err = noerrors::PanicToError([&] { body(); });
  if (!err) return true;
  try {
    logutils::SystemError(fmt::format("{} task failed: {}", what, commerr::UnTrace(err).Text()));
  } catch (...) {
    // Out of memory while reporting: the task still ends alone.
  }
  return false;
}

// Shared with every task, so a task that ends after its group returned from Wait (it
// cannot, but its last unlock may) never touches freed memory.
struct TaskGroup::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  // Threads whose bodies have ended, joined by the next Go or Wait so that ended tasks
  // never pile up.
  std::vector<pthread_t> finished;
};

namespace {

struct Start {
  std::shared_ptr<void> state;  // keeps TaskGroup::State alive
  std::string what;
  std::move_only_function<void()> body;
};

}  // namespace

TaskGroup::TaskGroup(std::string what, size_t stack_size)
    : what_(std::move(what)), stack_size_(stack_size), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void* TaskGroup::Main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The body and its captures are gone when this returns, before the group may end.
  RunGuarded(start->what, std::move(start->body));
  auto state = std::static_pointer_cast<State>(start->state);
  start.reset();
  std::lock_guard lk(state->mu);
  state->finished.push_back(pthread_self());
  if (--state->running == 0) state->cv.notify_all();
  return nullptr;
}

commerr::Error TaskGroup::Go(std::move_only_function<void()> body) {
  JoinFinished();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size_) pthread_attr_setstacksize(&attr, stack_size_);
  auto start = std::make_unique<Start>(Start{state_, what_, std::move(body)});
  {
    std::lock_guard lk(state_->mu);
    ++state_->running;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, &TaskGroup::Main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard lk(state_->mu);
    if (--state_->running == 0) state_->cv.notify_all();
    return commerr::Trace(commerr::New(fmt::format("cannot start a {} task: {}", what_,
                                                   std::strerror(rc))));
  }
  start.release();  // the task owns it now
  return {};
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

void TaskGroup::JoinFinished() {
  std::vector<pthread_t> done;
  {
    std::lock_guard lk(state_->mu);
    done.swap(state_->finished);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void TaskGroup::Wait() {
  {
    std::unique_lock lk(state_->mu);
    state_->cv.wait(lk, [&] { return state_->running == 0; });
  }
  JoinFinished();
}

}  // namespace server
