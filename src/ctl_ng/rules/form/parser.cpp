/*
 * Turns a posted rule form into a rule. The name, the disabled flag and the condition operator
 * come from fixed fields, and each condition and action row is rebuilt from fields whose names
 * encode the row's number, input kind and keyword list. Parse first takes out any editing-step
 * field (add, delete or change a row) in checkSvc, then builds the rows in args2rule. It then
 * either applies the step in svcApply or, for a plain save, checks the rule in ruleValidate. A
 * post with a step is never storable and is not validated. args is changed in place, because the
 * name and step fields are removed from it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/form/names.h"
#include "libs/commerr/error.h"
#include "libs/helpers/uc/uc.h"
#include "libs/journal/journal.h"

namespace ctl_ng::rules::form {

namespace {

const commerr::Error errInvalidCondOp = commerr::New("invalid condition operator");
const commerr::Error errBadRowNumber = commerr::New("invalid row number");

// One editing step: the row number from the field name and the field's value.
struct svcItem {
  // Taken from the field name; it may be negative or past the end, and svcApply then ignores it.
  int64_t num = 0;
  std::string val;
};

// Each recognised field resets the whole struct, so at most one step is set when checkSvc returns.
struct svcActions {
  std::optional<svcItem> deleteCond, changeCond, deleteAct, changeAct;
  bool addCond = false, addAct = false;
};

// A rule name is made of words of letters and decimal digits (Unicode) and "_".
bool nameSep(char32_t ch) { return ch != U'_' && helpers::uc::SepIsNotAlphaNum(ch); }

// The words joined by single blanks.
std::string cleanName(const std::string& posted) {
  // For "a  b!!c_d" the words are "a", "b" and "c_d", giving "a b c_d". A name made only of
  // separators becomes empty, which ruleValidate rejects.
  std::string out;
  for (const auto& word : helpers::uc::Words(posted, nameSep)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The third "_"-separated part of a service field name as a decimal integer.
std::optional<int64_t> rowNumber(const std::string& field) {
  // For "change_cond_10" the first two underscores sit at 6 and 11, so part is "10". Anything
  // after a further underscore is ignored.
  size_t a = field.find('_');
  size_t b = a == std::string::npos ? a : field.find('_', a + 1);
  if (b == std::string::npos) return std::nullopt;
  size_t end = field.find('_', b + 1);
  std::string_view part =
      std::string_view(field).substr(b + 1, end == std::string::npos ? end : end - b - 1);
  // from_chars rejects a leading '+', so one is dropped: "+3" reads as 3, while "+-3" keeps its
  // '+' and fails.
  if (part.size() > 1 && part[0] == '+' && part[1] != '-') part.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // Trailing characters, an empty part ("delete_cond_") or a value outside int64 give no number.
  if (ec != std::errc() || p != part.data() + part.size() || part.empty()) return std::nullopt;
  return v;
}

// Finds the post's editing step and removes its field from args. The last recognised
// field wins: the form never sends more than one.
std::optional<svcActions> checkSvc(const ctx::Context& c, Params& args) {
  // Stays nullopt when the post holds no step field, which makes the post a plain save.
  std::optional<svcActions> found;
  for (auto it = args.begin(); it != args.end();) {
    const std::string& k = it->first;
    enum {
      kNone,
      kChangeCond,
      kDeleteCond,
      kAddCond,
      kChangeAct,
      kDeleteAct,
      kAddAct
    } kind = kNone;
    if (k.starts_with("change_cond_"))
      kind = kChangeCond;
    else if (k.starts_with("delete_cond_"))
      kind = kDeleteCond;
    else if (k == "add_condition")
      kind = kAddCond;
    else if (k.starts_with("change_act_"))
      kind = kChangeAct;
    else if (k.starts_with("delete_act_"))
      kind = kDeleteAct;
    else if (k == "add_action")
      kind = kAddAct;
    if (kind == kNone) {
      ++it;
      continue;
    }
    // A fresh struct for every recognised field, so a step found earlier in the same post is
    // dropped.
    found = svcActions{};
    if (kind == kAddCond || kind == kAddAct) {
      (kind == kAddCond ? found->addCond : found->addAct) = true;
      // erase returns the next iterator, so the loop stays valid while it removes fields.
      it = args.erase(it);
      continue;
    }
    auto num = rowNumber(k);
    if (!num) {
      // The post still counts as an editing step; the step itself changes nothing.
      journal::Debug(c, commerr::Trace(commerr::Wrap(errBadRowNumber, "invalid row number: " + k)));
      // The unreadable field is left in args. It adds no row, because Parse's row building decodes
      // only encoded row names.
      ++it;
      continue;
    }
    // The field's value is the step's argument: the chosen keyword for a change, the button text
    // for a delete.
    svcItem item{*num, it->second};
    switch (kind) {
      case kChangeCond:
        found->changeCond = item;
        break;
      case kDeleteCond:
        found->deleteCond = item;
        break;
      case kChangeAct:
        found->changeAct = item;
        break;
      default:
        found->deleteAct = item;
        break;
    }
    it = args.erase(it);
  }
  return found;
}

// A posted row: the number it was shown at and the keyword list carried in its field name.
struct Row {
  int idx;
  StrList kw;
};

void args2rule(const Params& args, const Options& o, osteltypes::RuleStruct& rule) {
  std::vector<Row> conds, acts;
  // Posted operators and values are keyed by row number alone, so they attach to whichever row
  // holds that number.
  std::map<int, std::string> ops, condVals, actVals;
  for (const auto& [name, value] : args) {
    // Names that decode to no rule input, such as rule_num or mail_domain, are skipped.
    auto d = decodeName(name);
    if (!d) continue;
    // Types 1 and 4 carry a row's keyword list, 2 and 3 a condition's posted operator and value,
    // and 5 an action's posted value. The value of a type 1 or 4 field is not read.
    switch (d->Type) {
      case 1:
        conds.push_back({d->Idx, std::move(d->KwParams)});
        break;
      case 2:
        ops[d->Idx] = value;
        break;
      case 3:
        condVals[d->Idx] = value;
        break;
      case 4:
        acts.push_back({d->Idx, std::move(d->KwParams)});
        break;
      case 5:
        actVals[d->Idx] = value;
        break;
      default:
        break;
    }
  }
  auto byIdx = [](const Row& a, const Row& b) { return a.idx < b.idx; };
  // Sorting by shown number restores form order. The positions in the rule become the new row
  // numbers, so numbers 2 and 7 turn into 0 and 1. The stable sort keeps posted order for equal
  // numbers.
  std::stable_sort(conds.begin(), conds.end(), byIdx);
  std::stable_sort(acts.begin(), acts.end(), byIdx);
  auto posted = [](const std::map<int, std::string>& m, int idx) {
    auto it = m.find(idx);
    // A missing field gives an empty string, so a position without a posted field ends up empty
    // rather than keeping the value encoded in the name.
    return it == m.end() ? std::string() : it->second;
  };
  for (auto& r : conds) {
    // A row the vocabulary cannot lay out is dropped, as the builder drops it.
    if (r.kw.empty()) continue;
    auto s = o.Schema.Conditions.find(r.kw[0]);
    // A condition whose first keyword the schema lacks is dropped.
    if (s == o.Schema.Conditions.end()) continue;
    StrList cond = std::move(r.kw);
    // Only the schema's operator and value positions take posted text; every other element keeps
    // the list from the name. With operator "^" and value "new" posted,
    // {"header","Subject","=","old","extra"} becomes {"header","Subject","^","new","extra"}.
    if (s->second.OpIdx >= 0 && size_t(s->second.OpIdx) < cond.size())
      cond[size_t(s->second.OpIdx)] = posted(ops, r.idx);
    if (s->second.ValIdx >= 0 && size_t(s->second.ValIdx) < cond.size())
      cond[size_t(s->second.ValIdx)] = posted(condVals, r.idx);
    rule.Condition->Conditions.push_back(std::move(cond));
  }
  // Actions are not looked up in the schema, so an unknown keyword is kept as posted.
  for (auto& r : acts) {
    if (r.kw.empty()) continue;
    StrList act = std::move(r.kw);
    // A one-element list such as {"reject"} stays one element. Otherwise the second place takes
    // the posted value, or empty if none came.
    if (act.size() >= 2) act[1] = posted(actVals, r.idx);
    rule.Action->Actions.push_back(std::move(act));
  }
}

template <class L>
bool inside(const L& list, int64_t n) {
  // A negative n is rejected before the size_t cast, so -1 cannot wrap round to a huge index.
  return n >= 0 && size_t(n) < list.size();
}

// Works on the rows already rebuilt from the post, so row numbers are sorted positions. Adds run
// first and only append, so they never shift a row that a delete or change points at.
void svcApply(const svcActions& s, const Options& o, osteltypes::RuleStruct& rule) {
  auto& conds = rule.Condition->Conditions;
  auto& acts = rule.Action->Actions;
  if (s.addCond && !o.Selections.Conditions.empty())
    conds.push_back(o.Selections.Conditions.front().Args);
  if (s.addAct) {
    StrList kws;
    // An empty row counts with an empty keyword, which makes AllowedActions answer empty.
    for (const auto& a : acts) kws.push_back(a.empty() ? "" : a[0]);
    StrList allowed = AllowedActions(kws, o);
    // A rule without actions (only a stored one can be so) gets what the first action
    // row's select offers first, so that the button the form shows does something.
    if (acts.empty() && !o.Selections.Actions.empty())
      allowed = {o.Selections.Actions.front().Value};
    // Only the first allowed keyword is used. With none, for example when an existing action
    // allows no follower, nothing is added.
    auto sa = allowed.empty() ? o.Schema.Actions.end() : o.Schema.Actions.find(allowed.front());
    if (sa != o.Schema.Actions.end()) {
      StrList act{sa->second.KW};
      // The value slot is added only when a default exists or the value type demands a value, so
      // an action may be added as its bare keyword.
      if (!sa->second.DefaultValue.empty() || structs::ValueRequired(sa->second.ValueType))
        act.push_back(sa->second.DefaultValue);
      acts.push_back(std::move(act));
    }
  }
  if (s.deleteCond && inside(conds, s.deleteCond->num))
    conds.erase(conds.begin() + s.deleteCond->num);
  if (s.deleteAct && inside(acts, s.deleteAct->num)) acts.erase(acts.begin() + s.deleteAct->num);
  if (s.changeCond && inside(conds, s.changeCond->num)) {
    const auto& sel = o.Selections.Conditions;
    // The posted value names a condition choice, and an unknown name changes nothing.
    auto it = std::find_if(sel.begin(), sel.end(), [&](const structs::SelCondition& e) {
      return e.Value == s.changeCond->val;
    });
    if (it != sel.end()) conds[size_t(s.changeCond->num)] = it->Args;
  }
  if (s.changeAct && inside(acts, s.changeAct->num)) {
    auto sa = o.Schema.Actions.find(s.changeAct->val);
    if (sa != o.Schema.Actions.end())
      acts[size_t(s.changeAct->num)] = StrList{sa->second.KW, sa->second.DefaultValue};
  }
}

// Returns the first problem found as a message, or empty. The name is checked before any row, then
// conditions in order, then actions.
std::string ruleValidate(const osteltypes::RuleStruct& rule, const Options& o) {
  if (rule.Name.empty()) return kMsgBadName;
  for (const auto& cond : rule.Condition->Conditions) {
    auto s = cond.empty() ? o.Schema.Conditions.end() : o.Schema.Conditions.find(cond[0]);
    // Unknown conditions, those without a value position and every operator are left unexamined.
    if (s == o.Schema.Conditions.end() || s->second.ValIdx < 0) continue;
    if (size_t(s->second.ValIdx) >= cond.size() || cond[size_t(s->second.ValIdx)].empty())
      return kMsgEmptyField;
  }
  for (const auto& act : rule.Action->Actions) {
    auto s = act.empty() ? o.Schema.Actions.end() : o.Schema.Actions.find(act[0]);
    // Unknown actions, and actions whose value type needs no value, pass as they are.
    if (s == o.Schema.Actions.end() || !structs::ValueRequired(s->second.ValueType)) continue;
    if (act.size() < 2 || act[1].empty()) return kMsgEmptyField;
  }
  return "";
}

}  // namespace

Parsed Parse(const ctx::Context& c, Params& args, const Options& options) {
  // Condition and Action are always allocated, so the helpers below may dereference them without
  // checks.
  auto rule = std::make_shared<osteltypes::RuleStruct>();
  rule->Condition = std::make_shared<osteltypes::RuleConditionStruct>();
  rule->Action = std::make_shared<osteltypes::RuleActionStruct>();
  auto disabled = args.find("rule_disabled");
  // Only the exact text "true" disables; "TRUE", "1" or "on" do not. The field is left in args.
  rule->Disabled = disabled != args.end() && disabled->second == "true";
  if (auto n = args.find("rule_name"); n != args.end()) {
    rule->Name = cleanName(n->second);
    args.erase(n);
  }
  auto op = args.find("cond_op");
  if (op == args.end()) {
    journal::Debug(c,
                   commerr::Trace(commerr::Wrap(errInvalidCondOp, "invalid condition operator: ")));
    // Without the operator field no rule is returned at all, only the form error message.
    return {nullptr, false, kMsgFormError};
  }
  // The operator is kept as posted and is not checked against a list.
  rule->Condition->Op = op->second;
  // Steps are taken out before rows are built, so args2rule sees only row and fixed fields.
  std::optional<svcActions> svc = checkSvc(c, args);
  args2rule(args, options, *rule);
  if (svc) {
    svcApply(*svc, options, *rule);
    // The edited rule is returned without validation, so it is not storable and carries no message
    // even when fields are empty.
    return {rule, false, ""};
  }
  std::string msg = ruleValidate(*rule, options);
  if (!msg.empty()) return {rule, false, msg};
  return {rule, true, ""};
}

}  // namespace ctl_ng::rules::form
