// Conversion of stored mail rules from the older condition form. Older versions wrote a
// condition on the sender or the recipient as a header condition on "From" or "To"; the
// current model has the keywords "from" and "to" of their own. Every reader of a stored
// rule list runs MigrateRules and writes the list back when it reports a change, so the
// rule editors and the rule engine only ever see the current form.
#pragma once

#include <memory>
#include <vector>

#include "libs/osteltypes/records.h"

namespace rules_options {

// Rewrites [header, From, op, value] to [from, op, value] and [header, To, op, value] to
// [to, op, value] in place, matching the header name exactly (other spellings are header
// conditions of the current model). True when at least one condition changed.
bool MigrateRules(std::vector<std::shared_ptr<osteltypes::RuleStruct>>& rules);

}  // namespace rules_options
