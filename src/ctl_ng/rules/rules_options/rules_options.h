// The vocabulary of incoming rules (a domain's global incoming rules and a mailbox user's
// own rules): eight condition keywords, nine action keywords, their operators, inputs and
// starting values. The incoming rule engine executes the same keyword strings.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"

namespace ctl_ng::rules::rules_options {

using structs::StrList;
// [caption, folder] entries: the text shown and the folder as a rule stores it.
using FolderChoices = std::vector<StrList>;
// The server's clock; tests pass their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// A new vocabulary; the two folder actions offer folders, in their order.
structs::Options GetOptions(const FolderChoices& folders, const Clock& now = SystemClock());
std::map<std::string, structs::SchemaCondition> GetSchemaConditions();
std::map<std::string, structs::SchemaAction> GetSchemaActions(const FolderChoices& folders);
// The eleven condition entries; the first is a date condition on today's date.
std::vector<structs::SelCondition> GetSelectionsConditions(const Clock& now = SystemClock());
std::vector<structs::SelAction> GetSelectionsActions();

// The date of now in the server's local time zone as a date input writes it (YYYY-MM-DD).
std::string LocalDate(std::chrono::system_clock::time_point now);

}  // namespace ctl_ng::rules::rules_options
