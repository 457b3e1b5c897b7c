/*
 * Tests the rules JSON functions: a round trip keeps the rules and their lists in order, the exact
 * written text, null and missing fields reading as empty, rejection of wrong shapes, and invalid
 * UTF-8 that is written rather than thrown.
 */
#include "libs/osteltypes/rules_json.h"

#include <gtest/gtest.h>

namespace osteltypes {
namespace {

// Always sets both Condition and Action, even with empty lists, whereas a default RuleStruct has
// neither.
RuleStruct Rule(std::string name, bool disabled, std::string op,
                std::vector<std::vector<std::string>> conds,
                std::vector<std::vector<std::string>> acts) {
  RuleStruct r;
  r.Name = std::move(name);
  r.Disabled = disabled;
  r.Condition = std::make_shared<RuleConditionStruct>(RuleConditionStruct{op, std::move(conds)});
  r.Action = std::make_shared<RuleActionStruct>(RuleActionStruct{std::move(acts)});
  return r;
}

void ExpectSame(const RuleStruct& a, const RuleStruct& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Disabled, b.Disabled);
  // Presence is asserted first, so the dereferences below run only when both sides have the part.
  ASSERT_EQ(bool(a.Condition), bool(b.Condition));
  ASSERT_EQ(bool(a.Action), bool(b.Action));
  if (a.Condition) {
    EXPECT_EQ(a.Condition->Op, b.Condition->Op);
    EXPECT_EQ(a.Condition->Conditions, b.Condition->Conditions);
  }
  if (a.Action) {
    EXPECT_EQ(a.Action->Actions, b.Action->Actions);
  }
}

// Uses a non-ASCII name, a rule with empty lists, and a bare rule with neither part, to check that
// every case survives writing and reading.
TEST(RulesJSON, RoundTripKeepsOrder) {
  std::vector<RuleStruct> rules = {
      Rule("Первое", false, "or",
           {{"header", "Subject", "contains", "b"}, {"from", "=", "a@x.test"}, {"to", "=", "z"}},
           {{"move", "Junk"}, {"flag", "\\Seen"}, {"stop"}}),
      Rule("second", true, "and", {}, {}),
  };
  // bare leaves Condition and Action null, so the round trip must keep them null rather than
  // creating empty parts.
  RuleStruct bare;
  bare.Name = "bare";
  rules.push_back(bare);
  auto back = RulesFromJSON(RulesToJSON(rules));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) ExpectSame((*back)[i], rules[i]);
}

// The exact text is pinned, so any change of key order or spacing fails here.
TEST(RulesJSON, WrittenForm) {
  RuleStruct r = Rule("n", false, "and", {{"from", "=", "a"}}, {{"stop"}});
  EXPECT_EQ(
      RuleToJSON(r),
      R"({"Name":"n","Disabled":false,"Condition":{"Op":"and","Conditions":[["from","=","a"]]},)"
      R"("Action":{"Actions":[["stop"]]}})");
  RuleStruct none;
  EXPECT_EQ(RuleToJSON(none), R"({"Name":"","Disabled":false,"Condition":null,"Action":null})");
  EXPECT_EQ(RulesToJSON({}), "[]");
}

TEST(RulesJSON, ReadsMissingAndNullAsEmpty) {
  // Condition with a null Conditions still makes a Condition, whose list is empty.
  auto r = RuleFromJSON(R"({"Name":"x","Condition":{"Conditions":null},"Action":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "x");
  EXPECT_FALSE(r->Disabled);
  ASSERT_TRUE(r->Condition);
  EXPECT_TRUE(r->Condition->Conditions.empty());
  EXPECT_FALSE(r->Action);
  auto list = RulesFromJSON("null");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(RulesJSON, RefusesWrongShapes) {
  // Covers parse failures, a non-array top level, a non-object rule, and one wrong type for each
  // field.
  for (const char* bad :
       {"", "{", "{}", "[1]", R"([{"Name":1}])", R"([{"Disabled":"yes"}])", R"([{"Condition":[]}])",
        R"([{"Condition":{"Conditions":[[1]]}}])", R"([{"Action":{"Actions":"x"}}])"}) {
    auto r = RulesFromJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidRulesJSON)) << bad;
  }
}

// Dump's replace handler writes the invalid bytes as replacement characters, so the check is only
// that the name read back is non-empty, not equal.
TEST(RulesJSON, InvalidUtf8IsWrittenNotThrown) {
  RuleStruct r;
  r.Name = "\xff\xfe";
  auto back = RuleFromJSON(RuleToJSON(r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Name.empty());
}

}  // namespace
}  // namespace osteltypes
