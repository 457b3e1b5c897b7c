// The vocabulary of one kind of rule, as the schema-driven rule editor reads it: which
// condition and action keywords exist, where a condition keeps its operator and value,
// which operators it offers, how each value is entered, what a new row holds and which
// actions may follow which. The builder and the parser (ctl_ng/rules/form) only read it;
// each vocabulary package builds a fresh one for every request.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::rules::structs {

using plaztk::elements::El;
using StrList = std::vector<std::string>;

struct Options;

// Renders the control of one row's value under the given input name, starting from the
// row's current value. options is set for action rows and null for condition rows. A
// renderer for a row with nothing to enter returns an element without a control.
using ValInput = std::function<El(const ctx::Context& c, const std::string& name,
                                  const std::string& value, const Options* options)>;

struct SchemaOp {
  // As the rule stores it ("=", "!=", ">=", ...).
  std::string Val;
  // Its caption in the operator select.
  std::string Cname;
};

struct SchemaCondition {
  std::string KW;
  // Position of the string that identifies the pick-list entry of the row: 0 where the
  // keyword does, 1 for a header condition (each header name is an entry of its own).
  int KeyIdx = 0;
  // Positions of the operator and of the value; -1 for none.
  int OpIdx = -1;
  int ValIdx = -1;
  std::vector<SchemaOp> OpList;
  // Kind of value input, as data; the editor does not read it.
  std::string InputType;
  // Absent only when ValIdx is -1.
  ValInput ValFunc;
};

struct SchemaAction {
  // Written as the first string of an action that the editor adds or changes.
  std::string KW;
  // "text", "textarea", "number", "date" and "password" need a value; other kinds do not.
  std::string ValueType;
  // The value of an action that the editor adds or changes to this keyword.
  std::string DefaultValue;
  // The choices of a list-valued action, as data; the renderer holds its own.
  std::vector<StrList> SelectOptions;
  // What may follow an action of this keyword; empty when nothing may.
  StrList NextAllowedActions;
  ValInput ValFunc;
  // When set, what the form shows and carries in place of a stored value, so that a
  // secret inside the value (a relay password) never reaches the page.
  std::function<std::string(const std::string&)> Mask;
};

struct Schema {
  std::map<std::string, SchemaCondition> Conditions;
  std::map<std::string, SchemaAction> Actions;
};

struct SelCondition {
  std::string Label;
  // Compared with the string at KeyIdx of a condition.
  std::string Value;
  // The whole list of a new condition of this entry.
  StrList Args;
};

struct SelAction {
  std::string Label;
  // The action keyword.
  std::string Value;
};

// The pick-lists of the keyword selects, in display order. The first condition entry is
// what the add-condition step appends.
struct Selections {
  std::vector<SelCondition> Conditions;
  std::vector<SelAction> Actions;
};

struct Options {
  structs::Schema Schema;
  structs::Selections Selections;
};

// The description that every rule input carries in its field name.
struct InputDesc {
  // 1 condition keyword select, 2 condition operator, 3 condition value, 4 action keyword
  // select, 5 action value.
  int Type = 0;
  // The row: the position of the condition or action in the rule when the form was built.
  int Idx = 0;
  // The row's whole list of strings when the form was built, keyword first.
  StrList KwParams;

  bool operator==(const InputDesc&) const = default;
};

// Whether an action of this value kind needs a non-empty value.
bool ValueRequired(const std::string& valueType);

}  // namespace ctl_ng::rules::structs
