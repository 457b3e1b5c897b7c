/*
 * Builds the tables the rule editor offers for address rules. The schema maps are keyed by
 * keyword, and the selection lists give the order of the menus. GetOptions assembles all four
 * parts. The action schema is derived from GetSelectionsActions, so the two always name the same
 * actions.
 */
#include "ctl_ng/rules/address_rules_options/address_rules_options.h"

#include "ctl_ng/rules/structs/inputs.h"

namespace ctl_ng::rules::address_rules_options {

using structs::SchemaAction;
using structs::SchemaCondition;
using structs::StrList;

std::map<std::string, SchemaCondition> GetSchemaConditions() {
  const auto textOps = structs::TextOperators();
  const auto groupOps = structs::GroupOperators();
  auto text = structs::InputOf("text");
  std::map<std::string, SchemaCondition> m;
  m["to"] = {"to", 0, 1, 2, textOps, "text", text};
  m["from"] = {"from", 0, 1, 2, textOps, "text", text};
  // "all" takes no operator and no input value.
  m["all"] = {"all", 0, -1, -1, {}, "none", nullptr};
  // The group name is typed: the address rules belong to no one domain's user databases.
  m["from_group"] = {"from_group", 0, 1, 2, groupOps, "text", text};
  m["to_group"] = {"to_group", 0, 1, 2, groupOps, "text", text};
  return m;
}

std::map<std::string, SchemaAction> GetSchemaActions() {
  StrList allActions;
  for (const auto& a : GetSelectionsActions()) allActions.push_back(a.Value);
  auto rewrite = structs::InputStartingWith("text", structs::kExampleRewrite);
  std::map<std::string, SchemaAction> m;
  // Every action shares one schema: a text input prefilled with the rewrite example, and the full
  // action list as its choices.
  for (const auto& a : allActions)
    m[a] = SchemaAction{a, "text", "", {}, allActions, rewrite, nullptr};
  return m;
}

std::vector<structs::SelCondition> GetSelectionsConditions() {
  // The menu order is address conditions first, then group conditions, then "all" last.
  auto out = structs::AddressEntries();
  for (auto& e : structs::GroupEntries()) out.push_back(std::move(e));
  out.push_back(structs::AllEntry());
  return out;
}

std::vector<structs::SelAction> GetSelectionsActions() { return structs::TransformActions(); }

structs::Options GetOptions() {
  structs::Options o;
  o.Schema.Conditions = GetSchemaConditions();
  o.Schema.Actions = GetSchemaActions();
  o.Selections.Conditions = GetSelectionsConditions();
  o.Selections.Actions = GetSelectionsActions();
  return o;
}

}  // namespace ctl_ng::rules::address_rules_options
