/*
 * Tests the incoming vocabulary by rendering each input with Render and reading the HTML back with
 * Doc. The folder choices have captions that differ from their stored values, so the tests can
 * tell option text from option values. The cases pin each condition's indices, operators and input
 * attributes, and each action's follow-ups, default and control. They also cover how folder
 * selects treat unknown or missing folders, the escaping of reply text, and a date taken in the
 * server's time zone.
 */
#include "ctl_ng/rules/rules_options/rules_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ctl_ng/rules/structs/inputs.h"
#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::rules::rules_options {
namespace {

using plaztk::htmlprobe::Doc;
using structs::kExampleAddress;

std::string Ops(const std::vector<structs::SchemaOp>& ops) {
  std::string s;
  // One "Val Cname; " per operator, so order and captions are compared as a single string.
  for (const auto& o : ops) s += o.Val + " " + o.Cname + "; ";
  return s;
}

std::string Render(const structs::ValInput& f, const std::string& value) {
  return plaztk::elements::Render(f(ctx::Background(), "field", value, nullptr), 0);
}

// Captions differ from the stored values, so option text and option value can be told apart.
const FolderChoices kFolders{{"Входящие", "INBOX"}, {"..Work", "INBOX.Work"}};

TEST(IncomingVocabulary, Conditions) {
  struct Case {
    int key, op, val;
    std::string ops, inputType;
    // Attributes of the rendered input: type, pattern, title.
    std::string type, pattern, title;
  };
  const std::string text =
      "= содержит; ! не содержит; == совпадает; != не совпадает; "
      "^ начинается с; $ оканчивается на; ";
  // An empty type marks a condition that has no input.
  const std::map<std::string, Case> want = {
      {"date", {0, 1, 2, "= равна; >= начиная с; <= заканчивая; ", "date", "date", "", ""}},
      {"to", {0, 1, 2, text, "text", "text", "", ""}},
      {"from", {0, 1, 2, text, "text", "text", "", ""}},
      {"header", {1, 2, 3, text, "text", "text", "", ""}},
      {"size",
       {0, 1, 2, "< менее; > более; = равен; ", "text", "text", "[0-9]+[KMkm]*",
        "формат: 1048576, 1024K или 1M"}},
      {"spam_score",
       {0, 1, 2, "<= менее или равно; >= более или равно; = равно; ", "text", "text",
        "[-]*[0-9]+([.]{1}[0-9]+)*", "Формат: 5, 5.0, -5 или -5.0"}},
      {"body", {0, 1, 2, "= содержит; ! не содержит; ", "text", "text", "", ""}},
      {"all", {0, -1, -1, "", "none", "", "", ""}},
  };
  auto got = GetSchemaConditions();
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [kw, w] : want) {
    SCOPED_TRACE(kw);
    const auto& s = got.at(kw);
    EXPECT_EQ(s.KW, kw);
    EXPECT_EQ((std::vector<int>{s.KeyIdx, s.OpIdx, s.ValIdx}),
              (std::vector<int>{w.key, w.op, w.val}));
    EXPECT_EQ(Ops(s.OpList), w.ops);
    EXPECT_EQ(s.InputType, w.inputType);
    if (w.type.empty()) {
      EXPECT_FALSE(s.ValFunc);
      continue;
    }
    // The value holds a quote, "<" and "&"; reading it back unchanged shows the attribute was
    // escaped and neither cut nor altered.
    Doc d(Render(s.ValFunc, "a\"<&"));
    EXPECT_EQ(d.String("//input/@class"), "form-control");
    EXPECT_EQ(d.String("//input/@type"), w.type);
    EXPECT_EQ(d.String("//input/@name"), "field");
    EXPECT_EQ(d.String("//input/@value"), "a\"<&");
    EXPECT_EQ(d.String("//input/@pattern"), w.pattern);
    EXPECT_EQ(d.String("//input/@title"), w.title);
  }
}

TEST(IncomingVocabulary, Actions) {
  struct Case {
    std::string valueType, defaultValue;
    StrList next;
    // The rendered control: "select", "textarea" or "" (nothing), else an input type.
    std::string control;
  };
  const StrList afterFolder{"copy_to",        "reply_msg",    "stop",
                            "copy_to_folder", "mark_as_seen", "mark_as_flagged"};
  const std::map<std::string, Case> want = {
      {"to_folder", {"list", "INBOX", afterFolder, "select"}},
      {"copy_to_folder",
       {"list",
        "INBOX",
        {"to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged", "copy_to", "reply_msg",
         "stop"},
        "select"}},
      {"mark_as_seen",
       {"none",
        "",
        {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_flagged"},
        ""}},
      {"mark_as_flagged",
       {"none",
        "",
        {"to_folder", "copy_to", "reply_msg", "stop", "copy_to_folder", "mark_as_seen"},
        ""}},
      {"redirect_to", {"text", "", {"copy_to", "reply_msg"}, "text"}},
      {"copy_to",
       {"text",
        "",
        {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged",
         "reply_msg", "copy_to", "stop"},
        "text"}},
      {"reply_msg",
       {"textarea",
        "",
        {"redirect_to", "to_folder", "copy_to_folder", "mark_as_seen", "mark_as_flagged", "copy_to",
         "reply_msg", "reject", "stop"},
        "textarea"}},
      {"reject", {"none", "", {}, ""}},
      {"stop", {"none", "", {}, ""}},
  };
  auto got = GetSchemaActions(kFolders);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [kw, w] : want) {
    SCOPED_TRACE(kw);
    const auto& s = got.at(kw);
    EXPECT_EQ(s.KW, kw);
    EXPECT_EQ(s.ValueType, w.valueType);
    EXPECT_EQ(s.DefaultValue, w.defaultValue);
    EXPECT_EQ(s.NextAllowedActions, w.next);
    // Only the folder actions carry select options, and those are the folders exactly as given.
    EXPECT_EQ(s.SelectOptions, w.control == "select" ? kFolders : std::vector<StrList>{});
    // "INBOX.Work" is a known folder, so selects must mark it; inputs and textareas just carry it.
    std::string html = Render(s.ValFunc, "INBOX.Work");
    Doc d(html);
    if (w.control.empty()) {
      // Actions with no input render nothing at all.
      EXPECT_EQ(html, "");
    } else if (w.control == "select") {
      EXPECT_EQ(d.Strings("//select[@name='field']/option[@selected]/@value"),
                StrList{"INBOX.Work"});
    } else if (w.control == "textarea") {
      EXPECT_EQ(d.String("//textarea[@name='field' and @class='form-control']"), "INBOX.Work");
    } else {
      EXPECT_EQ(d.String("//input[@name='field']/@type"), w.control);
    }
  }
}

TEST(IncomingVocabulary, FolderSelects) {
  // A folder since removed marks no option; no folders give no options.
  Doc gone(Render(GetSchemaActions(kFolders).at("to_folder").ValFunc, "Removed"));
  // Option values are the stored folders and option text the captions, and the unknown stored
  // folder marks no option.
  EXPECT_EQ(gone.Strings("//option/@value"), (StrList{"INBOX", "INBOX.Work"}));
  EXPECT_EQ(gone.Strings("//option"), (StrList{"Входящие", "..Work"}));
  EXPECT_EQ(gone.Count("//option[@selected]"), 0u);
  // The default argument picks the system clock; with no folders the select is still rendered,
  // just empty.
  Doc none(Render(GetOptions({}).Schema.Actions.at("copy_to_folder").ValFunc, "INBOX"));
  EXPECT_EQ(none.Count("//select"), 1u);
  EXPECT_EQ(none.Count("//option"), 0u);
}

TEST(IncomingVocabulary, TheReplyAreaIsEscaped) {
  const std::string text = "</textarea><script>alert('x')</script>&amp;";
  // The text closes the textarea and opens a script. The HTML must hold no "<script>", yet the
  // parsed textarea must equal the input, so the text was escaped rather than removed.
  std::string html = Render(GetSchemaActions({}).at("reply_msg").ValFunc, text);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(Doc(html).String("//textarea"), text);
}

TEST(IncomingVocabulary, SelectionsWithTodayInTheServersZone) {
  // 2026-03-01 23:30 UTC is already the second of March ten hours east.
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may reuse the storage that old points to.
  const std::string saved = old ? old : "";
  // In a POSIX TZ string a negative offset lies east of UTC.
  setenv("TZ", "XYZ-10", 1);
  tzset();
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(23) +
                  std::chrono::minutes(30);
  // The clock returns a fixed instant, so only LocalDate's zone handling decides the first entry.
  auto sel = GetSelectionsConditions([&] { return std::chrono::system_clock::time_point(at); });
  // TZ is restored before any assertion, so an ASSERT that fails and returns early still leaves
  // the zone as it was.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // tzset runs again so that later local-time calls see the restored zone.
  tzset();

  struct Entry {
    std::string label, value;
    StrList args;
  };
  const std::string a = kExampleAddress;
  // Only the first entry depends on the clock; the rest pin order, labels and arguments.
  const std::vector<Entry> want = {
      {"Дата", "date", {"date", "=", "2026-03-02"}},
      {"Кому", "to", {"to", "=", a}},
      {"От кого", "from", {"from", "=", a}},
      {"Заголовок \"Кому\"", "To", {"header", "To", "=", a}},
      {"Заголовок \"От кого\"", "From", {"header", "From", "=", a}},
      {"Тема", "Subject", {"header", "Subject", "=", "some subject"}},
      {"Получатель копии", "Cc", {"header", "Cc", "=", a}},
      {"Размер", "size", {"size", "=", "100K"}},
      {"Количество очков спама", "spam_score", {"spam_score", "=", "5"}},
      {"Тело письма", "body", {"body", "=", "hello"}},
      {"Все письма", "all", {"all"}},
  };
  ASSERT_EQ(sel.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sel[i].Label, want[i].label);
    EXPECT_EQ(sel[i].Value, want[i].value);
    EXPECT_EQ(sel[i].Args, want[i].args);
  }
  std::vector<std::pair<std::string, std::string>> acts;
  for (const auto& s : GetSelectionsActions()) acts.emplace_back(s.Label, s.Value);
  EXPECT_EQ(acts, (std::vector<std::pair<std::string, std::string>>{
                      {"Положить в папку", "to_folder"},
                      {"Копировать в папку", "copy_to_folder"},
                      {"Отметить как прочтенное", "mark_as_seen"},
                      {"Отметить флагом", "mark_as_flagged"},
                      {"Перенаправить на", "redirect_to"},
                      {"Отправить копию на", "copy_to"},
                      {"Ответить сообщением", "reply_msg"},
                      {"Отклонить", "reject"},
                      {"Остановить обработку правил", "stop"}}));
}

}  // namespace
}  // namespace ctl_ng::rules::rules_options
