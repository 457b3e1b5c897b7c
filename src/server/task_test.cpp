/*
 * Tests TaskGroup. A group made with kConnectionStack runs each task on a thread whose stack size
 * equals that constant. Wait joins every task, and a task that throws ends only itself and leaves
 * one log entry.
 */
#include "server/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "libs/journal/journal.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ConnectionTasksGetTheFixedStack) {
  server::TaskGroup g("test", server::kConnectionStack);
  std::atomic<size_t> stack = 0;
  ASSERT_FALSE(g.Go([&] {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    size_t n = 0;
    pthread_attr_getstacksize(&a, &n);
    pthread_attr_destroy(&a);
    stack = n;
  }));
  g.Wait();
  EXPECT_EQ(stack, server::kConnectionStack);
}

TEST(TaskGroup, WaitJoinsEveryTaskAndAThrowEndsOnlyItsOwn) {
  journal::ScopedCapture cap;
  std::atomic<int> ran = 0;
  {
    server::TaskGroup g("sample");
    for (int i = 0; i < 200; ++i)
      ASSERT_FALSE(g.Go([&, i] {
        // The throwing tasks are i = 0, 50, 100 and 150. That gives 4 failures, 196 increments and
        // 4 captured log lines.
        if (i % 50 == 0) throw std::logic_error("bad input");
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    g.Wait();
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_EQ(ran, 196);
    ASSERT_FALSE(g.Go([&] { ++ran; }));  // the group serves on after Wait
  }  // the destructor waits too
  EXPECT_EQ(ran, 197);
  auto lines = cap.sink().Entries();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].priority, 3);
  EXPECT_EQ(lines[0].message, "[System error] sample task failed: bad input");
}

}  // namespace
