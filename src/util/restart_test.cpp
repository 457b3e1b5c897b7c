/*
 * Tests that a restart request arrives after its one-second delay and that only the first request
 * of a pass is taken. They also check how the signal treats requests made before a notifier is set
 * and after closing.
 */
#include "util/restart.h"

#include <gtest/gtest.h>

#include <atomic>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "util/chan.h"

using namespace std::chrono_literals;

TEST(Restart, OneRequestIsTakenLaterOnesAreDropped) {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  util::Chan<bool> taken(4);
  cv->Restart->SetNotifier([&] { taken.Send(true); });
  auto start = std::chrono::steady_clock::now();
  util::Restart(c);
  util::Restart(c);
  EXPECT_FALSE(taken.TryReceive()) << "Restart returns before the request is delivered";
  ASSERT_TRUE(taken.Receive(5s));
  // 900ms rather than a full second leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // Long enough for the second call's timer, started just after the first, to have fired.
  EXPECT_FALSE(taken.Receive(1500ms)) << "the second request of a pass is dropped";
  EXPECT_FALSE(cv->Restart->Request());
}

TEST(Restart, RequestBeforeTheWaitIsKeptAfterCloseIsDropped) {
  osteltypes::RestartSignal early;
  EXPECT_TRUE(early.Request());
  std::atomic<int> fired = 0;
  early.SetNotifier([&] { ++fired; });
  EXPECT_EQ(fired, 1) << "a request made while the pass starts is taken when it waits";

  osteltypes::RestartSignal late;
  late.SetNotifier([&] { ++fired; });
  late.CloseRequests();
  EXPECT_FALSE(late.Request());
  EXPECT_EQ(fired, 1);
}
