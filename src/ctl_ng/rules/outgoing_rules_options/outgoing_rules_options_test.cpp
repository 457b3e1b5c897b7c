/*
 * Tests the outgoing vocabulary through what its inputs render. Render calls an input function
 * with the field name "field" and a value, and Shows parses the HTML back into a short summary
 * string for each case to compare. The tests pin the seven conditions, the sixteen actions with
 * their follow-up lists and select options, the order and labels of both selection lists, and how
 * MaskSmartHost treats relay values.
 */
#include "ctl_ng/rules/outgoing_rules_options/outgoing_rules_options.h"

#include <gtest/gtest.h>

#include "ctl_ng/rules/structs/inputs.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::rules::outgoing_rules_options {
namespace {

using plaztk::htmlprobe::Doc;

std::string Render(const structs::ValInput& f, const std::string& value) {
  // Called with a background context, the given name and value and a null last argument, then
  // rendered at indent 0.
  return plaztk::elements::Render(f(ctx::Background(), "field", value, nullptr), 0);
}

// What the rendered control shows: "input <type> <value>", "select <option values>
// [selected]", "textarea <text>" or "" for nothing.
std::string Shows(const structs::ValInput& f, const std::string& value) {
  // Probes in turn for an input, a select and a textarea. A control without class form-control or
  // under another name falls through to the raw HTML, which is "" for an action with no input.
  std::string html = Render(f, value);
  Doc d(html);
  if (d.Count("//input[@name='field' and @class='form-control']"))
    return "input " + d.String("//input/@type") + " " + d.String("//input/@value");
  if (d.Count("//select[@name='field' and @class='form-control']")) {
    std::string s = "select";
    for (const auto& v : d.Strings("//option/@value")) s += " " + v;
    // Selected options come after all the options, in brackets, as in "select staff Отдел
    // [Отдел]".
    for (const auto& v : d.Strings("//option[@selected]/@value")) s += " [" + v + "]";
    return s;
  }
  if (d.Count("//textarea[@name='field' and @class='form-control']"))
    return "textarea " + d.String("//textarea");
  return html;
}

// Each group name becomes one option whose caption and value are both the name.
const StrList kGroups{"staff", "Отдел"};
const StrList kGroupEmails{"all@example.com"};

TEST(OutgoingVocabulary, Conditions) {
  // Operators are flattened as "Val Cname|"; six is the text operator list shared by to, from and
  // header.
  const std::string six =
      "= содержит|! не содержит|== совпадает|!= не совпадает|"
      "^ начинается с|$ оканчивается на|";
  struct Case {
    int key, op, val;
    std::string ops, inputType, shows;
  };
  // "v" is no group, so group selects show both options with none marked.
  const std::map<std::string, Case> want = {
      {"to", {0, 1, 2, six, "text", "input text v"}},
      {"from", {0, 1, 2, six, "text", "input text v"}},
      {"header", {1, 2, 3, six, "text", "input text v"}},
      {"body", {0, 1, 2, "= содержит|! не содержит|", "text", "input text v"}},
      {"all", {0, -1, -1, "", "none", ""}},
      {"from_group", {0, 1, 2, "== совпадает|!= не совпадает|", "list", "select staff Отдел"}},
      {"to_group", {0, 1, 2, "== совпадает|!= не совпадает|", "list", "select staff Отдел"}},
  };
  auto got = GetOptions(kGroups, kGroupEmails).Schema.Conditions;
  // Equal sizes plus the at() lookups below mean no keyword is missing or extra.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [kw, w] : want) {
    SCOPED_TRACE(kw);
    const auto& s = got.at(kw);
    std::string ops;
    for (const auto& o : s.OpList) ops += o.Val + " " + o.Cname + "|";
    EXPECT_EQ(s.KW, kw);
    EXPECT_EQ((std::vector<int>{s.KeyIdx, s.OpIdx, s.ValIdx}),
              (std::vector<int>{w.key, w.op, w.val}));
    EXPECT_EQ(ops, w.ops);
    EXPECT_EQ(s.InputType, w.inputType);
    // "all" has no input, so its summary compares as "".
    EXPECT_EQ(s.ValFunc ? Shows(s.ValFunc, "v") : "", w.shows);
  }
  // A group that is no longer there marks nothing; a known one is marked.
  EXPECT_EQ(Shows(got.at("to_group").ValFunc, "Отдел"), "select staff Отдел [Отдел]");
}

TEST(OutgoingVocabulary, Actions) {
  StrList all;
  for (const auto& a : GetSelectionsActions()) all.push_back(a.Value);
  // Two transform actions plus the fourteen listed in GetSelectionsActions.
  ASSERT_EQ(all.size(), 16u);
  const StrList allow{"allow_external", "allow_groups", "allow_in_group", "allow_any"};
  const std::string rewrite = structs::kExampleRewrite;
  const std::string addr = structs::kExampleAddress;
  struct Case {
    std::string valueType;
    bool onlyAllow;
    // What an empty value shows, and what "x" shows.
    std::string empty, given;
    std::vector<StrList> selectOptions;
  };
  const std::vector<StrList> groupsSel{{"staff", "staff"}, {"Отдел", "Отдел"}};
  const std::vector<StrList> emailsSel{{"all@example.com", "all@example.com"}};
  // An empty value shows the input's starting text (the example rewrite, the example address, "10"
  // or the notice text), and "x" replaces it. "x" is no group or address, so the selects mark
  // nothing and look the same in both cases.
  const std::map<std::string, Case> want = {
      {"transform_from_address", {"text", false, "input text " + rewrite, "input text x", {}}},
      {"transform_to_address", {"text", false, "input text " + rewrite, "input text x", {}}},
      {"copy_to", {"text", false, "input text " + addr, "input text x", {}}},
      {"premoderation", {"text", false, "input text " + addr, "input text x", {}}},
      {"send_via_smart-host",
       {"text", false, "input text [user:pass@]host[:port]", "input text x", {}}},
      {"reject_external", {"none", false, "", "", {}}},
      {"reject_external_count", {"number", false, "input number 10", "input number x", {}}},
      {"reject_internal_count", {"number", false, "input number 10", "input number x", {}}},
      {"reject_groups",
       {"text", false, "select all@example.com", "select all@example.com", emailsSel}},
      {"reject_in_group", {"text", false, "select staff Отдел", "select staff Отдел", groupsSel}},
      {"reject_any", {"none", false, "", "", {}}},
      {"allow_external", {"none", true, "", "", {}}},
      {"allow_groups",
       {"text", true, "select all@example.com", "select all@example.com", emailsSel}},
      {"allow_in_group", {"text", true, "select staff Отдел", "select staff Отдел", groupsSel}},
      {"allow_any", {"none", true, "", "", {}}},
      {"send_response",
       {"text",
        false,
        "textarea Ваше сообщение было изменено или заблокировано почтовым сервисом.",
        "textarea x",
        {}}},
  };
  auto got = GetOptions(kGroups, kGroupEmails).Schema.Actions;
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [kw, w] : want) {
    SCOPED_TRACE(kw);
    const auto& s = got.at(kw);
    EXPECT_EQ(s.KW, kw);
    EXPECT_EQ(s.ValueType, w.valueType);
    // Outgoing actions have no default; any starting text lives in the input instead.
    EXPECT_EQ(s.DefaultValue, "");
    // Allow actions may be followed only by allow actions; every other action may be followed by
    // any action.
    EXPECT_EQ(s.NextAllowedActions, w.onlyAllow ? allow : all);
    EXPECT_EQ(s.SelectOptions, w.selectOptions);
    EXPECT_EQ(Shows(s.ValFunc, ""), w.empty);
    EXPECT_EQ(Shows(s.ValFunc, "x"), w.given);
  }
  // No groups: group selects without options.
  EXPECT_EQ(Shows(GetOptions({}, {}).Schema.Actions.at("allow_groups").ValFunc, "g"), "select");
}

TEST(OutgoingVocabulary, Selections) {
  std::vector<std::string> conds;
  for (const auto& s : GetSelectionsConditions()) {
    // Each entry flattens to "Label|Value|arg,arg,", so one comparison pins the labels, the order
    // and the arguments.
    std::string line = s.Label + "|" + s.Value + "|";
    for (const auto& a : s.Args) line += a + ",";
    conds.push_back(line);
  }
  const std::string a = structs::kExampleAddress;
  EXPECT_EQ(conds,
            (std::vector<std::string>{
                "Кому|to|to,=," + a + ",", "От кого|from|from,=," + a + ",",
                "Тема|Subject|header,Subject,=,some subject,", "Тело письма|body|body,=,hello,",
                "Группа отправителя|from_group|from_group,==,group,",
                "Группа получателя|to_group|to_group,==,group,", "Все письма|all|all,"}));
  std::vector<std::string> acts;
  for (const auto& s : GetSelectionsActions()) acts.push_back(s.Label + "|" + s.Value);
  EXPECT_EQ(
      acts,
      (std::vector<std::string>{
          "Преобразовать адрес отправителя|transform_from_address",
          "Преобразовать адрес получателя|transform_to_address", "Добавить копию сообщения|copy_to",
          "Отправить на премодерацию|premoderation",
          "Отправить через смарт-хост|send_via_smart-host",
          "Запретить доставку внешним пользователям|reject_external",
          "Запретить доставку больше N писем внешним пользователям в день|reject_external_count",
          "Запретить доставку больше N писем внутренним пользователям в день|"
          "reject_internal_count",
          "Запретить доставку группе|reject_groups",
          "Запретить доставку участникам группы|reject_in_group", "Запретить доставку|reject_any",
          "Разрешить доставку внешним пользователям|allow_external",
          "Разрешить доставку группе|allow_groups",
          "Разрешить доставку участникам группы|allow_in_group", "Разрешить доставку|allow_any",
          "Уведомить отправителя сообщением при срабатывании правила|send_response"}));
}

TEST(OutgoingVocabulary, RelayPasswordMask) {
  // Pairs of value and masked value. The password is everything after the first ":" of the part
  // before the last "@", so "p@ss:w" is masked whole. Values with no password, an empty one or no
  // credentials, and the empty value, pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"user:pw@mx.example.com:587", "user:********@mx.example.com:587"},
      {"user:p@ss:w@mx.example.com", "user:********@mx.example.com"},
      {"user@mx.example.com", "user@mx.example.com"},
      {"user:@mx.example.com", "user:@mx.example.com"},
      {"mx.example.com:25", "mx.example.com:25"},
      {"", ""},
  };
  for (const auto& [value, masked] : cases) EXPECT_EQ(MaskSmartHost(value), masked) << value;
}

}  // namespace
}  // namespace ctl_ng::rules::outgoing_rules_options
