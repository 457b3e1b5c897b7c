/*
 * Renders one rule as the console's edit form: a name table, a condition table, an action table
 * and hidden fields. Each stored row is looked up in options.Schema by its first string. A row
 * that is empty or has an unknown keyword is dropped, but the other rows keep their original index
 * in every field and button name, so the names still match the stored lists. Rule inputs are named
 * by encodeName with a type code (1 to 3 for condition keyword, operator and value; 4 and 5 for
 * action keyword and value). Keyword selects resubmit the form on change, and AllowedActions
 * narrows the keywords each later action row offers.
 */
#include <fmt/format.h>

#include <algorithm>

#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/form/names.h"
#include "libs/commerr/error.h"
#include "libs/journal/journal.h"
#include "libs/plaztk/tk/widgets.h"

namespace ctl_ng::rules::form {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

namespace {

// Logged at debug level by Builder when the rule or one of its parts is null.
const commerr::Error errInvalidRule = commerr::New("invalid rule");

const e::Params kTableParams{{"class", "table w-auto"},
                             {"style", "margin-left: auto; margin-right: auto;"}};
constexpr const char* kSmallButton = "btn btn-outline-primary btn-sm btn-block";
constexpr const char* kDeleteButton = "btn btn-outline-danger btn-sm btn-block";

// Returns "" for a negative index or one past the end. A schema index of -1, or a short stored row
// such as {"header"}, still builds without going out of range.
std::string At(const StrList& l, int i) {
  return i >= 0 && size_t(i) < l.size() ? l[size_t(i)] : std::string();
}

// A cell of a rule row; an empty one still gets its end tag.
El RowCell(El content) {
  // A null cell content becomes empty text, so a missing select, value or delete button still
  // yields a closed td and the columns stay aligned.
  return e::Tag("td", {{"style", "min-width: 300px"}}, {content ? content : e::Text("")});
}
El EmptyCell() { return e::Tag("td", {}, {e::Text("")}); }
El EmptyHeader() { return e::Tag("th", {}, {e::Text("")}); }

// The header has one titled th followed by emptyCells blank ones: 3 for the four-column condition
// table, 2 for the three-column action table.
El HeaderRow(const char* title, int emptyCells) {
  e::Els cells{e::Th({}, e::Text(title))};
  for (int i = 0; i < emptyCells; ++i) cells.push_back(EmptyHeader());
  return e::Thead(e::Tag("tr", {}, std::move(cells)));
}

// The keyword select's change script: a hidden field named by the program and the row
// number is added and the form sent. Only those two reach the script; the chosen value is
// read from the select itself.
std::string ChangeScript(const char* field, int row) {
  // The braces are doubled for fmt. field and row are joined into the hidden input's name; for
  // example, "change_cond_" and 1 give "change_cond_1". The value is taken from sel.value in the
  // browser, so no rule text is written into the script.
  return fmt::format(
      "(function(sel){{var f = document.getElementById('rule_form'); var i = "
      "document.createElement('input'); i.type = 'hidden'; i.name = '{}{}'; i.value = sel.value; "
      "f.appendChild(i); f.submit();}}(this));",
      field, row);
}

El KeywordSelect(const std::string& name, e::Els options, const char* field, int row) {
  return e::Select(
      {{"class", "form-control"}, {"name", name}, {"onchange", ChangeScript(field, row)}},
      std::move(options));
}

// All radios share the name cond_op, so the browser posts exactly one of them.
El Radio(const char* value, const char* id, const char* label, bool checked) {
  e::Params p{{"class", "form-check-input"},
              {"type", "radio"},
              {"name", "cond_op"},
              {"id", id},
              {"value", value}};
  if (checked) p["checked"] = "checked";
  return e::Div(
      {{"class", "form-check form-check-inline"}}, e::Input(std::move(p)),
      e::CompactTag("label", {{"class", "form-check-label"}, {"for", id}}, {e::Text(label)}));
}

El ConditionRow(const ctx::Context& c, int i, const StrList& l, const Options& o) {
  // An empty list or an unknown keyword gives a null row, which ConditionTable skips. The row's
  // index i is still used for the later rows.
  auto sc = l.empty() ? o.Schema.Conditions.end() : o.Schema.Conditions.find(l[0]);
  if (sc == o.Schema.Conditions.end()) return nullptr;
  const structs::SchemaCondition& s = sc->second;
  // key selects the matching option in the keyword select. Every condition selection is offered,
  // whatever the row's keyword is.
  const std::string key = At(l, s.KeyIdx);
  e::Els kwOptions;
  for (const auto& sel : o.Selections.Conditions)
    kwOptions.push_back(e::Option(sel.Label, sel.Value, sel.Value == key));
  El kwSelect = KeywordSelect(encodeName(c, i, 1, l), std::move(kwOptions), "change_cond_", i);
  El opSelect;
  // A schema with OpIdx < 0 gets no operator select, and RowCell leaves that cell empty.
  if (s.OpIdx >= 0) {
    const std::string op = At(l, s.OpIdx);
    e::Els ops;
    for (const auto& so : s.OpList) ops.push_back(e::Option(so.Cname, so.Val, so.Val == op));
    opSelect =
        e::Select({{"class", "form-control"}, {"name", encodeName(c, i, 2, l)}}, std::move(ops));
  }
  El value;
  // The value input needs both a value position and a ValFunc. Conditions pass a null options
  // pointer, unlike actions.
  if (s.ValIdx >= 0 && s.ValFunc)
    value = s.ValFunc(c, encodeName(c, i, 3, l), At(l, s.ValIdx), nullptr);
  El del;
  // Row 0 never gets a delete button. The name carries the original index, so for rows {to, nope,
  // size} only delete_cond_2 appears.
  if (i > 0) del = tk::NamedSubmit(fmt::format("delete_cond_{}", i), "Удалить", kDeleteButton);
  return e::Tr(RowCell(kwSelect), RowCell(opSelect), RowCell(value), RowCell(del));
}

El ConditionTable(const ctx::Context& c, const osteltypes::RuleConditionStruct& cond,
                  const Options& o) {
  e::Els rows;
  // Only Op "and" checks the first radio. Any other Op, including "", checks "or", so exactly one
  // radio is checked.
  rows.push_back(e::Tr(e::Td(Radio("and", "condOpAnd", "Все", cond.Op == "and"),
                             Radio("or", "condOpOr", "Любые", cond.Op != "and")),
                       EmptyCell(), EmptyCell(), EmptyCell()));
  for (size_t i = 0; i < cond.Conditions.size(); ++i)
    if (El row = ConditionRow(c, int(i), cond.Conditions[i], o)) rows.push_back(row);
  rows.push_back(e::Tr(e::Td(tk::NamedSubmit("add_condition", "Добавить условие", kSmallButton)),
                       EmptyCell(), EmptyCell(), EmptyCell()));
  return e::Table(kTableParams, HeaderRow("Условия", 3), e::Tag("tbody", {}, std::move(rows)));
}

// The row's list as the form carries it: at least the keyword and a value, a secret in the
// value masked.
StrList ShownAction(const StrList& a, const structs::SchemaAction* s) {
  // A one-keyword action is padded to two entries so that shown[1] exists. Mask is applied only to
  // this copy. Both the value input and the field names carry the masked text, while the rule
  // itself is left unchanged.
  StrList shown = a;
  if (shown.size() == 1) shown.push_back("");
  if (s && s->Mask && shown.size() > 1) shown[1] = s->Mask(shown[1]);
  return shown;
}

El ActionTable(const ctx::Context& c, const osteltypes::RuleActionStruct& act, const Options& o) {
  e::Els rows;
  StrList kws;
  // kws holds one keyword per stored action, with "" for an empty list. This way the prefix
  // kws[0..j) lines up with act.Actions even when rows are skipped.
  for (const auto& a : act.Actions) kws.push_back(a.empty() ? "" : a[0]);
  for (size_t j = 0; j < act.Actions.size(); ++j) {
    const StrList& a = act.Actions[j];
    auto sa = a.empty() ? o.Schema.Actions.end() : o.Schema.Actions.find(a[0]);
    if (sa == o.Schema.Actions.end()) continue;
    const StrList shown = ShownAction(a, &sa->second);
    const int row = int(j);
    StrList allowed;
    // Row 0 computes no restriction and offers every action. Later rows get the most restrictive
    // follow-up list of all earlier keywords.
    if (j > 0) allowed = AllowedActions(StrList(kws.begin(), kws.begin() + long(j)), o);
    e::Els kwOptions;
    for (const auto& sel : o.Selections.Actions) {
      // Keywords that may not follow are dropped. If nothing may follow, as after stop, the select
      // has no options at all.
      if (j > 0 && std::find(allowed.begin(), allowed.end(), sel.Value) == allowed.end()) continue;
      // a is non-empty here, because its keyword was found in the schema.
      kwOptions.push_back(e::Option(sel.Label, sel.Value, sel.Value == a[0]));
    }
    El kwSelect =
        KeywordSelect(encodeName(c, row, 4, shown), std::move(kwOptions), "change_act_", row);
    El value;
    // The value input gets the masked value and the whole options, unlike condition values.
    if (sa->second.ValFunc)
      value = sa->second.ValFunc(c, encodeName(c, row, 5, shown), shown[1], &o);
    El del;
    if (j > 0) del = tk::NamedSubmit(fmt::format("delete_act_{}", j), "Удалить", kDeleteButton);
    rows.push_back(e::Tr(RowCell(kwSelect), RowCell(value), RowCell(del)));
  }
  // The add row is left out only when the last action is known and nothing may follow.
  bool addRow = act.Actions.empty() || act.Actions.back().empty() ||
                !o.Schema.Actions.contains(act.Actions.back()[0]) ||
                !AllowedActions(kws, o).empty();
  if (addRow)
    rows.push_back(e::Tr(e::Td(tk::NamedSubmit("add_action", "Добавить действие", kSmallButton)),
                         EmptyCell(), EmptyCell()));
  // The save button has no name, so a save posts no service field. Parse reads such a post as a
  // save rather than an editing step.
  rows.push_back(e::Tr(EmptyCell(), EmptyCell(),
                       e::Td(tk::Submit("Сохранить", "btn btn-outline-success btn-block"))));
  return e::Table(kTableParams, HeaderRow("Действия", 2), e::Tag("tbody", {}, std::move(rows)));
}

}  // namespace

// Picks the shortest NextAllowedActions list among the earlier keywords; strict < keeps the
// earliest one on ties. An unknown keyword maps to kNone, whose size 0 makes the result empty. For
// example, lists of sizes 3, 2 and 2 give the second list. With no earlier keywords, best stays
// null and the result is an empty list.
StrList AllowedActions(const StrList& prevKWs, const Options& options) {
  const StrList* best = nullptr;
  // Static, so best may point at it after the loop ends.
  static const StrList kNone;
  for (const auto& kw : prevKWs) {
    auto it = options.Schema.Actions.find(kw);
    const StrList& next =
        it == options.Schema.Actions.end() ? kNone : it->second.NextAllowedActions;
    if (!best || next.size() < best->size()) best = &next;
  }
  return best ? *best : StrList{};
}

El Builder(const ctx::Context& c, const std::string& ctlURI, const std::string& processAction,
           const std::string& idName, const std::string& idVal, int64_t ruleNum,
           const std::shared_ptr<const osteltypes::RuleStruct>& rule, const Options& options) {
  if (!rule || !rule->Condition || !rule->Action) {
    journal::Debug(c, commerr::Trace(errInvalidRule));
    return e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}},
                      e::Text("ошибка сервера"));
  }
  El nameTable = e::Table(kTableParams, e::Tbody(e::Tr(e::Td(e::Text("Название правила")),
                                                       e::Td(e::Input({{"class", "form-control"},
                                                                       {"type", "text"},
                                                                       {"name", "rule_name"},
                                                                       {"value", rule->Name}})))));
  // The id "rule_form" is the one ChangeScript looks up. The idName hidden field is added even
  // when the name is empty, which yields an input with name "".
  return e::Form({{"method", "post"},
                  {"accept-charset", "utf-8"},
                  {"enctype", "application/x-www-form-urlencoded"},
                  {"id", "rule_form"},
                  {"action", ctlURI}},
                 nameTable, ConditionTable(c, *rule->Condition, options),
                 ActionTable(c, *rule->Action, options), tk::Hidden("action", processAction),
                 tk::Hidden("rule_num", std::to_string(ruleNum)),
                 tk::Hidden("rule_disabled", rule->Disabled ? "true" : "false"),
                 tk::Hidden(idName, idVal));
}

}  // namespace ctl_ng::rules::form
