/*
 * Tests MigrateRules on single conditions and on a mixed rule list. RuleWith wraps the given
 * conditions in one named rule with an "and" condition record. Each table case is run as the first
 * condition of a new one-rule list.
 */
#include "libs/rules_options/rules_options.h"

#include <gtest/gtest.h>

namespace rules_options {
namespace {

using osteltypes::RuleConditionStruct;
using osteltypes::RuleStruct;
using Cond = std::vector<std::string>;
using Rules = std::vector<std::shared_ptr<RuleStruct>>;

std::shared_ptr<RuleStruct> RuleWith(std::vector<Cond> conds) {
  auto r = std::make_shared<RuleStruct>();
  r->Name = "r";
  r->Condition = std::make_shared<RuleConditionStruct>();
  r->Condition->Op = "and";
  r->Condition->Conditions = std::move(conds);
  return r;
}

// Cases check that the name must match in exact case, that fewer than three items block the
// rewrite, and that items after the value are kept.
TEST(MigrateRules, RewritesOnlyExactFromAndToHeaderConditions) {
  struct Case {
    Cond in;
    Cond want;
    bool changed;
  } cases[] = {
      {{"header", "From", "=", "a@b.test"}, {"from", "=", "a@b.test"}, true},
      {{"header", "To", "==", "x y", "extra"}, {"to", "==", "x y", "extra"}, true},
      {{"header", "To", "="}, {"to", "="}, true},
      {{"header", "FROM", "=", "v"}, {"header", "FROM", "=", "v"}, false},
      {{"header", "from", "=", "v"}, {"header", "from", "=", "v"}, false},
      {{"header", "Subject", "=", "v"}, {"header", "Subject", "=", "v"}, false},
      {{"header", "From"}, {"header", "From"}, false},
      {{"Header", "From", "=", "v"}, {"Header", "From", "=", "v"}, false},
      {{"from", "=", "v"}, {"from", "=", "v"}, false},
      {{}, {}, false},
  };
  for (const auto& tc : cases) {
    Rules rules{RuleWith({tc.in})};
    EXPECT_EQ(MigrateRules(rules), tc.changed) << ::testing::PrintToString(tc.in);
    EXPECT_EQ(rules[0]->Condition->Conditions[0], tc.want);
  }
}

// The list holds a rule with two conditions, a rule with no condition record, a rule with a To
// condition and a null entry. Only the header conditions on From and To may change, while the
// other condition, the operator, the disabled flag and the action stay as they were. A second run
// reports no change.
TEST(MigrateRules, ConvertsEveryRuleOnceAndLeavesTheRestAlone) {
  auto action = std::make_shared<osteltypes::RuleActionStruct>();
  action->Actions = {{"move", "Spam"}};
  auto first = RuleWith({{"header", "Subject", "=", "s"}, {"header", "From", "=", "a"}});
  first->Disabled = true;
  first->Action = action;
  auto bare = std::make_shared<RuleStruct>();  // no condition record
  Rules rules{first, bare, RuleWith({{"header", "To", "=", "b"}}), nullptr};
  ASSERT_TRUE(MigrateRules(rules));
  EXPECT_EQ(first->Condition->Conditions,
            (std::vector<Cond>{{"header", "Subject", "=", "s"}, {"from", "=", "a"}}));
  EXPECT_EQ(first->Condition->Op, "and");
  EXPECT_TRUE(first->Disabled);
  EXPECT_EQ(first->Action, action);
  EXPECT_EQ(rules[2]->Condition->Conditions, (std::vector<Cond>{{"to", "=", "b"}}));
  EXPECT_FALSE(MigrateRules(rules));  // a second pass finds nothing left
  Rules empty;
  EXPECT_FALSE(MigrateRules(empty));
}

}  // namespace
}  // namespace rules_options
