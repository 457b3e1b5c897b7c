// The vocabulary of the system-wide address rules, which rewrite the envelope sender or
// recipient of mail accepted over SMTP: five conditions and the two rewrite actions. The
// address rule engine executes the same keyword strings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"

namespace ctl_ng::rules::address_rules_options {

structs::Options GetOptions();
std::map<std::string, structs::SchemaCondition> GetSchemaConditions();
std::map<std::string, structs::SchemaAction> GetSchemaActions();
std::vector<structs::SelCondition> GetSelectionsConditions();
std::vector<structs::SelAction> GetSelectionsActions();

}  // namespace ctl_ng::rules::address_rules_options
