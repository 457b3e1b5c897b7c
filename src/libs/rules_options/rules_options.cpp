/*
 * Walks every condition of every rule and turns header conditions on exactly "From" or "To" into
 * keyword conditions. Null rules and rules without a condition record are skipped.
 */
#include "libs/rules_options/rules_options.h"

namespace rules_options {

bool MigrateRules(std::vector<std::shared_ptr<osteltypes::RuleStruct>>& rules) {
  bool changed = false;
  for (auto& rule : rules) {
    if (!rule || !rule->Condition) continue;
    for (auto& cond : rule->Condition->Conditions) {
      if (cond.size() < 3 || cond[0] != "header") continue;
      if (cond[1] == "From") {
        cond[1] = "from";
      } else if (cond[1] == "To") {
        cond[1] = "to";
      } else {
        continue;
      }
      // Erasing the first item moves the already lowercased name into the keyword slot.
      cond.erase(cond.begin());
      changed = true;
    }
  }
  return changed;
}

}  // namespace rules_options
