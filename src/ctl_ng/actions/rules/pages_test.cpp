// The list and edit pages drawn over the address store (the settings database alone): the
// cells of a row by list length, the switch and arrow captions, the new rule and the
// delete button by rule number, and the form error of a post without its operator.
#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "libs/osteltypes/rules_json.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "mailengine/rules/address_rules/address_rules.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ctl_ng::actions::rules {
namespace {

using plaztk::htmlprobe::Doc;
using Lines = std::vector<std::string>;

osteltypes::RuleStruct Named(const std::string& name, bool disabled = false) {
  osteltypes::RuleStruct r;
  r.Name = name;
  r.Disabled = disabled;
  r.Condition = std::make_shared<osteltypes::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Condition->Conditions = {{"to", "=", "a@example.test"}};
  r.Action = std::make_shared<osteltypes::RuleActionStruct>();
  r.Action->Actions = {{"transform_to_address", "*@(a.test) => b.test"}};
  return r;
}

class AddressPagesTest : public ::testing::Test {
 protected:
  void Store(const std::vector<osteltypes::RuleStruct>& rules) {
    ASSERT_FALSE(mailengine::rules::address_rules::SaveAddressGlobalRules(env_.c, rules));
  }
  // The content and the controls of the page, and its title.
  std::string Do(const std::string& action, plaztk::elements::Params p) {
    structs::Session s;
    auto r = actions::Do(env_.c, s, action, p);
    EXPECT_TRUE(r) << action;
    if (!r) return {};
    title_ = r->Title;
    std::string out = r->Block ? r->Block->Html(0) : "";
    for (const auto& el : r->Controls) out += el ? el->Html(0) : "";
    return out;
  }

  ostel_testing::PassEnv env_;
  std::string title_;
};

TEST_F(AddressPagesTest, ListRowsByLength) {
  struct {
    std::vector<osteltypes::RuleStruct> rules;
    Lines cellsPerRow;  // of each row: how many cells, and which hold a button
  } cases[] = {
      {{}, {}},
      {{Named("one")}, {"sn"}},
      {{Named("a"), Named("b", true), Named("c")}, {"sn.v", "sn^v", "sn^."}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rules.size());
    Store(tc.rules);
    const std::string html = Do("rules_address_global_list", {});
    Doc d(html);
    EXPECT_EQ(title_, "Глобальные правила для изменения адресов входящих писем");
    EXPECT_EQ(d.Count("//div[@class='alert alert-secondary']"), tc.rules.empty() ? 1u : 0u);
    EXPECT_EQ(d.String("//form[input[@value='Добавить правило']]/input[@name='rule_num']/@value"),
              "0");
    Lines got;
    for (size_t row = 1; row <= tc.rules.size(); ++row) {
      std::string cells;
      const std::string tr = "(//tbody/tr)[" + std::to_string(row) + "]";
      for (size_t cell = 1; cell <= d.Count(tr + "/td"); ++cell) {
        const std::string td = tr + "/td[" + std::to_string(cell) + "]";
        const std::string dir = d.String(td + "//input[@name='direction']/@value");
        cells += d.Count(td + "//form") == 0 ? '.'
                 : dir == "up"               ? '^'
                 : dir == "down"             ? 'v'
                 : cell == 1                 ? 's'
                                             : 'n';
      }
      got.push_back(cells);
      const bool off = tc.rules[row - 1].Disabled;
      EXPECT_EQ(d.String(tr + "/td[1]//button/@class"),
                off ? "btn btn-outline-secondary btn-sm btn-block"
                    : "btn btn-outline-success btn-sm btn-block");
      EXPECT_EQ(d.String(tr + "/td[2]//input[@type='submit']/@value"), tc.rules[row - 1].Name);
      EXPECT_EQ(d.String(tr + "/td[2]//input[@name='rule_num']/@value"), std::to_string(row));
      EXPECT_EQ(d.String(tr + "/td[2]/@style"), "min-width: 400px");
    }
    EXPECT_EQ(got, tc.cellsPerRow);
    // Fixed markup, not escaped text.
    if (tc.rules.size() == 3) {
      EXPECT_NE(html.find(">&#10003;</button>"), std::string::npos);
      EXPECT_NE(html.find(">&#8202;&#8198;&#8192;</button>"), std::string::npos);
      EXPECT_NE(html.find(">&#9650;</button>"), std::string::npos);
      EXPECT_NE(html.find(">&#9660;</button>"), std::string::npos);
    }
  }
}

TEST_F(AddressPagesTest, EditPageByRuleNumber) {
  Store({Named("a"), Named("b", true)});
  Doc fresh(Do("rules_address_global_rule_edit", {{"rule_num", "0"}}));
  EXPECT_EQ(title_, "Новое глобальное правило для изменения адресов входящих писем");
  EXPECT_EQ(fresh.Count("//input[@value='Удалить']"), 0u);
  EXPECT_EQ(fresh.String("//input[@name='rule_name']/@value"), "");
  // No identifying field: only the action, rule_num and the rule's state are hidden.
  EXPECT_EQ(fresh.Strings("//form[@id='rule_form']/input[@type='hidden'][@name!='']/@name"),
            (Lines{"action", "rule_num", "rule_disabled"}));

  Doc second(Do("rules_address_global_rule_edit", {{"rule_num", "2"}, {"err_msg", "<b>x"}}));
  EXPECT_EQ(title_, "Редактирование глобального правила для изменения адресов входящих писем");
  EXPECT_EQ(second.String("//input[@name='rule_name']/@value"), "b");
  EXPECT_EQ(second.String("//input[@name='rule_disabled']/@value"), "true");
  EXPECT_EQ(second.String("//div[@class='alert alert-danger']"), "<b>x");
  EXPECT_EQ(second.String("//form[input[@value='Удалить']]/@data-confirm"), "Удалить правило?");
  EXPECT_EQ(second.String("//form[input[@value='Удалить']]/input[@name='rule_num']/@value"), "2");

  // A post without the operator: the stored rule with the form error; nothing changes.
  Doc broken(Do("rules_address_global_rule_edit_process", {{"rule_num", "2"}, {"rule_name", "z"}}));
  EXPECT_EQ(broken.String("//div[@class='alert alert-danger']"), "Ошибка формы");
  EXPECT_EQ(broken.String("//input[@name='rule_name']/@value"), "b");
  auto stored = mailengine::rules::address_rules::GetParsedAddressGlobalRules(env_.c);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].Name, "b");
}

}  // namespace
}  // namespace ctl_ng::actions::rules
