// A rule built into a form and posted back as a browser posts it parses to the same rule,
// for every vocabulary, before and after each editing step.
#include <gtest/gtest.h>

#include "ctl_ng/rules/address_rules_options/address_rules_options.h"
#include "ctl_ng/rules/form/browser_post.h"
#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"
#include "ctl_ng/rules/rules_options/rules_options.h"
#include "libs/ctx_funcs/ctx_funcs.h"

namespace ctl_ng::rules::form {
namespace {

using Rows = std::vector<StrList>;

// One rule vocabulary: its options and a rule written with its condition and action keywords.
struct Vocabulary {
  const char* name;
  Options options;
  osteltypes::RuleStruct rule;
};

// Condition and Action get fresh objects, so each built rule owns its rows.
osteltypes::RuleStruct RuleOf(std::string name, std::string op, Rows conds, Rows acts) {
  osteltypes::RuleStruct r;
  r.Name = std::move(name);
  r.Condition = std::make_shared<osteltypes::RuleConditionStruct>(
      osteltypes::RuleConditionStruct{std::move(op), std::move(conds)});
  r.Action =
      std::make_shared<osteltypes::RuleActionStruct>(osteltypes::RuleActionStruct{std::move(acts)});
  return r;
}

// Compares contents rather than pointers, since Parse allocates new Condition and Action objects.
bool SameRule(const osteltypes::RuleStruct& a, const osteltypes::RuleStruct& b) {
  return a.Name == b.Name && a.Disabled == b.Disabled && a.Condition->Op == b.Condition->Op &&
         a.Condition->Conditions == b.Condition->Conditions &&
         a.Action->Actions == b.Action->Actions;
}

// Failure text: the name, the operator, then conditions and actions each on a line, with every
// element quoted so that empty elements show as ''.
std::string Describe(const osteltypes::RuleStruct& r) {
  std::string s = r.Name + " [" + r.Condition->Op + "]";
  for (const auto* rows : {&r.Condition->Conditions, &r.Action->Actions}) {
    s += "\n ";
    for (const auto& row : *rows) {
      s += " (";
      for (const auto& x : row) s += "'" + x + "'";
      s += ")";
    }
  }
  return s;
}

// Quotes, angle brackets, ampersand and semicolon, which the rendered form must escape and the
// browser post must turn back into the same text.
const std::string kNasty = "a\"b'c<d>&e;f";

std::vector<Vocabulary> Vocabularies() {
  const rules_options::FolderChoices folders{
      {"Входящие", "INBOX"}, {"..Work", "INBOX.Work"}, {"Архив", "&BBAEQARFBDgEMg-"}};
  std::vector<Vocabulary> v;
  // The incoming rule mixes several operators, two header entries, a signed decimal score, a CRLF
  // line break in a reply and kNasty in several values.
  v.push_back({"incoming", rules_options::GetOptions(folders),
               RuleOf("Входящие от босса", "or",
                      {{"date", ">=", "2026-01-31"},
                       {"to", "!=", kNasty},
                       {"from", "^", "boss@example.com"},
                       {"header", "Subject", "$", "Отчёт " + kNasty},
                       {"header", "X-Custom", "==", "yes"},
                       {"size", ">", "1M"},
                       {"spam_score", ">=", "-5.5"},
                       {"body", "!", "unsubscribe"},
                       {"all"}},
                      {{"to_folder", "&BBAEQARFBDgEMg-"},
                       {"copy_to_folder", "INBOX.Work"},
                       {"mark_as_seen", ""},
                       {"mark_as_flagged", ""},
                       {"copy_to", kNasty},
                       {"reply_msg", "Спасибо,\r\nя в отпуске " + kNasty},
                       {"redirect_to", "boss@example.com"},
                       {"reply_msg", "ok"}})});
  // The group names and the address list passed here are the ones the rule's group conditions and
  // group actions use.
  v.push_back({"outgoing",
               outgoing_rules_options::GetOptions({"staff", "Отдел"}, {"all@example.com"}),
               RuleOf("Исходящие", "and",
                      {{"to", "=", kNasty},
                       {"from", "$", "@example.com"},
                       {"header", "Subject", "!", "secret"},
                       {"body", "=", "hello"},
                       {"from_group", "==", "Отдел"},
                       {"to_group", "!=", "staff"},
                       {"all"}},
                      {{"transform_from_address", "*@(a.example) => b.example"},
                       {"transform_to_address", kNasty},
                       {"copy_to", "archive@example.com"},
                       {"premoderation", "boss@example.com"},
                       {"send_via_smart-host", "mx.example.com:25"},
                       {"reject_external", ""},
                       {"reject_external_count", "7"},
                       {"reject_internal_count", "1000"},
                       {"reject_groups", "all@example.com"},
                       {"reject_in_group", "staff"},
                       {"reject_any", ""},
                       {"send_response", "Нельзя " + kNasty},
                       {"allow_external", ""},
                       {"allow_groups", "all@example.com"},
                       {"allow_in_group", "Отдел"},
                       {"allow_any", ""}})});
  // kNasty appears as a group value too, and it must come back unchanged.
  v.push_back({"address", address_rules_options::GetOptions(),
               RuleOf("Адреса", "and",
                      {{"to", "=", "x"},
                       {"from", "!", kNasty},
                       {"from_group", "==", "любая группа"},
                       {"to_group", "!=", kNasty},
                       {"all"}},
                      {{"transform_from_address", "*@(old.example) => new.example"},
                       {"transform_to_address", kNasty}})});
  return v;
}

class RoundTrip : public ::testing::Test {
 protected:
  RoundTrip() {
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  std::string Html(const osteltypes::RuleStruct& rule, const Options& o) {
    // Renders the builder's form for rule number 2 and domain example.com, which Submit then
    // expects back in the post.
    return plaztk::elements::Render(
        Builder(c_, "/ctl", "process", "mail_domain", "example.com", 2,
                std::make_shared<const osteltypes::RuleStruct>(rule), o),
        0);
  }
  // Shows rule, posts the form unchanged plus extra, and parses the post.
  Parsed Submit(const osteltypes::RuleStruct& rule, const Options& o, Params extra = {}) {
    // BrowserPost gives the fields a browser would submit for the rendered HTML.
    Params p = testing::BrowserPost(Html(rule, o));
    EXPECT_EQ(p["rule_num"], "2");
    EXPECT_EQ(p["mail_domain"], "example.com");
    // extra replaces or adds fields, such as an editing-step button.
    for (auto& [k, v] : extra) p[k] = v;
    return Parse(c_, p, o);
  }

  // What the browser posts for value under control f: a starting text in place of an
  // empty value, the first option of a select where no option matches.
  std::string Posted(const structs::ValInput& f, const std::string& value) {
    // Renders one control named "v" inside an otherwise empty form to see what a browser would
    // post for value.
    auto form = plaztk::elements::Form({}, f(c_, "v", value, nullptr));
    auto p = testing::BrowserPost(plaztk::elements::Render(form, 0));
    // A control that posts nothing counts as an empty value.
    return p.contains("v") ? p["v"] : "";
  }
  // rule as the shown form holds it.
  osteltypes::RuleStruct Shown(const osteltypes::RuleStruct& rule, const Options& o) {
    // Condition and Action are copied deeply, so rewriting values here leaves the caller's rule
    // alone.
    osteltypes::RuleStruct r = rule;
    r.Condition = std::make_shared<osteltypes::RuleConditionStruct>(*rule.Condition);
    r.Action = std::make_shared<osteltypes::RuleActionStruct>(*rule.Action);
    for (auto& cond : r.Condition->Conditions) {
      // Only each condition's value position and each action's second element pass through their
      // control; keywords and operators are kept.
      const auto& s = o.Schema.Conditions.at(cond[0]);
      if (s.ValIdx >= 0) cond[size_t(s.ValIdx)] = Posted(s.ValFunc, cond[size_t(s.ValIdx)]);
    }
    for (auto& act : r.Action->Actions)
      if (act.size() > 1) act[1] = Posted(o.Schema.Actions.at(act[0]).ValFunc, act[1]);
    return r;
  }

  ctx::Context c_;
};

TEST_F(RoundTrip, AnUnchangedFormParsesToTheSameRule) {
  for (auto& v : Vocabularies()) {
    SCOPED_TRACE(v.name);
    for (bool disabled : {false, true}) {
      // Both states of the disabled flag must survive the round trip.
      v.rule.Disabled = disabled;
      auto r = Submit(v.rule, v.options);
      ASSERT_TRUE(r.Rule);
      EXPECT_TRUE(r.Storable) << r.Message;
      EXPECT_TRUE(SameRule(*r.Rule, v.rule)) << Describe(*r.Rule) << "\nwant\n" << Describe(v.rule);
    }
  }
}

TEST_F(RoundTrip, EveryEditingStepShowsAndPostsBackItsRule) {
  for (auto& v : Vocabularies()) {
    SCOPED_TRACE(v.name);
    const Options& o = v.options;
    // One step of each kind. The change steps pick the last action choice and, below, every
    // condition choice.
    std::vector<Params> steps = {{{"add_condition", "Добавить условие"}},
                                 {{"delete_cond_1", "Удалить"}},
                                 {{"delete_act_1", "Удалить"}},
                                 {{"change_act_0", o.Selections.Actions.back().Value}}};
    for (const auto& sel : o.Selections.Conditions) steps.push_back({{"change_cond_0", sel.Value}});
    // A rule that allows more actions, so that the add step adds one.
    osteltypes::RuleStruct open = v.rule;
    open.Action->Actions.resize(1);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.begin()->first + "=" + step.begin()->second);
      // Each step runs on the full rule and on a rule cut to one action.
      for (const auto* start : {&v.rule, &open}) {
        osteltypes::RuleStruct base = *start;
        // base gets its own action list, so the start rule's rows are not shared with what Submit
        // sees.
        base.Action = std::make_shared<osteltypes::RuleActionStruct>(*start->Action);
        auto edited = Submit(base, o, step);
        ASSERT_TRUE(edited.Rule);
        // An editing step is never storable, whatever the rows hold.
        EXPECT_FALSE(edited.Storable);
        // Posting the edited form again without a step must give the edited rule as its controls
        // hold it. New rows may carry values that a control cannot show exactly, hence Shown.
        auto again = Submit(*edited.Rule, o);
        ASSERT_TRUE(again.Rule);
        const osteltypes::RuleStruct want = Shown(*edited.Rule, o);
        EXPECT_TRUE(SameRule(*again.Rule, want)) << Describe(*again.Rule) << "\nwant\n"
                                                 << Describe(want);
      }
    }
    auto added = Submit(open, o, {{"add_action", "Добавить действие"}});
    // On a rule with one action the add step yields a second action.
    EXPECT_EQ(added.Rule->Action->Actions.size(), 2u);
  }
}

TEST_F(RoundTrip, TheRelayPasswordComesBackFromTheStoredRule) {
  auto o = outgoing_rules_options::GetOptions({}, {});
  // Two stored entries for the same user and host, one with a password holding ":", plus an action
  // with no relay.
  auto stored = RuleOf("r", "and", {{"all"}},
                       {{"send_via_smart-host", "relay:pw:x@mx.example.com:587"},
                        {"send_via_smart-host", "relay:s3cret@mx.example.com:587"},
                        {"copy_to", "a@example.com"}});
  auto r = Submit(stored, o);
  ASSERT_TRUE(r.Storable);
  // Only the mask travels, also for a password holding ":".
  EXPECT_EQ(r.Rule->Action->Actions[0][1], "relay:********@mx.example.com:587");
  EXPECT_EQ(r.Rule->Action->Actions[1][1], "relay:********@mx.example.com:587");
  // Restoring gives each masked entry back its stored password, and the stored rule comes out
  // again.
  outgoing_rules_options::RestoreSmartHostPasswords(*r.Rule, &stored);
  EXPECT_TRUE(SameRule(*r.Rule, stored)) << Describe(*r.Rule);

  // Another user or host, or no stored rule: the password counts as empty.
  struct Case {
    std::string posted;
    const osteltypes::RuleStruct* stored;
    std::string want;
  };
  // A mask for the same user and host gets the first stored entry's password even on another port.
  // Another user, another host or no stored rule gives an empty password. A typed password, or an
  // entry without a user part, is kept as posted.
  for (const auto& tc : std::vector<Case>{
           {"relay:********@mx.example.com:25", &stored, "relay:pw:x@mx.example.com:25"},
           {"other:********@mx.example.com:587", &stored, "other:@mx.example.com:587"},
           {"relay:********@mx2.example.com:587", &stored, "relay:@mx2.example.com:587"},
           {"relay:********@mx.example.com:587", nullptr, "relay:@mx.example.com:587"},
           {"relay:typed@mx.example.com:587", &stored, "relay:typed@mx.example.com:587"},
           {"mx.example.com", &stored, "mx.example.com"}}) {
    auto posted = RuleOf("r", "and", {}, {{"send_via_smart-host", tc.posted}});
    outgoing_rules_options::RestoreSmartHostPasswords(posted, tc.stored);
    EXPECT_EQ(posted.Action->Actions[0][1], tc.want) << tc.posted;
  }
}

}  // namespace
}  // namespace ctl_ng::rules::form
