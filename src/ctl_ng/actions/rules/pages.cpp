// The list and edit pages of a rule store, written once over the store's description.
#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/actions/rules/store.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/rules/form/form.h"
#include "libs/plaztk/tk/menu.h"

namespace ctl_ng::actions::rules {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using commerr::Err;
using commerr::Error;
using e::El;
using e::Els;
using osteltypes::RuleStruct;
using pattern::Fail;
using pattern::Value;
using plaztk::tk::Result;

namespace {

// The three errors these pages report. Each one ends in the error page through Fail.
const Error ErrNoRuleWithIndex = commerr::New("no rule with this index");
const Error ErrWrongDirection = commerr::New("wrong direction");
const Error ErrNoRuleNum = commerr::New("rule_num is not a decimal integer");

// Checks a 1-based position: with 3 rules, only 1 to 3 pass. Zero and negative numbers fail before
// the cast, so the cast never sees a negative value.
bool InList(const RuleList& rules, int64_t num) {
  return num >= 1 && static_cast<uint64_t>(num) <= rules.size();
}

// The hidden field that names the list, none for the address rules.
Params IdParams(const Store& st, const std::string& id) {
  // An empty idField (the address store) adds no identifying field.
  if (st.idField.empty()) return {};
  return {{std::string(st.idField), id}};
}

// The parameters that point at one row: the identifying field plus its 1-based number.
Params RowParams(const Store& st, const std::string& id, int64_t num) {
  Params p = IdParams(st, id);
  p["rule_num"] = std::to_string(num);
  return p;
}

// Runs change over the list and shows the list page again.
Result ChangeAndList(const Store& st, const ctx::Context& c, structs::Session& s, Params& p,
                     const std::function<Error(RuleList&, int64_t num)>& change) {
  // The number is checked before the store is opened, so a bad "rule_num" touches nothing.
  auto num = RuleNum(p);
  if (!num) return Fail(c, num.error());
  auto list = st.open(c, st.id(s, p));
  if (Error err = list->Modify([&](RuleList& rules) { return change(rules, *num); }))
    return Fail(c, err);
  // The store list is destroyed before ListPage opens its own, so a mailbox list closes its box
  // before the box is opened again.
  list.reset();
  return ListPage(st, c, s, p);
}

}  // namespace

// The whole text must parse. "2x", "" and " 2" fail, while "-1" parses and is later rejected by
// InList or, in EditProcess, taken as a new rule.
commerr::Result<int64_t> RuleNum(const Params& p) {
  const std::string text = Value(p, "rule_num");
  int64_t num = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), num);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return Err(commerr::New(fmt::format("{}: \"{}\"", ErrNoRuleNum.Text(), text)));
  return num;
}

Result ListPage(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  const std::string id = st.id(s, p);
  // The list object returned by open lives only until Read returns.
  auto rules = st.open(c, id)->Read();
  if (!rules) return Fail(c, rules.error());
  const tk::Menu m{std::string(st.uri)};

  Result r;
  r.Title = st.listTitle(s, id);
  r.BackAction = st.listBack(id);
  // The add button posts rule_num 0, which Edit and EditProcess treat as a new rule.
  r.Controls.push_back(e::Li({{"class", "mb-1"}}, m.Item(st.editAction, "Добавить правило",
                                                         "btn btn-outline-primary btn-sm btn-block",
                                                         RowParams(st, id, 0))));
  if (rules->empty()) {
    return macros::Block(
        st.uri, std::move(r),
        e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}}, e::Text("Нет правил")));
  }
  const int64_t n = static_cast<int64_t>(rules->size());
  Els rows;
  for (int64_t num = 1; num <= n; ++num) {
    // Rows are numbered from 1, while the vector index is num - 1.
    const RuleStruct& rule = (*rules)[static_cast<size_t>(num - 1)];
    const std::string cls = rule.Disabled ? "btn btn-outline-secondary btn-sm btn-block"
                                          : "btn btn-outline-success btn-sm btn-block";
    const Params params = RowParams(st, id, num);
    Params up = params, down = params;
    up["direction"] = "up";
    down["direction"] = "down";
    // The captions are fixed markup (a check mark, narrow spaces, triangles).
    Els cells{
        e::Td(m.Button(st.enableAction,
                       Els{rule.Disabled ? e::Raw("&#8202;&#8198;&#8192;") : e::Raw("&#10003;")},
                       cls, params)),
        e::Tag("td", {{"style", "min-width: 400px"}},
               {m.Item(st.editAction, rule.Name, cls, params)}),
    };
    // A single rule gets no arrow cells. With two or more, the first row's up cell and the last
    // row's down cell stay empty, giving rows like "sn.v", "sn^v" and "sn^.".
    if (n >= 2) {
      cells.push_back(num > 1 ? e::Td(m.Button(st.moveAction, Els{e::Raw("&#9650;")}, cls, up))
                              : e::Td());
      cells.push_back(num < n ? e::Td(m.Button(st.moveAction, Els{e::Raw("&#9660;")}, cls, down))
                              : e::Td());
    }
    rows.push_back(e::Tag("tr", {}, std::move(cells)));
  }
  return macros::Block(st.uri, std::move(r), pattern::CenteredTable({e::Tbody(std::move(rows))}));
}

Result Move(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  const std::string direction = Value(p, "direction");
  // The lambda runs inside Modify during this call, so direction can be captured by reference.
  return ChangeAndList(st, c, s, p, [&](RuleList& rules, int64_t num) -> Error {
    const int64_t n = static_cast<int64_t>(rules.size());
    int64_t other;
    if (direction == "up") {
      // Moving the first rule up or the last rule down is an error, not a silent no-op.
      if (num <= 1) return commerr::Trace(ErrWrongDirection);
      other = num - 1;
    } else if (direction == "down") {
      if (num >= n) return commerr::Trace(ErrWrongDirection);
      other = num + 1;
    } else {
      return commerr::Trace(commerr::New(fmt::format("unknown direction: {}", direction)));
    }
    // This catches positions outside the list. For example, num 5 in a 3-rule list moving up gives
    // other = 4, and both fail.
    if (!InList(rules, num) || !InList(rules, other)) return commerr::Trace(ErrNoRuleWithIndex);
    // Moving rule 2 down in a list of 3 swaps indexes 1 and 2.
    std::swap(rules[static_cast<size_t>(num - 1)], rules[static_cast<size_t>(other - 1)]);
    return {};
  });
}

Result Enable(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  return ChangeAndList(st, c, s, p, [](RuleList& rules, int64_t num) -> Error {
    if (!InList(rules, num)) return commerr::Trace(ErrNoRuleWithIndex);
    auto& rule = rules[static_cast<size_t>(num - 1)];
    // Enabling and disabling share one action that flips the stored state.
    rule.Disabled = !rule.Disabled;
    return {};
  });
}

Result Delete(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  return ChangeAndList(st, c, s, p, [](RuleList& rules, int64_t num) -> Error {
    if (!InList(rules, num)) return commerr::Trace(ErrNoRuleWithIndex);
    // Every later rule moves up one position, so row numbers drawn before the delete no longer
    // match the list.
    rules.erase(rules.begin() + (num - 1));
    return {};
  });
}

Result Edit(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  El alert;
  // Set by EditProcess when a post was rejected.
  if (const std::string msg = Value(p, "err_msg"); !msg.empty())
    alert = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(msg));
  auto num = RuleNum(p);
  if (!num) return Fail(c, num.error());
  const std::string id = st.id(s, p);

  // A rule that EditProcess left in the session wins. If there is none, number 0 starts from the
  // store's default rule, and any other number reads the stored one.
  std::shared_ptr<const RuleStruct> rule = s.Rule;
  if (!rule && *num == 0) rule = std::make_shared<RuleStruct>(st.newRule());
  if (!rule) {
    auto rules = st.open(c, id)->Read();
    if (!rules) return Fail(c, rules.error());
    if (!InList(*rules, *num)) return Fail(c, ErrNoRuleWithIndex);
    rule = std::make_shared<RuleStruct>((*rules)[static_cast<size_t>(*num - 1)]);
  }
  auto options = st.editOptions(c, id);
  if (!options) return Fail(c, options.error());
  // The form posts back to the store's processing action, carrying the identifying field when the
  // store has one, so the same list is changed.
  El form = ::ctl_ng::rules::form::Builder(c, std::string(st.uri), std::string(st.processAction),
                                           std::string(st.idField), st.idField.empty() ? "" : id,
                                           *num, rule, *options);
  Result r;
  r.Title = std::string(*num == 0 ? st.newTitle : st.editTitle);
  r.BackAction = tk::BackAction{std::string(st.listAction), IdParams(st, id)};
  // Only an existing rule gets a delete button, behind a confirmation, carrying its own number.
  if (*num != 0) {
    r.Controls.push_back(e::Li(
        {{"class", "mb-1"}}, tk::Menu(std::string(st.uri))
                                 .ConfirmedMenuItem(st.deleteAction, "Удалить",
                                                    "btn btn-outline-danger btn-sm btn-block",
                                                    "Удалить правило?", RowParams(st, id, *num))));
  }
  return macros::Block(st.uri, std::move(r), e::Group({alert, form}));
}

Result EditProcess(const Store& st, const ctx::Context& c, structs::Session& s, Params& p) {
  const std::string id = st.id(s, p);
  auto num = RuleNum(p);
  if (!num) return Fail(c, num.error());
  // Parsing uses the store's parse vocabulary, which for incoming stores is built without the
  // folder list the edit page shows.
  auto options = st.parseOptions(c, id);
  if (!options) return Fail(c, options.error());
  auto parsed = ::ctl_ng::rules::form::Parse(c, p, *options);

  // Only a storable parsed rule is written. Anything else goes back to the edit page.
  if (parsed.Storable && parsed.Rule) {
    RuleStruct rule = *parsed.Rule;
    Error err = st.open(c, id)->Modify([&](RuleList& rules) -> Error {
      // Number 0 or below appends the rule. restore gets null, since there is no stored rule to
      // take hidden values from.
      if (*num <= 0) {
        if (st.restore) st.restore(rule, nullptr);
        rules.push_back(std::move(rule));
        return {};
      }
      if (!InList(rules, *num)) return commerr::Trace(ErrNoRuleWithIndex);
      RuleStruct& stored = rules[static_cast<size_t>(*num - 1)];
      // restore runs before the overwrite so it can still read the stored rule.
      if (st.restore) st.restore(rule, &stored);
      stored = std::move(rule);
      return {};
    });
    if (err) return Fail(c, err);
    // The list page gets only the identifying field, not the posted form fields.
    Params list = IdParams(st, id);
    return ListPage(st, c, s, list);
  }
  // The edit page is shown again for the same number, with the form's message and whatever parsed
  // rule the form returned.
  Params again = RowParams(st, id, *num);
  if (!parsed.Message.empty()) again["err_msg"] = parsed.Message;
  s.Rule = parsed.Rule;
  return Edit(st, c, s, again);
}

}  // namespace ctl_ng::actions::rules
