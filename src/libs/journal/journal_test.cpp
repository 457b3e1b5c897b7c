/*
 * Checks that Debug follows the live flag through a derived context: off gives no line, switched
 * on gives one, and a context without the flag gives none, so exactly one entry remains.
 */
#include "libs/journal/journal.h"

#include <gtest/gtest.h>

#include "libs/journal/debug_flag.h"

namespace {

TEST(Journal, DebugLinesFollowTheLiveFlagOfTheContext) {
  journal::ScopedCapture cap;
  auto flag = std::make_shared<bool>(false);
  ctx::Context pass = journal::WithDebugFlag(ctx::Background(), flag);
  ctx::Context request = ctx::WithValue(pass, "other", 1);
  journal::Debug(request, "hidden");
  *flag = true;  // the pass turns debug on after its context was made
  journal::Debug(request, "shown");
  journal::Debug(ctx::Background(), "no flag, no line");
  auto lines = cap.sink().Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 4);
  EXPECT_EQ(lines[0].message, "[DEBUG] shown");
}

}  // namespace
