// The one way the server runs work beside its caller: listeners, connections, queue
// passes, the daily job and the HTTP servers are all tasks of a TaskGroup, which owns
// its threads and joins every one of them. Each body runs under RunGuarded, so a throw
// ends only that task and leaves an error line behind.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/commerr/error.h"

namespace server {

// The stack of a connection task: small and fixed, so that ten thousand idle sessions
// fit in memory.
inline constexpr size_t kConnectionStack = size_t(256) << 10;

// Runs body; a throw (of any kind) becomes the error line "[System error] <what> task
// failed: <text>" and false. Never throws.
bool RunGuarded(const std::string& what, std::move_only_function<void()> body) noexcept;

class TaskGroup {
 public:
  // what names the tasks in the error line of a throw ("IMAP connection", "queue pass").
  // stack_size 0 keeps the system's default stack.
  explicit TaskGroup(std::string what, size_t stack_size = 0);
  // Waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts body as a task under the guard. The error when no thread could be made;
  // body is then not run.
  commerr::Error Go(std::move_only_function<void()> body);
  // Tasks started and not yet ended.
  size_t Running() const;
  // Blocks until every task has ended and its thread is joined.
  void Wait();

 private:
  struct State;
  static void* Main(void* arg);
  void JoinFinished();

  std::string what_;
  size_t stack_size_;
  std::shared_ptr<State> state_;
};

}  // namespace server
