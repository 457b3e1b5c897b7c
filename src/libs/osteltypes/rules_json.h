// The stored form of mail rules: JSON whose keys are the field names. A rule is an object
// with "Name", "Disabled", "Condition" ({"Op", "Conditions"}) and "Action" ({"Actions"});
// an absent Condition or Action is null; a list of rules is an array.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/records.h"

namespace osteltypes {

// "invalid rules JSON: %s"
extern const commerr::Error ErrInvalidRulesJSON;

std::string RuleToJSON(const RuleStruct& rule);
std::string RulesToJSON(const std::vector<RuleStruct>& rules);
// Missing keys and null read as empty values; a value of a wrong JSON type is an error.
commerr::Result<RuleStruct> RuleFromJSON(std::string_view text);
commerr::Result<std::vector<RuleStruct>> RulesFromJSON(std::string_view text);

}  // namespace osteltypes
