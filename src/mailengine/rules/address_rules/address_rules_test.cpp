/*
 * Exercises the address-rule store and its global pass over a PassEnv test environment. The Rule
 * helper builds a RuleStruct whose conditions are joined by "and". The fixture reads the setting
 * back either as raw stored text (Stored) or as parsed rule names (Names), and runs a pass through
 * Pass. The tests cover editing by index, concurrent adds, envelope rewriting in rule order, an
 * unset setting, and settings that must make the pass fail.
 */
#include "mailengine/rules/address_rules/address_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "libs/osteltypes/rules_json.h"
#include "mailengine/rules/outgoing_rules/vocabulary.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace mailengine::rules::address_rules {
namespace {

using osteltypes::RuleStruct;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;

// Each row is one condition or action: its first cell is the keyword and the rest are its
// arguments. disabled defaults to false, so only the "off" rule below sets it.
RuleStruct Rule(std::string name, Rows conds, Rows acts, bool disabled = false) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Disabled = disabled;
  r.Condition = std::make_shared<osteltypes::RuleConditionStruct>(
      osteltypes::RuleConditionStruct{"and", std::move(conds)});
  r.Action =
      std::make_shared<osteltypes::RuleActionStruct>(osteltypes::RuleActionStruct{std::move(acts)});
  return r;
}

class AddressRulesTest : public ::testing::Test {
 protected:
  // Returns the setting's text exactly as stored, so tests can compare it before and after refused
  // edits and against "[]".
  std::string Stored() { return *env_.settings().AddressRules->Rules.Get(env_.c); }
  // Returns rule names in stored order. If parsing fails, the EXPECT records it and an empty list
  // comes back, so the caller's comparison fails too.
  Strings Names() {
    Strings out;
    auto rules = GetParsedAddressGlobalRules(env_.c);
    EXPECT_TRUE(rules);
    if (rules)
      for (const auto& r : *rules) out.push_back(r.Name);
    return out;
  }
  // Runs a pass; the recipients come back sorted.
  commerr::Error Pass(std::string& sender, Strings& rcpts) {
    helpers::StringSet set;
    set.Extend(rcpts);
    // The sender is passed by reference and comes back rewritten in place. The recipients go
    // through a StringSet, so a rewrite that makes two addresses equal leaves one.
    commerr::Error e = GlobalRulesProcess(env_.c, sender, set);
    rcpts = set.Get();
    std::sort(rcpts.begin(), rcpts.end());
    return e;
  }
  ostel_testing::PassEnv env_;
};

TEST_F(AddressRulesTest, StoreEditsByIndex) {
  // A fresh environment starts with no rules.
  EXPECT_TRUE(GetParsedAddressGlobalRules(env_.c)->empty());
  ASSERT_FALSE(AddAddressGlobalRule(env_.c, Rule("a", {{"all"}}, {})));
  ASSERT_FALSE(AddAddressGlobalRule(env_.c, Rule("b", {{"all"}}, {})));
  // Index 1 is the second rule: the update replaces "b" in place and keeps its position.
  ASSERT_FALSE(UpdateAddressGlobalRule(env_.c, Rule("B", {{"all"}}, {}), 1));
  EXPECT_EQ(Names(), (Strings{"a", "B"}));
  std::string before = Stored();
  // With two rules, 2 is one past the end and -1 is below zero. Both update and remove must refuse
  // them with ErrNoRuleWithIndex.
  for (int64_t bad : {2, -1}) {
    EXPECT_TRUE(
        commerr::Is(UpdateAddressGlobalRule(env_.c, Rule("x", {}, {}), bad), ErrNoRuleWithIndex));
    EXPECT_TRUE(commerr::Is(RemoveAddressGlobalRule(env_.c, bad), ErrNoRuleWithIndex));
  }
  // A refused edit must leave the stored text unchanged.
  EXPECT_EQ(Stored(), before);
  ASSERT_FALSE(RemoveAddressGlobalRule(env_.c, 0));
  EXPECT_EQ(Names(), Strings{"B"});
  ASSERT_FALSE(RemoveAddressGlobalRule(env_.c, 0));
  // Removing the last rule leaves an empty JSON array, not an empty setting.
  EXPECT_EQ(Stored(), "[]");
}

// Four threads each add ten rules named 0 to 39. If two adds read the same list and both wrote it
// back, one rule would vanish and the count would fall below 40.
TEST_F(AddressRulesTest, ConcurrentEditsLoseNothing) {
  std::vector<std::thread> editors;
  for (int t = 0; t < 4; ++t)
    editors.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(AddAddressGlobalRule(env_.c, Rule(std::to_string(t * 10 + i), {}, {})));
    });
  for (auto& t : editors) t.join();
  EXPECT_EQ(Names().size(), 40u);
}

TEST_F(AddressRulesTest, PassRewritesTheEnvelope) {
  std::string sender = "Bob@old.test";
  Strings rcpts = {"carol@old.test", "dave@new.test", "erin@far.test"};
  ASSERT_FALSE(SaveAddressGlobalRules(
      env_.c, {Rule("move", {{"all"}},
                    {{"transform_to_address", "*@(old.test) => new.test"},
                     {"transform_from_address", "old.test => new.test"}}),
               // Sees the envelope from before the first rule, rewrites what it produced.
               Rule("then", {{"to", "==", "carol@old.test"}, {"from", "$", "@old.test"}},
                    {{"transform_to_address", "carol => dave"}}),
               Rule("lowered value misses capitals", {{"from", "==", "bob@old.test"}},
                    {{"transform_from_address", "Bob => x"}}),
               Rule("off", {{"all"}}, {{"transform_to_address", "* => y"}}, true)}));
  ASSERT_FALSE(Pass(sender, rcpts));
  EXPECT_EQ(sender, "Bob@new.test");
  EXPECT_EQ(rcpts, (Strings{"dave@new.test", "erin@far.test"}));
}

// Nothing is saved here, so the pass runs with an unset setting. It must succeed and change
// neither sender nor recipients.
TEST_F(AddressRulesTest, EmptySettingLeavesTheEnvelope) {
  std::string sender = "bob@a.test";
  Strings rcpts = {"c@a.test"};
  ASSERT_FALSE(Pass(sender, rcpts));
  EXPECT_EQ(sender, "bob@a.test");
  EXPECT_EQ(rcpts, Strings{"c@a.test"});
}

TEST_F(AddressRulesTest, FailuresFailThePass) {
  struct Case {
    const char* name;
    std::string setting;
    commerr::Error err;  // null: any error
  };
  namespace vocab = mailengine::rules::outgoing_rules;
  // The first two cases need only some error, from decoding or from the wrong JSON shape. The
  // others expect the outgoing-rules vocabulary errors: header and body conditions, and any action
  // but the two transforms, are refused here.
  const std::vector<Case> cases = {
      {"undecodable", "[{\"Name\": ", {}},
      {"not a list of rules", "{\"Name\": \"x\"}", {}},
      {"header is not a condition here",
       osteltypes::RulesToJSON({Rule("h", {{"header", "to", "=", "x"}}, {})}),
       vocab::errRulesUnknownCond},
      {"body is not a condition here",
       osteltypes::RulesToJSON({Rule("b", {{"body", "=", "x"}}, {})}), vocab::errRulesUnknownCond},
      {"only the transforms act", osteltypes::RulesToJSON({Rule("r", {{"all"}}, {{"reject_any"}})}),
       vocab::errRulesUnknownAction},
      {"bad operator", osteltypes::RulesToJSON({Rule("o", {{"to", "=>", "x"}}, {})}),
       vocab::errRulesUnknownCompareOp},
      {"bad pattern",
       osteltypes::RulesToJSON({Rule("p", {{"all"}}, {{"transform_from_address", "([ => x"}})}),
       vocab::errRulesBadPattern},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The setting is written directly rather than through SaveAddressGlobalRules, so text that
    // does not parse still reaches the pass.
    ASSERT_FALSE(env_.settings().AddressRules->Rules.Set(env_.c, tc.setting));
    std::string sender = "bob@a.test";
    Strings rcpts = {"c@a.test"};
    commerr::Error e = Pass(sender, rcpts);
    // Every case must fail the pass; the specific error is checked only when the case names one.
    ASSERT_TRUE(e);
    if (tc.err) {
      EXPECT_TRUE(commerr::Is(e, tc.err)) << e.Text();
    }
  }
}

}  // namespace
}  // namespace mailengine::rules::address_rules
