// The vocabulary of a domain's global outgoing rules: seven conditions, sixteen actions,
// and the group lists of the domain's user databases for the group conditions and actions.
// The outgoing rule engine executes the same keyword strings.
//
// The relay action "send_via_smart-host" holds "[user:pass@]host[:port]". The form never
// shows its password: it shows and carries kPasswordMask instead, and the edit pages put
// the stored password back with RestoreSmartHostPasswords before they store a post.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"
#include "libs/osteltypes/records.h"

namespace ctl_ng::rules::outgoing_rules_options {

using structs::StrList;

inline constexpr const char* kPasswordMask = "********";
inline constexpr const char* kSmartHostKW = "send_via_smart-host";

// groups: group names; gEmails: group addresses. Each becomes the choice [g, g].
structs::Options GetOptions(const StrList& groups, const StrList& gEmails);
std::map<std::string, structs::SchemaCondition> GetSchemaConditions(
    const std::vector<StrList>& groupsSel);
std::map<std::string, structs::SchemaAction> GetSchemaActions(
    const std::vector<StrList>& groupsSel, const std::vector<StrList>& gEmailsSel);
std::vector<structs::SelCondition> GetSelectionsConditions();
std::vector<structs::SelAction> GetSelectionsActions();

// A relay value with its password (if any) replaced by kPasswordMask.
std::string MaskSmartHost(const std::string& value);
// In every relay action of posted whose password is exactly kPasswordMask, puts the
// password of the relay action of stored (may be null) with the same user and host; with
// none such the password is left empty.
void RestoreSmartHostPasswords(osteltypes::RuleStruct& posted,
                               const osteltypes::RuleStruct* stored);

}  // namespace ctl_ng::rules::outgoing_rules_options
