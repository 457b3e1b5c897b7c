// The schema-driven rule editor: one rule rendered as the console's edit form through a
// vocabulary (Builder), and a post of that form read back into a rule (Parse).
//
// The form is shown again after every editing step (add, delete or change a row) until the
// user saves. Each rule input carries its whole row in its field name (names.h), so a row
// keeps every string that no posted value replaces, and nothing but the posted parameters
// is needed to read a post back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ctl_ng/rules/structs/structs.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::rules::form {

using plaztk::elements::El;
using plaztk::elements::Params;
using structs::Options;
using structs::StrList;

// The action keywords that may follow actions of the keywords prevKWs (in rule order):
// the shortest of their NextAllowedActions lists, the earliest on ties; an unknown keyword
// counts as an empty list. No earlier actions give the empty list (a rule's first action
// may be any action).
StrList AllowedActions(const StrList& prevKWs, const Options& options);

// The form (id "rule_form") that edits rule through options, posting processAction to
// ctlURI with the hidden field idName = idVal (both may be empty) and rule_num. A rule
// without its condition or action part gives the alert "ошибка сервера" instead, and
// "invalid rule" in the debug log.
El Builder(const ctx::Context& c, const std::string& ctlURI, const std::string& processAction,
           const std::string& idName, const std::string& idVal, int64_t ruleNum,
           const std::shared_ptr<const osteltypes::RuleStruct>& rule, const Options& options);

// What Parse made of a post.
struct Parsed {
  // Null only for a post without "cond_op".
  std::shared_ptr<osteltypes::RuleStruct> Rule;
  // True only for a save whose rule is valid.
  bool Storable = false;
  // "Ошибка формы", a validation message, or empty.
  std::string Message;
};

inline constexpr const char* kMsgFormError = "Ошибка формы";
inline constexpr const char* kMsgBadName =
    "Имя правила должно содержать только буквы, цифры, \"_\" и пробелы";
inline constexpr const char* kMsgEmptyField = "Все поля должны быть заполнены";

// Reads a post of the form into a new rule. A post with one service field is an editing
// step: the step is applied and the rule comes back unvalidated. A post without one is a
// save: the rule is validated. Removes "rule_name" and the service field from args; the
// other fields stay for the page.
Parsed Parse(const ctx::Context& c, Params& args, const Options& options);

}  // namespace ctl_ng::rules::form
