/*
 * Tests for the outgoing rules pass and the moderation lookups, run against a RulesEnv that
 * supplies the context, the stored rules, the daily counts and the held records. Each test sets
 * env_.rules, builds a fresh envelope with Info, and calls Run, which parses kMsg and runs
 * GlobalRulesProcess. It then checks both the returned outcome and the changes made to the
 * envelope in place. Table-driven tests reset the rules on every case, so one case cannot affect
 * the next.
 */
#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/rules/outgoing_rules/testing/rules_env.h"
#include "mailengine/rules/outgoing_rules/vocabulary.h"

namespace mailengine::rules::outgoing_rules {
namespace {

using testing::Rule;
using Strings = std::vector<std::string>;

// The notice test reads the subject "Plans" back from this message.
const std::string kMsg = "From: bob@a.test\r\nSubject: Plans\r\n\r\nhello\r\n";

class OutgoingRulesTest : public ::testing::Test {
 protected:
  // The defaults give one recipient in the pass's domain "a.test" and one outside it, so the
  // internal and external rules each hit exactly one recipient.
  osteltypes::QueueMessage Info(Strings rcpts = {"carol@a.test", "dave@far.test"}) {
    osteltypes::QueueMessage m;
    m.SenderEmail = "bob@a.test";
    m.Recipients = std::move(rcpts);
    m.ID = "0123@mx.a.test";
    return m;
  }
  // The parsed message is kept in a member so it outlives the call; an empty held means this is
  // not a release run.
  commerr::Result<RulesOutcome> Run(osteltypes::QueueMessage& info, const std::string& held = "") {
    view_ = env_.View(kMsg);
    return GlobalRulesProcess(env_.c, "sid1", "a.test", info, *view_, held);
  }

  testing::RulesEnv env_;
  std::shared_ptr<osteltypes::ImapMessage> view_;
};

TEST_F(OutgoingRulesTest, NoRulesLeaveTheMessageAlone) {
  auto info = Info();
  auto r = Run(info, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->discard);
  EXPECT_FALSE(r->response);
  EXPECT_EQ(r->smarthost, "");
  EXPECT_EQ(r->moderatedMsgSenderHeaderValue, "");
  EXPECT_EQ(info.SenderEmail, "bob@a.test");
  EXPECT_EQ(info.Recipients, (Strings{"carol@a.test", "dave@far.test"}));
}

// Verdicts are kept per reason, and a later verdict for the same reason replaces an earlier one.
// So reject_any followed by allow_any keeps everyone, while allow_external cannot lift reject_any.
TEST_F(OutgoingRulesTest, VerdictsByReason) {
  struct Case {
    const char* name;
    std::vector<testing::Rows> actions;  // one rule per entry, condition "all"
    Strings kept;                     // empty: discarded
  };
  const std::vector<Case> cases = {
      {"a later allow lifts its own reason",
       {{{"reject_any"}}, {{"allow_any"}}},
       {"carol@a.test", "dave@far.test"}},
      {"an allow of another reason does not", {{{"reject_any"}}, {{"allow_external"}}}, {}},
      {"an earlier allow is overwritten", {{{"allow_any"}}, {{"reject_any"}}}, {}},
      {"external only", {{{"reject_external"}}}, {"carol@a.test"}},
      {"group address", {{{"reject_groups", "carol@a.test"}}}, {"dave@far.test"}},
      {"in group", {{{"reject_in_group", "sales"}}}, {"dave@far.test"}},
      {"allow_in_group lifts in_groups from all",
       {{{"reject_in_group", "sales"}}, {{"allow_in_group", "x"}}},
       {"carol@a.test", "dave@far.test"}},
      {"allow_groups lifts groups",
       {{{"reject_groups", "carol@a.test"}, {"allow_groups", "g@a.test"}}},
       {"carol@a.test", "dave@far.test"}},
      {"two reasons need two allows",
       {{{"reject_external"}, {"reject_any"}}, {{"allow_any"}}},
       {"carol@a.test"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    env_.rules.clear();
    for (size_t i = 0; i < tc.actions.size(); ++i)
      env_.rules.push_back(Rule("r" + std::to_string(i + 1), "and", {{"all"}}, tc.actions[i]));
    auto info = Info();
    auto r = Run(info);
    ASSERT_TRUE(r) << r.error().Text();
    // The message is discarded exactly when the case expects no recipients to remain.
    EXPECT_EQ(r->discard, tc.kept.empty());
    if (!tc.kept.empty()) {
      EXPECT_EQ(info.Recipients, tc.kept);
    }
  }
}

TEST_F(OutgoingRulesTest, BlockedRecipientIsLoggedOnceAndOthersStay) {
  // The same reason given twice in one rule still produces only one log line for the blocked
  // recipient, and the internal recipient is kept.
  env_.rules = {Rule("no external", "and", {{"all"}}, {{"reject_external"}, {"reject_external"}})};
  journal::ScopedCapture cap;
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r);
  EXPECT_EQ(info.Recipients, Strings{"carol@a.test"});
  int blocked = 0;
  for (const auto& e : cap.sink().Entries())
    if (e.message.find("Recipient blocked") != std::string::npos) ++blocked;
  EXPECT_EQ(blocked, 1);
  // Both lines are logged at level 6, prefixed with the session ID.
  EXPECT_TRUE(cap.sink().Has(6,
                             "[SMTP session SID=sid1] Recipient blocked by outgoing rules. "
                             "Recipient: dave@far.test, Rule: no external, Reason: external, "
                             "Message ID: 0123@mx.a.test"));
  EXPECT_TRUE(cap.sink().Has(
      6, "[SMTP session SID=sid1] Applied outgoing rule: no external. Message ID: 0123@mx.a.test"));
}

// A count equal to the limit blocks: a limit of 10 passes 9 and blocks 10, and a limit of 0 blocks
// at 0. "+3" is accepted, and the other direction's count does not matter. "1x" and " 1" fail the
// pass with errRulesBadLimit.
TEST_F(OutgoingRulesTest, DailyCountLimits) {
  struct Case {
    const char* action;
    const char* limit;
    int64_t external, internal;
    int want;  // 1 passes, 0 blocked, -1 fails
  };
  const Case cases[] = {
      {"reject_external_count", "10", 9, 0, 1},  {"reject_external_count", "10", 10, 0, 0},
      {"reject_external_count", "0", 0, 0, 0},   {"reject_external_count", "+3", 2, 50, 1},
      {"reject_internal_count", "3", 50, 3, 0},  {"reject_internal_count", "3", 50, 2, 1},
      {"reject_internal_count", "1x", 0, 0, -1}, {"reject_internal_count", " 1", 0, 0, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.action) + " " + tc.limit);
    env_.rules = {Rule("limit", "and", {{"all"}}, {{tc.action, tc.limit}})};
    env_.external = tc.external;
    env_.internal = tc.internal;
    auto info = Info();
    auto r = Run(info);
    if (tc.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::Is(r.error(), errRulesBadLimit));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->discard, tc.want == 0);
  }
}

// A broken rule fails the whole pass even after a valid rule has applied, and the error text names
// the broken rule in quotes.
TEST_F(OutgoingRulesTest, BrokenStoredRulesFailThePassNamingTheRule) {
  struct Case {
    std::shared_ptr<osteltypes::RuleStruct> rule;
    commerr::Error err;
  };
  // The rule is built with no rows, then its pointer is reset, giving a stored rule with no action
  // at all.
  auto noAction = Rule("no action", "and", {{"all"}}, {});
  noAction->Action.reset();
  auto noCond = Rule("no condition", "and", {}, {{"reject_any"}});
  noCond->Condition.reset();
  const std::vector<Case> cases = {
      {Rule("bad op", "and", {{"to", "=~", "x"}}, {{"reject_any"}}), errRulesUnknownCompareOp},
      {Rule("bad action", "and", {{"all"}}, {{"bounce"}}), errRulesUnknownAction},
      {Rule("short action", "and", {{"all"}}, {{"copy_to"}}), errRulesMissingArgs},
      {Rule("bad pattern", "and", {{"all"}}, {{"transform_to_address", "(x => y"}}),
       errRulesBadPattern},
      {noAction, errRulesNoAction},
      {noCond, errRulesNoCondition},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rule->Name);
    env_.rules = {Rule("fine", "and", {{"all"}}, {{"allow_any"}}), tc.rule};
    auto info = Info();
    auto r = Run(info);
    ASSERT_FALSE(r);
    EXPECT_TRUE(commerr::Is(r.error(), tc.err)) << r.error().Text();
    EXPECT_NE(r.error().Text().find("rule \"" + tc.rule->Name + "\""), std::string::npos);
    // Disabled, the same rule is never built.
    tc.rule->Disabled = true;
    info = Info();
    EXPECT_TRUE(Run(info));
  }
}

// Since everyone is blocked, the pass returns before rewriting the envelope. The recipients stay
// as they arrived, the copy goes nowhere, and only the notice is queued.
TEST_F(OutgoingRulesTest, CopyToWithEveryRecipientBlockedQueuesNothingButTheNotice) {
  env_.rules = {
      Rule("r", "and", {{"all"}},
           {{"copy_to", "archive@a.test"}, {"reject_any"}, {"send_response", "Blocked"}})};
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->discard);
  EXPECT_EQ(info.Recipients, (Strings{"carol@a.test", "dave@far.test"}));
  ASSERT_TRUE(r->response);
  EXPECT_EQ(r->response->SenderEmail, "delivery-daemon@a.test");
  EXPECT_EQ(r->response->Recipients, Strings{"bob@a.test"});
  // The HELO of the notice is the server name that the environment supplies.
  EXPECT_EQ(r->response->Helo, "mx.a.test");
  EXPECT_EQ(r->response->IP, "127.0.0.1");
  EXPECT_NE(r->response->ID, info.ID);
  // The read position is moved back to the start before the written notice is read back.
  ASSERT_TRUE(r->response->ReaderWriter->Seek(0, osteltypes::kSeekStart));
  auto bytes = r->response->ReaderWriter->ReadAll();
  ASSERT_TRUE(bytes);
  auto notice = env_.View(*bytes);
  auto text = notice->GetDecodedText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Blocked\n\nID письма: 0123@mx.a.test\nТема: Plans\nОтправитель: bob@a.test\n"
            "Получатель: carol@a.test, dave@far.test\n");
  // The notice's To header is the first original recipient, even though its envelope goes to the
  // sender.
  EXPECT_EQ(notice->GetHeader()->Get("To"), "carol@a.test");
}

// A response with nothing blocked builds no notice.
TEST_F(OutgoingRulesTest, ResponseAloneBuildsNoNotice) {
  env_.rules = {Rule("r", "and", {{"all"}}, {{"send_response", "Hi"}})};
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->response);
  EXPECT_FALSE(r->discard);
}

// Each rule's smart host replaces the one before, so r2's value wins in full, credentials
// included.
TEST_F(OutgoingRulesTest, LastSmartHostWinsAndTheLogHidesItsCredentials) {
  env_.rules = {
      Rule("r1", "and", {{"all"}}, {{"send_via_smart-host", "first.test"}}),
      Rule("r2", "and", {{"all"}}, {{"send_via_smart-host", "us@er:p@ss@relay.test:587"}})};
  journal::ScopedCapture cap;
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->smarthost, "us@er:p@ss@relay.test:587");
  EXPECT_TRUE(cap.sink().Has(6,
                             "[SMTP session SID=sid1] Added smarthost from outgoing rules. "
                             "Smarthost: relay.test:587, Message ID: 0123@mx.a.test"));
  // No log entry may contain "ss@", which appears only in the credential part of the smart host.
  for (const auto& e : cap.sink().Entries()) EXPECT_EQ(e.message.find("ss@"), std::string::npos);
}

TEST_F(OutgoingRulesTest, ConditionsSeeTheEnvelopeAsItArrived) {
  env_.rules = {
      Rule("move", "and", {{"all"}},
           {{"transform_to_address", "*@(far.test) => a.test"},
            {"transform_from_address", "bob => rob"}}),
      Rule("copy", "and", {{"to", "==", "dave@far.test"}, {"from", "==", "bob@a.test"}},
           {{"copy_to", "log@far.test"}, {"transform_to_address", "far.test => b.test"}}),
  };
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r);
  EXPECT_EQ(info.SenderEmail, "rob@a.test");
  EXPECT_EQ(info.Recipients, (Strings{"carol@a.test", "dave@a.test", "log@b.test"}));
}

// The last premoderation action names the moderator. The sender stays bob despite the rewrite, the
// smart host is dropped, and the environment's id 42 is both returned and stored.
TEST_F(OutgoingRulesTest, PremoderationHoldsForTheModeratorOnly) {
  env_.rules = {Rule("hold", "and", {{"all"}},
                     {{"transform_from_address", "bob => rob"},
                      {"copy_to", "archive@a.test"},
                      {"send_via_smart-host", "relay.test"},
                      {"premoderation", "first@a.test"},
                      {"premoderation", "boss@a.test"}})};
  auto info = Info();
  auto r = Run(info);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(info.Recipients, Strings{"boss@a.test"});
  EXPECT_EQ(info.SenderEmail, "bob@a.test");
  EXPECT_EQ(r->smarthost, "");
  EXPECT_EQ(r->moderatedMsgSenderHeaderValue, "42");
  EXPECT_EQ(env_.held, (std::map<int64_t, std::string>{{42, "bob@a.test"}}));
}

// The release restores bob as sender, so the from condition matches. reject_external still
// applies, but no new hold is recorded and no notice is built.
TEST_F(OutgoingRulesTest, ReleaseRunsAsTheHeldSenderWithoutHoldOrNotice) {
  env_.rules = {
      Rule("hold", "and", {{"from", "==", "bob@a.test"}},
           {{"premoderation", "boss@a.test"}, {"reject_external"}, {"send_response", "Blocked"}})};
  auto info = Info();
  info.SenderEmail = "boss@a.test";
  auto r = Run(info, "bob@a.test");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->response);
  EXPECT_EQ(info.SenderEmail, "bob@a.test");
  EXPECT_EQ(info.Recipients, Strings{"carol@a.test"});
  EXPECT_EQ(r->moderatedMsgSenderHeaderValue, "bob@a.test");
  EXPECT_TRUE(env_.held.empty());
}

// A release is accepted only when the tag ends the Subject, has a space after the colon and a
// nonzero id, and the sender is a moderator in an enabled rule; any other case gives id 0. An
// unknown id, or one too large that clamps to the maximum, is an error.
TEST_F(OutgoingRulesTest, FindingARelease) {
  env_.held = {{42, "bob@a.test"}};
  env_.rules = {Rule("off", "and", {{"all"}}, {{"premoderation", "old@a.test"}}, true),
                Rule("hold", "and", {{"all"}}, {{"PreModeration", "Boss@a.test"}})};
  struct Case {
    const char* subject;  // nullptr: no Subject field
    const char* sender;
    int64_t id;  // -1: error
  };
  const Case cases[] = {
      {"Plans [OSTEL-MODERATION-ID: 42]", "boss@a.test", 42},
      {"Plans [ostel-Moderation-id: 42]", "BOSS@A.TEST", 42},
      {"[OSTEL-MODERATION-ID: 42] more", "boss@a.test", 0},
      {"Plans [OSTEL-MODERATION-ID: 42]", "carol@a.test", 0},
      {"Plans [OSTEL-MODERATION-ID: 42]", "old@a.test", 0},
      {"Plans [OSTEL-MODERATION-ID:42]", "boss@a.test", 0},
      {"Plans [OSTEL-MODERATION-ID: 0]", "boss@a.test", 0},
      {"Plans", "boss@a.test", 0},
      {nullptr, "boss@a.test", 0},
      {"Plans [OSTEL-MODERATION-ID: 43]", "boss@a.test", -1},
      {"Plans [OSTEL-MODERATION-ID: 99999999999999999999]", "boss@a.test", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.subject ? tc.subject : "(none)");
    auto view =
        env_.View(std::string(tc.subject ? "Subject: " + std::string(tc.subject) + "\r\n" : "") +
                  "From: x@far.test\r\n\r\nbody\r\n");
    auto r = TryGetModeratedMsgSender(env_.c, *view->GetHeader(), tc.sender);
    if (tc.id < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->id, tc.id);
    EXPECT_EQ(r->sender, tc.id ? "bob@a.test" : "");
  }
  // A falsy Error means success; deleting the same id a second time also returns no error.
  EXPECT_FALSE(DeleteModeratedMsgSender(env_.c, 42));
  EXPECT_TRUE(env_.held.empty());
  EXPECT_FALSE(DeleteModeratedMsgSender(env_.c, 42));
}

}  // namespace
}  // namespace mailengine::rules::outgoing_rules
