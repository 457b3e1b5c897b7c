/*
 * Checks the address-rule vocabulary. The condition and action selections are flattened into
 * "label|value|args" strings and compared whole. The GetOptions schema is checked for each
 * condition keyword's operators, key and value positions, and value input. Action inputs are
 * checked to be text fields that keep a typed value and show kExampleRewrite when empty.
 */
#include "ctl_ng/rules/address_rules_options/address_rules_options.h"

#include <gtest/gtest.h>

#include "ctl_ng/rules/structs/inputs.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::rules::address_rules_options {
namespace {

using plaztk::htmlprobe::Doc;
using structs::StrList;

// Renders f for the input name "field" with no options pointer, asserts that the result is a text
// input with class form-control, and returns its value attribute. Callers can then compare what
// the field shows.
std::string InputValue(const structs::ValInput& f, const std::string& value) {
  Doc d(plaztk::elements::Render(f(ctx::Background(), "field", value, nullptr), 0));
  EXPECT_EQ(d.String("//input[@name='field' and @class='form-control']/@type"), "text");
  return d.String("//input/@value");
}

TEST(AddressVocabulary, Tables) {
  const std::string a = structs::kExampleAddress;
  std::vector<std::string> sel;
  for (const auto& s : GetSelectionsConditions()) {
    // The loop appends a comma after each arg, so the expected strings end in ",". For example,
    // "all" with Args {"all"} becomes "Все письма|all|all,".
    std::string line = s.Label + "|" + s.Value + "|";
    for (const auto& x : s.Args) line += x + ",";
    sel.push_back(line);
  }
  EXPECT_EQ(sel, (std::vector<std::string>{
                     "Кому|to|to,=," + a + ",", "От кого|from|from,=," + a + ",",
                     "Группа отправителя|from_group|from_group,==,group,",
                     "Группа получателя|to_group|to_group,==,group,", "Все письма|all|all,"}));
  std::vector<std::string> acts;
  for (const auto& s : GetSelectionsActions()) acts.push_back(s.Label + "|" + s.Value);
  EXPECT_EQ(acts,
            (std::vector<std::string>{"Преобразовать адрес отправителя|transform_from_address",
                                      "Преобразовать адрес получателя|transform_to_address"}));

  auto o = GetOptions();
  // The expected operators are the OpList Val strings joined with no separator, so both the set
  // and the order are checked by one comparison.
  const std::string six = "=!==!=^$";
  const std::map<std::string, std::string> ops = {
      {"to", six}, {"from", six}, {"all", ""}, {"from_group", "==!="}, {"to_group", "==!="}};
  ASSERT_EQ(o.Schema.Conditions.size(), ops.size());
  for (const auto& [kw, want] : ops) {
    const auto& s = o.Schema.Conditions.at(kw);
    std::string got;
    for (const auto& op : s.OpList) got += op.Val;
    EXPECT_EQ(got, want) << kw;
    EXPECT_EQ(s.KeyIdx, 0);
    // "all" has no value column (-1). Every other condition reads its value at position 2, after
    // the keyword and the operator, as in the Args "from_group,==,group".
    EXPECT_EQ(s.ValIdx, kw == "all" ? -1 : 2);
    // Group names are typed: any text stays.
    if (s.ValFunc) {
      EXPECT_EQ(InputValue(s.ValFunc, "любая \"группа\""), "любая \"группа\"") << kw;
    }
  }
  ASSERT_EQ(o.Schema.Actions.size(), 2u);
  for (const auto& [kw, s] : o.Schema.Actions) {
    EXPECT_EQ(s.ValueType, "text");
    EXPECT_EQ(s.DefaultValue, "");
    EXPECT_EQ(s.NextAllowedActions, (StrList{"transform_from_address", "transform_to_address"}));
    // An empty stored value makes the input show kExampleRewrite. A non-empty value is shown
    // unchanged.
    EXPECT_EQ(InputValue(s.ValFunc, ""), structs::kExampleRewrite);
    EXPECT_EQ(InputValue(s.ValFunc, "*@a => b"), "*@a => b");
  }
}

}  // namespace
}  // namespace ctl_ng::rules::address_rules_options
