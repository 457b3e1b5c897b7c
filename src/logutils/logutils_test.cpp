/*
 * Captures journal output to check two things: that several line forms come out with their
 * expected text and priority, and that debug output follows the Debug flag carried in the context.
 */
#include "logutils/logutils.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"

namespace {

// Builds a context on top of Background whose values struct has Debug set to on.
ctx::Context WithDebug(bool on) {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Debug = on;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

TEST(Logutils, LineFormsAndPriorities) {
  journal::ScopedCapture cap;
  logutils::RulesProcessWarn("M", "u", "d", "T");
  logutils::MilterInfo("a@x", {"b@x", "c@x"}, "ok");
  logutils::InvalidIniSection("WEB");
  logutils::ServiceWarning("SMTP", "too many connections");
  EXPECT_TRUE(cap.sink().Has(4, "[Rules process MID=M] (u@d) T"));
  EXPECT_TRUE(cap.sink().Has(6, "[Milter scanner] (from: [a@x] to: [b@x, c@x]) ok"));
  EXPECT_TRUE(cap.sink().Has(3, "[SYSTEM] Invalid INI section (WEB)"));
  EXPECT_TRUE(cap.sink().Has(4, "[SMTP] too many connections"));
}

TEST(Logutils, DebugFollowsTheFlag) {
  journal::ScopedCapture cap;
  // With the flag off, a debug call must leave the capture empty.
  journal::Debug(WithDebug(false), commerr::New("hidden"));
  EXPECT_TRUE(cap.sink().Entries().empty());

  ctx::Context on = WithDebug(true);
  commerr::Error traced = commerr::Trace(commerr::New("boom"));
  journal::Debug(on, traced);
  logutils::NewCtlLogger(on).Println("a", 2, std::string("c"));
  auto e = cap.sink().Entries();
  // There are four entries: one for the traced error, then one for each Println argument in order,
  // each with a "[DEBUG] " prefix. The first entry is at priority 4.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].priority, 4);
  EXPECT_EQ(e[0].message, "[DEBUG] " + traced.Text());
  EXPECT_EQ(e[1].message, "[DEBUG] a");
  EXPECT_EQ(e[2].message, "[DEBUG] 2");
  EXPECT_EQ(e[3].message, "[DEBUG] c");
}

}  // namespace
