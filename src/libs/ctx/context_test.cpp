#include "libs/ctx/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = ctx::WithCancel(ctx::Background());
  auto [child, child_cancel] = ctx::WithTimeout(ctx::WithValue(parent, "k", 1), 1h);
  std::atomic<int> calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  EXPECT_FALSE(child.Done());
  std::thread t([&child = child] { EXPECT_TRUE(child.Wait(10s)); });
  cancel();
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(commerr::Is(child.Err(), ctx::ErrCanceled));
  EXPECT_EQ(calls, 1);
  cancel();
  child_cancel();
  EXPECT_EQ(calls, 1) << "a context is cancelled once";
  // A child made after cancellation starts cancelled; OnCancel then runs at once.
  auto [late, late_cancel] = ctx::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  auto reg2 = late.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlinesFireWithoutPolling) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 50ms);
  std::atomic<bool> fired = false;
  auto reg = c.OnCancel([&] { fired = true; });
  EXPECT_TRUE(c.Wait(5s));
  EXPECT_TRUE(fired);
  EXPECT_TRUE(commerr::Is(c.Err(), ctx::ErrDeadlineExceeded));
  // A past deadline gives a context that is done at once.
  auto [past, pc] = ctx::WithTimeout(ctx::Background(), -1s);
  EXPECT_TRUE(past.Done());
  // Children never outlive the parent's deadline.
  auto [p, pcancel] = ctx::WithTimeout(ctx::Background(), 1h);
  auto [ch, chc] = ctx::WithTimeout(p, 2h);
  EXPECT_EQ(ch.Deadline(), p.Deadline());
}

TEST(Context, ValuesAndUnregisteredCallbacks) {
  ctx::Context c = ctx::WithValue(ctx::WithValue(ctx::Background(), "a", 1), "b", std::string("x"));
  ASSERT_NE(c.Value("a"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*c.Value("a")), 1);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("b")), "x");
  EXPECT_EQ(c.Value("z"), nullptr);
  EXPECT_FALSE(c.Done());

  auto [cc, cancel] = ctx::WithCancel(c);
  bool called = false;
  {
    auto reg = cc.OnCancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called) << "a dropped registration is not called";
}

// A long-lived parent (the pass) with many short sessions, each with a 30-minute
// deadline and a child of its own: whether a session is cancelled or just dropped, it
// leaves nothing behind in the parent or in the deadline timer.
TEST(Context, ShortLivedChildrenKeepMemoryFlat) {
  auto [pass, cancel] = ctx::WithCancel(ctx::Background());
  auto [other, other_cancel] = ctx::WithTimeout(pass, 30min);  // a live sibling throughout
  auto sessions = [&pass = pass](int n) {
    for (int i = 0; i < n; ++i) {
      auto [session, end] = ctx::WithTimeout(pass, 30min);
      auto [command, done] = ctx::WithCancel(session);
      auto reg = command.OnCancel([] {});
      if (i % 2) end();
    }
  };
  sessions(1000);  // the allocator's own pools settle first
  auto before = mallinfo2().uordblks;
  sessions(100000);
  auto after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (512 << 10)) << "grew by " << (after - before) << " bytes";
  EXPECT_FALSE(other.Done());
  cancel();
  EXPECT_TRUE(other.Done());
}
