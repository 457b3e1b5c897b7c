// The system-wide address rules: rewriting the envelope sender and recipients of every
// message at the start of DATA, before the sender policy. The list is one JSON array in the
// setting "AddressRules", read anew for every message; the console edits it through the
// store operations below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/helpers/string_set.h"
#include "libs/osteltypes/records.h"

namespace mailengine::rules::address_rules {

// "no rule with this index"
extern const commerr::Error ErrNoRuleWithIndex;

// One pass over the envelope; sender and recipients are changed in place (recipients
// rewritten to the same address become one). A setting that cannot be read or decoded, a
// rule that cannot be built and a rewrite pattern that does not compile fail the pass.
commerr::Error GlobalRulesProcess(const ctx::Context& c, std::string& sender,
                                  helpers::StringSet& recipients);

// --- the stored list ----------------------------------------------------------------------
// Edits hold one lock of the process from reading the list to writing it back, so two
// console requests at once do not lose one of their changes.

// An empty or missing setting is no rules.
commerr::Result<std::vector<osteltypes::RuleStruct>> GetParsedAddressGlobalRules(
    const ctx::Context& c);
commerr::Error SaveAddressGlobalRules(const ctx::Context& c,
                                      const std::vector<osteltypes::RuleStruct>& rules);
commerr::Error AddAddressGlobalRule(const ctx::Context& c, const osteltypes::RuleStruct& rule);
// ErrNoRuleWithIndex when the index is outside the list; the list stays as it was.
commerr::Error UpdateAddressGlobalRule(const ctx::Context& c, const osteltypes::RuleStruct& rule,
                                       int64_t index);
commerr::Error RemoveAddressGlobalRule(const ctx::Context& c, int64_t index);
// The whole list changed in memory under the edit lock: written back unless change returns
// an error (returned, traced; nothing written).
commerr::Error EditAddressGlobalRules(
    const ctx::Context& c,
    const std::function<commerr::Error(std::vector<osteltypes::RuleStruct>&)>& change);

}  // namespace mailengine::rules::address_rules
