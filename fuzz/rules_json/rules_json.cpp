// Stored mail rules read back from JSON: any input either fails cleanly or reads into
// rules that write and read again to the same rules.
#include "libs/osteltypes/rules_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool Same(const osteltypes::RuleStruct& a, const osteltypes::RuleStruct& b) {
  if (a.Name != b.Name || a.Disabled != b.Disabled) return false;
  if (bool(a.Condition) != bool(b.Condition) || bool(a.Action) != bool(b.Action)) return false;
  if (a.Condition &&
      (a.Condition->Op != b.Condition->Op || a.Condition->Conditions != b.Condition->Conditions))
    return false;
  return !a.Action || a.Action->Actions == b.Action->Actions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = osteltypes::RulesFromJSON(text);
  if (!rules) return 0;
  auto again = osteltypes::RulesFromJSON(osteltypes::RulesToJSON(*rules));
  if (!again || again->size() != rules->size()) std::abort();
  for (size_t i = 0; i < rules->size(); ++i) {
    if (!Same((*rules)[i], (*again)[i])) std::abort();
  }
  auto one = osteltypes::RuleFromJSON(text);
  if (one && !osteltypes::RuleFromJSON(osteltypes::RuleToJSON(*one))) std::abort();
  return 0;
}
