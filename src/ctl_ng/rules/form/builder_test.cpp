/*
 * Renders rules through Builder with the incoming, address and outgoing vocabularies and inspects
 * the HTML with the XPath probe. Field names are decoded back with decodeName to see which rows
 * received which input types. The cases cover the form's fixed attributes and hidden fields, the
 * change scripts, skipped rows keeping their indices, follow-up action limits, short stored rows,
 * escaping of texts, masking of the relay password, and the alert for a missing rule part.
 */
#include <gtest/gtest.h>

#include "ctl_ng/rules/address_rules_options/address_rules_options.h"
#include "ctl_ng/rules/form/form.h"
#include "ctl_ng/rules/form/names.h"
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"
#include "ctl_ng/rules/rules_options/rules_options.h"
#include "ctl_ng/rules/structs/inputs.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::rules::form {
namespace {

using plaztk::htmlprobe::Doc;
using Rows = std::vector<StrList>;

// The condition operator and both row lists are stored exactly as given, including empty or
// unknown rows.
std::shared_ptr<osteltypes::RuleStruct> MakeRule(const std::string& name, const std::string& op,
                                                 Rows conds, Rows acts) {
  auto r = std::make_shared<osteltypes::RuleStruct>();
  r->Name = name;
  r->Condition = std::make_shared<osteltypes::RuleConditionStruct>(
      osteltypes::RuleConditionStruct{op, std::move(conds)});
  r->Action =
      std::make_shared<osteltypes::RuleActionStruct>(osteltypes::RuleActionStruct{std::move(acts)});
  return r;
}

class BuilderTest : public ::testing::Test {
 protected:
  BuilderTest() {
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->Debug = true;
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  std::string Build(const std::shared_ptr<osteltypes::RuleStruct>& rule, const Options& o,
                    const std::string& idName = "user_email") {
    // Every build uses the URI "/user_ctl", the process action "rule_edit_process" and rule number
    // 3. An empty idName also gets an empty value, which the address-rule case checks.
    return plaztk::elements::Render(Builder(c_, "/user_ctl", "rule_edit_process", idName,
                                            idName.empty() ? "" : "bob@example.test", 3, rule, o),
                                    0);
  }
  // The descriptions carried by the names of the selects or inputs at xpath.
  static std::vector<structs::InputDesc> Descs(const Doc& d, const std::string& xpath) {
    std::vector<structs::InputDesc> out;
    // Names that do not decode, such as rule_name, add_condition or delete buttons, are skipped,
    // so only rule inputs are returned.
    for (const auto& n : d.Strings("(" + xpath + ")/@name"))
      if (auto desc = decodeName(n)) out.push_back(*desc);
    return out;
  }
  // Lists the row index of each rule input of the given type code, in document order.
  static std::vector<int> RowsOfType(const Doc& d, int type) {
    std::vector<int> out;
    for (const auto& desc : Descs(d, "//select|//input|//textarea"))
      if (desc.Type == type) out.push_back(desc.Idx);
    return out;
  }

  ctx::Context c_;
  // The incoming vocabulary built with two folders, INBOX and Archive, which feed the folder
  // selects.
  Options incoming_ = rules_options::GetOptions({{"Входящие", "INBOX"}, {"Архив", "Archive"}});
};

TEST_F(BuilderTest, ANewIncomingRule) {
  // One condition and one action give the three tables: name, conditions and actions.
  Doc d(Build(
      MakeRule("Новое", "and", {{"from", "=", structs::kExampleAddress}}, {{"to_folder", "INBOX"}}),
      incoming_));
  EXPECT_EQ(d.String("//form/@id"), "rule_form");
  EXPECT_EQ(d.String("//form/@method"), "post");
  EXPECT_EQ(d.String("//form/@action"), "/user_ctl");
  EXPECT_EQ(d.String("//form/@accept-charset"), "utf-8");
  EXPECT_EQ(d.String("//form/@enctype"), "application/x-www-form-urlencoded");
  EXPECT_EQ(d.Count("//form/table[@class='table w-auto']"), 3u);
  EXPECT_EQ(d.String("//input[@name='rule_name']/@value"), "Новое");
  EXPECT_EQ(d.Count("//input[@id='condOpAnd' and @value='and' and @checked='checked']"), 1u);
  EXPECT_EQ(d.Count("//input[@id='condOpOr' and @value='or' and not(@checked)]"), 1u);
  EXPECT_EQ(d.String("//label[@for='condOpAnd']"), "Все");
  EXPECT_EQ(d.String("//label[@for='condOpOr']"), "Любые");

  // One condition row: keyword, operator and value.
  EXPECT_EQ(RowsOfType(d, 1), std::vector<int>{0});
  EXPECT_EQ(RowsOfType(d, 2), std::vector<int>{0});
  EXPECT_EQ(RowsOfType(d, 3), std::vector<int>{0});
  // select[1] matches each select that is the first one in its parent cell. Both the keyword and
  // the operator selects match, so their option counts are summed.
  EXPECT_EQ(d.Count("//table[2]//select[1]/option"), 11u + 6u);
  EXPECT_EQ(d.Strings("//table[2]//option[@selected]/@value"), (StrList{"from", "="}));
  EXPECT_EQ(d.String("//table[2]//input[@type='text']/@value"), structs::kExampleAddress);
  // One action row offering every action, its folder select on INBOX.
  EXPECT_EQ(RowsOfType(d, 4), std::vector<int>{0});
  EXPECT_EQ(RowsOfType(d, 5), std::vector<int>{0});
  // Both action selects are counted here: the keyword select and the folder select.
  EXPECT_EQ(d.Strings("//table[3]//option[@selected]/@value"), (StrList{"to_folder", "INBOX"}));
  EXPECT_EQ(d.Count("//table[3]//option"), 9u + 2u);
  // No delete buttons on the first rows; add rows and the save row.
  EXPECT_EQ(d.Count("//input[starts-with(@name, 'delete_')]"), 0u);
  EXPECT_EQ(d.String("//input[@name='add_condition']/@value"), "Добавить условие");
  EXPECT_EQ(d.String("//input[@name='add_action']/@value"), "Добавить действие");
  // The save button is the only unnamed submit.
  EXPECT_EQ(d.Count("//input[@type='submit' and @value='Сохранить' and not(@name)]"), 1u);
  // The hidden fields.
  EXPECT_EQ(d.String("//input[@type='hidden' and @name='action']/@value"), "rule_edit_process");
  EXPECT_EQ(d.String("//input[@type='hidden' and @name='rule_num']/@value"), "3");
  EXPECT_EQ(d.String("//input[@type='hidden' and @name='rule_disabled']/@value"), "false");
  EXPECT_EQ(d.String("//input[@type='hidden' and @name='user_email']/@value"), "bob@example.test");
  // front() is only evaluated when the expectation fails, that is, when there is at least one
  // error.
  EXPECT_TRUE(d.Errors().empty()) << d.Errors().front();
}

TEST_F(BuilderTest, TheChangeScriptHoldsOnlyTheRowNumber) {
  // The second action value holds a quote and parentheses. The expected scripts differ only in the
  // row number, which shows that no value text reaches them. Op "or" checks the Or radio.
  Doc d(Build(MakeRule("r", "or", {{"to", "=", "a"}, {"size", ">", "1M"}},
                       {{"to_folder", "INBOX"}, {"copy_to", "x'); alert('y"}}),
              incoming_));
  auto script = [](const char* field) {
    return std::string(
               "(function(sel){var f = document.getElementById('rule_form'); var i = "
               "document.createElement('input'); i.type = 'hidden'; i.name = '") +
           field + "'; i.value = sel.value; f.appendChild(i); f.submit();}(this));";
  };
  EXPECT_EQ(d.Strings("//table[2]//select[@onchange]/@onchange"),
            (StrList{script("change_cond_0"), script("change_cond_1")}));
  EXPECT_EQ(d.Strings("//table[3]//select[@onchange]/@onchange"),
            (StrList{script("change_act_0"), script("change_act_1")}));
  EXPECT_EQ(d.Count("//input[@id='condOpOr' and @checked='checked']"), 1u);
}

TEST_F(BuilderTest, AnUnknownConditionHidesItsRowAndKeepsTheNumbers) {
  // The unknown "nope" row is dropped, but the size row keeps index 2. Row 0 has no delete button,
  // so only delete_cond_2 remains.
  Doc d(Build(MakeRule("r", "and", {{"to", "=", "a"}, {"nope", "x"}, {"size", ">", "1M"}},
                       {{"to_folder", "INBOX"}}),
              incoming_));
  EXPECT_EQ(RowsOfType(d, 1), (std::vector<int>{0, 2}));
  EXPECT_EQ(d.Strings("//input[starts-with(@name, 'delete_cond_')]/@name"),
            StrList{"delete_cond_2"});
}

TEST_F(BuilderTest, ARuleWithoutConditionsShowsTheOperatorAndAddRowsOnly) {
  // The three tr are the header row, the operator row and the add row. An empty Op checks Or.
  Doc d(Build(MakeRule("r", "", {}, {{"stop"}}), incoming_));
  EXPECT_EQ(d.Count("//table[2]//tr"), 3u);
  EXPECT_EQ(RowsOfType(d, 1), std::vector<int>{});
  EXPECT_EQ(d.Count("//input[@id='condOpOr' and @checked='checked']"), 1u);
  EXPECT_EQ(d.Count("//input[@name='add_condition']"), 1u);
}

TEST_F(BuilderTest, ActionRowsOfferWhatMayFollow) {
  // One row of the table-driven check of which action keywords each shown row offers and whether
  // the add row appears.
  struct Case {
    const char* name;
    Rows acts;
    bool addRow;
    // Options of each shown action row's keyword select.
    std::vector<size_t> offered;
  };
  // The "no actions" and "an empty action" cases both keep the add row and show no keyword select.
  // The empty action reaches the back().empty() branch.
  const std::vector<Case> cases = {
      {"one folder action", {{"to_folder", "INBOX"}}, true, {9}},
      {"stop ends the rule", {{"to_folder", "INBOX"}, {"stop"}}, false, {9, 6}},
      {"reject alone", {{"reject"}}, false, {9}},
      {"after a redirect only two", {{"redirect_to", "a@b"}, {"copy_to", "c@d"}}, true, {9, 2}},
      {"nothing offered behind stop", {{"stop"}, {"to_folder", "INBOX"}}, false, {9, 0}},
      {"an unknown last action", {{"to_folder", "INBOX"}, {"gone", "x"}}, true, {9}},
      {"no actions", {}, true, {}},
      {"an empty action", {{}}, true, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Doc d(Build(MakeRule("r", "and", {}, tc.acts), incoming_));
    EXPECT_EQ(d.Count("//input[@name='add_action']"), tc.addRow ? 1u : 0u);
    std::vector<size_t> offered;
    // Only keyword selects carry onchange, so folder selects are left out of the counts.
    for (size_t i = 1; i <= d.Count("//table[3]//select[@onchange]"); ++i)
      offered.push_back(
          d.Count("(//table[3]//select[@onchange])[" + std::to_string(i) + "]/option"));
    EXPECT_EQ(offered, tc.offered);
  }
}

TEST_F(BuilderTest, ASingleKeywordActionCarriesAnEmptyValue) {
  Doc d(Build(MakeRule("r", "and", {}, {{"to_folder", "INBOX"}, {"mark_as_seen"}}), incoming_));
  auto descs = Descs(d, "//table[3]//select[@onchange]");
  ASSERT_EQ(descs.size(), 2u);
  // Type 4 at row 1, with the single-keyword list padded with "" just as the form carries it.
  EXPECT_EQ(descs[1], (structs::InputDesc{4, 1, {"mark_as_seen", ""}}));
  EXPECT_EQ(d.Strings("//input[starts-with(@name, 'delete_act_')]/@name"), StrList{"delete_act_1"});
}

TEST_F(BuilderTest, DisabledAddressRuleWithoutIdentifyingField) {
  // The address vocabulary, a disabled rule, and an empty identifying field name.
  auto rule = MakeRule("r", "and", {{"to", "=", "a"}}, {{"transform_to_address", "*@a => b"}});
  rule->Disabled = true;
  Doc d(Build(rule, address_rules_options::GetOptions(), ""));
  EXPECT_EQ(d.String("//input[@name='rule_disabled']/@value"), "true");
  EXPECT_EQ(d.Count("//input[@type='hidden' and @name='']"), 1u);
}

TEST_F(BuilderTest, AnAbsentRulePartGivesTheAlert) {
  auto noCond = MakeRule("r", "and", {}, {});
  noCond->Condition = nullptr;
  auto noAct = MakeRule("r", "and", {}, {});
  noAct->Action = nullptr;
  // Covers a null rule, a null Condition and a null Action. Each gets its own log capture.
  for (const auto& rule : {std::shared_ptr<osteltypes::RuleStruct>(), noCond, noAct}) {
    journal::ScopedCapture log;
    std::string html = Build(rule, incoming_);
    EXPECT_EQ(html, "<div class=\"alert alert-danger\" role=\"alert\">ошибка сервера</div>");
    EXPECT_TRUE(log.sink().HasSubstr("invalid rule"));
  }
}

// Condition rows {"header"} and {"size"} build at rows 0 and 1 because At fills in missing
// positions. The empty rows are dropped, so the action rows start at 1.
TEST_F(BuilderTest, StoredRowsTooShortStillBuild) {
  Doc d(Build(MakeRule("r", "and", {{"header"}, {"size"}, {}}, {{}, {"to_folder"}, {"copy_to"}}),
              incoming_));
  EXPECT_EQ(RowsOfType(d, 1), (std::vector<int>{0, 1}));
  EXPECT_EQ(d.Count("//table[2]//select[@onchange]/option[@selected]"), 1u) << "size only";
  EXPECT_EQ(RowsOfType(d, 4), (std::vector<int>{1, 2}));
}

TEST_F(BuilderTest, TextsShowExactlyAndNeverBecomeMarkup) {
  // The value breaks out of a quoted attribute and holds tags and an entity. The reply closes a
  // textarea. The raw tags must never appear, and the probe must read each text back exactly.
  const std::string nasty = "x\" onmouseover=\"y'<b>&amp;</b>";
  const std::string reply = "</textarea><script>alert(1)</script>&lt;";
  std::string html = Build(
      MakeRule(nasty, "and", {{"to", "=", nasty}}, {{"copy_to", nasty}, {"reply_msg", reply}}),
      incoming_);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  Doc d(html);
  EXPECT_EQ(d.String("//input[@name='rule_name']/@value"), nasty);
  EXPECT_EQ(d.Strings("//input[@type='text' and not(@name='rule_name')]/@value"),
            (StrList{nasty, nasty}));
  EXPECT_EQ(d.String("//textarea"), reply);
}

TEST_F(BuilderTest, TheRelayPasswordNeverReachesThePage) {
  // The outgoing vocabulary with empty arguments, used for the smart-host action whose value holds
  // a password.
  auto o = outgoing_rules_options::GetOptions({}, {});
  std::string html = Build(
      MakeRule("r", "and", {{"all"}}, {{"send_via_smart-host", "relay:s3cret@mx.example.com:587"}}),
      o);
  EXPECT_EQ(html.find("s3cret"), std::string::npos);
  Doc d(html);
  EXPECT_EQ(d.String("//table[3]//input[@type='text']/@value"),
            "relay:********@mx.example.com:587");
  // Every action input's name carries the masked value, not the stored one.
  for (const auto& desc : Descs(d, "//table[3]//select|//table[3]//input"))
    EXPECT_EQ(desc.KwParams, (StrList{"send_via_smart-host", "relay:********@mx.example.com:587"}));
}

}  // namespace
}  // namespace ctl_ng::rules::form
