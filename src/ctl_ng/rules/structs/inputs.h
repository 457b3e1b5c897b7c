// The value controls and table pieces the rule vocabularies share, and the example values
// their new rows start with. Every value is written escaped by the toolkit, so any text shows and
// posts back unchanged.
#pragma once

#include <string>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"

namespace ctl_ng::rules::structs {

// The one example address of new address conditions and of the example actions.
inline constexpr const char* kExampleAddress = "user@example.com";
// The starting text of the address-rewrite actions: "*@" (old host) " => " new host.
inline constexpr const char* kExampleRewrite = "*@(old.example.com) => new.example.com";

// A text input of class "form-control" of the given type.
ValInput InputOf(const std::string& type);
// As InputOf, with extra attributes (pattern, title) on the input.
ValInput InputOf(const std::string& type, plaztk::elements::Params extra);
// As InputOf("text"/"number"), an empty value replaced by start: a real value, not a
// placeholder, so a form saved unchanged stores it.
ValInput InputStartingWith(const std::string& type, const std::string& start);
// A text area of class "form-control"; an empty value replaced by start when start is set.
ValInput TextAreaStartingWith(const std::string& start);
// A select over [caption, value] choices, the choice whose value equals the current one
// exactly marked selected.
ValInput SelectOver(std::vector<StrList> choices);
// Nothing to enter: an empty text.
ValInput Nothing();

// The six text operators: contains, does not contain, equals, differs, begins, ends.
std::vector<SchemaOp> TextOperators();
// "==" and "!=" of the group conditions.
std::vector<SchemaOp> GroupOperators();
// The entries "Кому" and "От кого" (to, from) on the example address.
std::vector<SelCondition> AddressEntries();
// The entries of the sender's and the recipient's group (from_group, to_group), on "group".
std::vector<SelCondition> GroupEntries();
// "Все письма": the condition "all".
SelCondition AllEntry();
// The two address-rewrite actions, sender first.
std::vector<SelAction> TransformActions();

}  // namespace ctl_ng::rules::structs
