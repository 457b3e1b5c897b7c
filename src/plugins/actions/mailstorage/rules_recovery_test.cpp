/*
 * Tests the rules, recovery and daily-counter facades against one fake storage, "st", registered
 * for a.test. RulesTest serves the incoming and outgoing lists from member vectors through get and
 * save actions. Both actions deep-copy, and save counts each call and can be made to fail. Facade
 * edits therefore reach the store only through a save. CountersTest installs per-test lambdas that
 * play the counters and recovery state and check the argument names they receive.
 */
#include "plugins/actions/mailstorage/rules_recovery.h"

#include <gtest/gtest.h>

#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::mailstorage {
namespace {

using osteltypes::DoArgs;
using osteltypes::ErrUnknownResultType;
using osteltypes::RecordList;
using osteltypes::RuleStruct;
using osteltypes::Text;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeStorage;
using ostel_testing::PassEnv;
using Cond = std::vector<std::string>;

// Every rule gets a non-null Condition, so tests can index Conditions directly.
std::shared_ptr<RuleStruct> Rule(const std::string& name, std::vector<Cond> conds = {}) {
  auto r = std::make_shared<RuleStruct>();
  r->Name = name;
  r->Condition = std::make_shared<osteltypes::RuleConditionStruct>();
  r->Condition->Conditions = std::move(conds);
  return r;
}

// Rule lists are compared by name, in order.
std::vector<std::string> Names(const RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r->Name);
  return out;
}

// A storage that keeps the incoming and outgoing rule lists of one domain in memory, as
// deep copies, so that a facade's in-place edits reach it only through a save.
class RulesTest : public ::testing::Test {
 protected:
  RulesTest() {
    // The record maps a.test to plugin "st" with the given storage name. Serve then binds each get
    // and save pair to its own vector.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"a.test", "st", "Storage"}));
    Serve("get_parsed_global_rules", "save_global_rules", incoming_);
    Serve("get_parsed_outgoing_global_rules", "save_outgoing_global_rules", outgoing_);
  }
  // Copying RuleStruct alone would copy the Condition pointer and share it. The Condition is
  // copied as well so a conversion in the facade can't alter the store.
  static RuleList Copy(const RuleList& in) {
    RuleList out;
    for (const auto& r : in) {
      auto c = std::make_shared<RuleStruct>(*r);
      if (r->Condition)
        c->Condition = std::make_shared<osteltypes::RuleConditionStruct>(*r->Condition);
      out.push_back(c);
    }
    return out;
  }
  // store is captured by reference. It names a member, so it outlives the actions for the whole
  // test.
  void Serve(const std::string& get, const std::string& save, RuleList& store) {
    st_->actions[get] = [&store](const ctx::Context&, DoArgs& a) -> commerr::Result<std::any> {
      // Any domain other than a.test fails, which exposes a wrong "mail_domain" argument.
      if (std::any_cast<Text>(a["mail_domain"]) != "a.test") return commerr::Err(ErrFakeFailure);
      return std::any(RecordList<RuleStruct>(Copy(store)));
    };
    st_->actions[save] = [this, &store](const ctx::Context&,
                                        DoArgs& a) -> commerr::Result<std::any> {
      // saves_ counts before the failure check, so a failed save still counts as an attempt.
      ++saves_;
      if (fail_save_) return commerr::Err(ErrFakeFailure);
      store = Copy(std::any_cast<RecordList<RuleStruct>>(a["rules"]));
      return std::any();
    };
  }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeStorage> st_ = env_.Add(std::make_shared<FakeStorage>("st"));
  RuleList incoming_, outgoing_;
  int saves_ = 0;
  bool fail_save_ = false;
};

TEST_F(RulesTest, IncomingRulesAreConvertedOnceAndWrittenBack) {
  // Only "old" uses the older "header" form. The conversion must turn {"header","From","=","x@y"}
  // into {"from","=","x@y"}.
  incoming_ = {Rule("old", {{"header", "From", "=", "x@y"}}),
               Rule("cur", {{"header", "Subject", "=", "s"}})};
  auto got = GetParsedGlobalRules(c_, "a.test");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)[0]->Condition->Conditions[0], (Cond{"from", "=", "x@y"}));
  // One save writes back the whole converted list.
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(incoming_[0]->Condition->Conditions[0], (Cond{"from", "=", "x@y"}));
  ASSERT_TRUE(GetParsedGlobalRules(c_, "a.test"));
  EXPECT_EQ(saves_, 1);  // nothing left to convert, nothing written
}

TEST_F(RulesTest, FailedWriteBackReturnsNoRulesAndKeepsTheOldForm) {
  incoming_ = {Rule("old", {{"header", "To", "=", "x@y"}})};
  fail_save_ = true;
  auto got = GetParsedGlobalRules(c_, "a.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(commerr::Is(got.error(), ErrFakeFailure));
  // The failed save left the store untouched, and the deep copy kept the conversion out of it, so
  // the older form remains.
  EXPECT_EQ(incoming_[0]->Condition->Conditions[0][0], "header");
}

TEST_F(RulesTest, OutgoingRulesAreEditedByIndex) {
  struct Case {
    const char* what;
    int64_t index;
    std::vector<std::string> want;  // empty: "no rule with this index"
  } cases[] = {
      {"remove", 0, {"b", "c"}},
      {"remove", 2, {"a", "b"}},
      {"remove", 3, {}},
      {"remove", -1, {}},
      {"update", 2, {"a", "b", "new"}},
      {"update", 0, {"new", "b", "c"}},
      {"update", 3, {}},
      {"update", -1, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.what) + " " + std::to_string(tc.index));
    // The list and counter are reset per case, so each case starts from a, b, c with no saves.
    outgoing_ = {Rule("a"), Rule("b"), Rule("c")};
    saves_ = 0;
    Error err = std::string(tc.what) == "remove"
                    ? RemoveOutgoingGlobalRule(c_, "a.test", tc.index)
                    : UpdateOutgoingGlobalRule(c_, "a.test", Rule("new"), tc.index);
    // An out-of-range index must fail before any save and leave the list as it was.
    if (tc.want.empty()) {
      EXPECT_TRUE(commerr::Is(err, ErrNoRuleWithIndex));
      EXPECT_EQ(saves_, 0);
      EXPECT_EQ(Names(outgoing_), (std::vector<std::string>{"a", "b", "c"}));
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(saves_, 1);
      EXPECT_EQ(Names(outgoing_), tc.want);
    }
  }
  // Removal reports the index failure untraced, update traced.
  EXPECT_EQ(RemoveOutgoingGlobalRule(c_, "a.test", 9), ErrNoRuleWithIndex);
  EXPECT_NE(UpdateOutgoingGlobalRule(c_, "a.test", Rule("n"), 9), ErrNoRuleWithIndex);
  // Add appends at the end.
  ASSERT_FALSE(AddOutgoingGlobalRule(c_, "a.test", Rule("d")));
  EXPECT_EQ(Names(outgoing_), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(RulesTest, WrongAnswerKindAndUnknownDomain) {
  st_->actions["get_parsed_outgoing_global_rules"] = [](const ctx::Context&, DoArgs&) {
    // The get action answers with Text where a rule list is expected.
    return commerr::Result<std::any>(std::any(Text("nope")));
  };
  auto r = GetParsedOutgoingGlobalRules(c_, "a.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrUnknownResultType));
  // Add reads before changing, so the wrong answer kind stops it before any save.
  EXPECT_TRUE(commerr::Is(AddOutgoingGlobalRule(c_, "a.test", Rule("x")), ErrUnknownResultType));
  // b.test has no record, so the exact lookup finds no plugin.
  EXPECT_TRUE(commerr::Is(GetParsedGlobalRules(c_, "b.test").error(), ErrPluginForDomainNotFound));
}

class CountersTest : public ::testing::Test {
 protected:
  CountersTest() { EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"a.test", "st", "Storage"})); }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeStorage> st_ = env_.Add(std::make_shared<FakeStorage>("st"));
};

TEST_F(CountersTest, DailySentCounters) {
  std::map<std::string, int64_t> counts;
  // Counts are kept per "email|type" key, matching the type string that the getters send.
  st_->actions["inc_daily_sent_msg_count"] = [&](const ctx::Context&, DoArgs& a) {
    auto email = std::any_cast<Text>(a["email"]);
    counts[email + "|internal_count"] += std::any_cast<osteltypes::Integer>(a["internal_count"]);
    counts[email + "|external_count"] += std::any_cast<osteltypes::Integer>(a["external_count"]);
    return commerr::Result<std::any>(std::any());
  };
  st_->actions["get_daily_sent_msg_count"] = [&](const ctx::Context&, DoArgs& a) {
    auto key = std::any_cast<Text>(a["email"]) + "|" + std::any_cast<Text>(a["type"]);
    return commerr::Result<std::any>(std::any(osteltypes::Integer(counts[key])));
  };
  st_->actions["reset_daily_sent_msg_count"] = [&](const ctx::Context&, DoArgs& a) {
    EXPECT_EQ(std::any_cast<Text>(a["mail_domain"]), "a.test");
    counts.clear();
    return commerr::Result<std::any>(std::any());
  };
  ASSERT_FALSE(IncDailySentMsgCount(c_, "a.test", "u@a.test", 2, 3));
  ASSERT_FALSE(IncDailySentMsgCount(c_, "a.test", "u@a.test", 1, 0));
  // Internal is 2 + 1 = 3, and external is 3 + 0 = 3.
  EXPECT_EQ(*GetInternalDailySentMsgCount(c_, "a.test", "u@a.test"), 3);
  EXPECT_EQ(*GetExternalDailySentMsgCount(c_, "a.test", "u@a.test"), 3);
  ASSERT_FALSE(ResetDailySentMsgCount(c_, "a.test"));
  EXPECT_EQ(*GetExternalDailySentMsgCount(c_, "a.test", "u@a.test"), 0);
  // Zero counts look nothing up, so even a domain without storage succeeds.
  st_->ClearCalls();
  // Both counts are 0, so the call returns before looking up nowhere.test and makes no call to the
  // storage.
  EXPECT_FALSE(IncDailySentMsgCount(c_, "nowhere.test", "u@nowhere.test", 0, 0));
  EXPECT_TRUE(st_->Calls().empty());
  // A nonzero count needs the lookup, which fails because nowhere.test has no record.
  EXPECT_TRUE(commerr::Is(IncDailySentMsgCount(c_, "nowhere.test", "u@nowhere.test", 1, 0),
                          ErrPluginForDomainNotFound));
  EXPECT_TRUE(commerr::Is(ResetDailySentMsgCount(c_, "nowhere.test"), ErrPluginForDomainNotFound));
  st_->actions["get_daily_sent_msg_count"] = [](const ctx::Context&, DoArgs&) {
    return commerr::Result<std::any>(commerr::Err(ErrFakeFailure));
  };
  auto failed = GetExternalDailySentMsgCount(c_, "a.test", "u@a.test");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), ErrFakeFailure));
  // The error is wrapped: commerr::Is still finds ErrFakeFailure, but the value is not equal to
  // it.
  EXPECT_NE(failed.error(), ErrFakeFailure);  // traced
}

TEST_F(CountersTest, RecoveryFacades) {
  bool hidden = false;
  st_->actions["recovery_get_hide"] = [&](const ctx::Context&, DoArgs& a) {
    EXPECT_EQ(std::any_cast<Text>(a["user"]), "bob");
    return commerr::Result<std::any>(std::any(osteltypes::Flag(hidden)));
  };
  st_->actions["recovery_set_hide"] = [&](const ctx::Context&, DoArgs& a) {
    hidden = std::any_cast<osteltypes::Flag>(a["hide"]);
    return commerr::Result<std::any>(std::any());
  };
  st_->actions["recovery_is_enabled"] = [](const ctx::Context&, DoArgs&) {
    // Integer is not the Flag kind that IsRecoveryEnabled requires.
    return commerr::Result<std::any>(std::any(osteltypes::Integer(1)));  // wrong kind
  };
  st_->actions["get_deleted_msg_count"] = [](const ctx::Context&, DoArgs& a) {
    EXPECT_EQ(std::any_cast<Text>(a["local_part"]), "bob");
    EXPECT_EQ(std::any_cast<Text>(a["mail_domain"]), "a.test");
    EXPECT_EQ(std::any_cast<Text>(a["path"]), "Trash");
    return commerr::Result<std::any>(std::any(osteltypes::Count(7)));
  };
  ASSERT_FALSE(SetRecoveryHide(c_, "a.test", "bob", true));
  EXPECT_TRUE(*GetRecoveryHide(c_, "a.test", "bob"));
  EXPECT_TRUE(commerr::Is(IsRecoveryEnabled(c_, "a.test").error(), ErrUnknownResultType));
  // The argument order puts the local part first, and the action checks it arrives under
  // "local_part".
  EXPECT_EQ(*GetDelMsgCount(c_, "bob", "a.test", "Trash"), 7u);
}

}  // namespace
}  // namespace plugins::actions::mailstorage
