// Data from requests and stores (names, addresses, folder names) passes through every
// widget that shows it; none of it may become markup or script.
#include <gtest/gtest.h>

#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/settings_form.h"
#include "ctl_ng/tools/tools.h"
#include "libs/htmlbuilder/htmlbuilder.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/widgets.h"

namespace ctl_ng::macros {
namespace {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
using osteltypes::SettingsDescriptor;
using osteltypes::SettingsOption;
using plaztk::htmlprobe::Doc;

// Tag-like text, both quote characters, an entity, a line break and an event handler.
const std::string kBad = "a<b>&amp;\"q\" 'r'\n</td></form><x-inj onclick=alert(1)>";

// One widget under test. name becomes the data-case attribute of the div that wraps it, and the
// XPath lists are checked beneath that div only.
struct Case {
  std::string name;
  El el;
  // XPath expressions (relative to the case's container) whose string value must be kBad.
  std::vector<std::string> exact;
  // XPath expressions whose string value must contain kBad (texts with layout around them).
  std::vector<std::string> contains;
};

// Builds one case per widget, with kBad in each text, attribute, option and parameter argument
// that the widget writes into the page.
std::vector<Case> Cases() {
  tk::Menu m = tk::NewMenu("/ctl");
  // The same params and rows feed every menu case, so each one also carries kBad in a user_email
  // input and in option texts and values.
  const e::Params params{{"user_email", kBad}};
  const tk::KvList rows{{kBad, kBad, "selected"}};
  // Eight entries, matching the rows tr[1] to tr[8] that the SettingsForm case addresses. The last
  // entry nests another descriptor, which the case reaches as an inner table in row 8.
  const SettingsDescriptor form{
      {98, kBad},
      {1, "k1", kBad, kBad},
      {2, "k2", kBad, kBad},
      {5, "k5", kBad, std::vector<std::string>{kBad}},
      {8, "k8", kBad, kBad},
      {9, "k9", kBad, kBad},
      {97, "k97", kBad, std::vector<SettingsOption>{{kBad, kBad, "selected"}}},
      {99, SettingsDescriptor{{1, "k99", kBad, "v"}}},
  };
  // exact fits paths where kBad is the whole text or attribute. The Checkbox name is kBad followed
  // by "2", so its paths can only contain kBad, not equal it.
  return {
      {"Text", e::Div({}, e::Text(kBad)), {}, {"div"}},
      {"Attr", e::Div({{"title", kBad}}), {"div/@title"}, {}},
      {"Option",
       e::Select({}, e::Option(kBad, kBad, true)),
       {"select/option", "select/option/@value"},
       {}},
      {"TextArea", e::TextArea({}, kBad), {"textarea"}, {}},
      {"TextButton", e::TextButton({}, kBad), {"button"}, {}},
      {"BsSelect",
       tk::BsSelect(kBad, rows),
       {"select/@name", "select/option", "select/option/@value"},
       {}},
      {"BsSelectOnChange",
       tk::BsSelectOnChange("s", rows, "this.form.submit()"),
       {"select/option"},
       {}},
      {"BsInput",
       tk::BsInput(kBad, kBad, kBad),
       {"div/div/span", "div/input/@value", "div/input/@name", "div/input/@id"},
       {}},
      {"BsBaseInputExtra",
       tk::BsBaseInput("n1", kBad, "v", "text", {{"placeholder", kBad}}),
       {"div/input/@placeholder", "div/div/span"},
       {}},
      {"BsNumberMin", tk::BsNumberMin("n2", kBad, 1, 0), {"div/div/span"}, {}},
      {"BsFile", tk::BsFile("n3", kBad), {"div/div/span"}, {}},
      {"BsTextarea", tk::BsTextarea("n4", kBad, kBad, 0, 0), {"div/div/span", "div/textarea"}, {}},
      {"ConfirmedSubmit",
       tk::ConfirmedSubmit(kBad, "btn", kBad),
       {"input/@value", "input/@data-confirm"},
       {}},
      {"Checkbox",
       tk::Checkbox(kBad + "2", "c", true),
       {},
       {"span/input[@type='hidden']/@name", "span/input[@type='checkbox']/@id"}},
      {"Hidden", tk::Hidden(kBad, kBad), {"input/@name", "input/@value"}, {}},
      {"Submit", tk::Submit(kBad, "btn"), {"input/@value"}, {}},
      {"NamedSubmit", tk::NamedSubmit(kBad, kBad, "btn"), {"input/@name", "input/@value"}, {}},
      {"Item",
       m.Item("act", kBad, "btn", params),
       {"form/input[@type='submit']/@value", "form/input[@name='user_email']/@value"},
       {}},
      {"ButtonText", m.Button("act", kBad, "btn", params), {"form/button"}, {}},
      {"ButtonMarkup",
       m.Button("act", {e::CompactTag("b", {}, {e::Text(kBad)})}, "btn"),
       {"form/button/b"},
       {}},
      {"ConfirmedMenuItem",
       m.ConfirmedMenuItem("act", kBad, "btn", "x", params),
       {"form/input[@type='submit']/@value", "form/input[@name='user_email']/@value"},
       {}},
      {"SmallInputValueItem",
       m.SmallInputValueItem("act", kBad, "n", kBad, kBad, "btn", params),
       {"form/div/input[@type='text']/@placeholder", "form/div/input[@type='text']/@value",
        "form/div/div/input/@value"},
       {}},
      {"DropListItem",
       m.DropListItem("act", kBad, "n", kBad, "btn", params, rows),
       {"form/div/div/span", "form/div/select/option", "form/div/select/option/@value"},
       {}},
      {"SmallDropListItem",
       m.SmallDropListItem("act", "", "n", "go", "btn", params, rows),
       {"form/div/select/option"},
       {}},
      {"ErrorPage", tools::Error(kBad).Block, {"div"}, {}},
      {"SettingsForm",
       e::Table({}, e::Tbody(tools::ConstructParamsWithArgs(form, {{"k8", kBad}}))),
       {"table/tbody/tr[4]/td[2]/textarea", "table/tbody/tr[5]/td[2]/input/@value",
        "table/tbody/tr[7]/td[2]/select/option", "table/tbody/tr[7]/td[2]/select/option/@value",
        "table/tbody/tr[2]/td[2]/input/@value"},
       {"table/tbody/tr[1]/td[1]/b", "table/tbody/tr[2]/td[1]", "table/tbody/tr[3]/td[1]",
        "table/tbody/tr[6]/td[2]", "table/tbody/tr[8]/td[2]/table/tbody/tr/td[1]"}},
      {"Htmlbuilder",
       htmlbuilder::Div({{"title", kBad}},
                        {htmlbuilder::Text(kBad), htmlbuilder::BsInput("u", kBad, kBad),
                         htmlbuilder::Hidden("rurl", kBad), htmlbuilder::Submit(kBad, "btn")}),
       {"div/@title", "div/div/div/span", "div/div/input/@value",
        "div/input[@type='hidden']/@value", "div/input[@type='submit']/@value"},
       {"div"}},
  };
}

// Also puts kBad in the session user, the title and a back-action parameter. Every case is wrapped
// in a div named after it, and everything is rendered through both Page and UserPage.
TEST(HostileData, NeverBecomesMarkupOrScript) {
  structs::Session s;
  s.User = kBad;
  tk::Result r;
  r.Title = kBad;
  r.BackAction = tk::BackAction{"back", {{"k", kBad}}};
  const std::vector<Case> cases = Cases();
  Els blocks;
  for (const Case& c : cases) blocks.push_back(e::Div({{"data-case", c.name}}, c.el));
  r = Block("/ctl", r, e::Group(blocks));

  for (const std::string& html : {Page(s, r), UserPage(s, r)}) {
    // A raw search for the tag catches escaping failures even where a parser would recover. The
    // parser check that follows then requires output without parse errors.
    EXPECT_EQ(html.find("<x-inj"), std::string::npos);
    Doc doc(html);
    ASSERT_TRUE(doc.Errors().empty()) << doc.Errors().front();
    EXPECT_EQ(doc.Count("//x-inj"), 0u);
    // The two script elements are the page's own, so any extra one would come from the data.
    EXPECT_EQ(doc.Count("//script"), 2u);
    EXPECT_EQ(doc.Count("//b"), 2u);  // the caption of ButtonMarkup and the form's heading
    // Event handlers hold only the program's fixed scripts.
    for (const std::string& handler : doc.Strings("//@*[starts-with(name(), 'on')]")) {
      EXPECT_EQ(handler.find("alert"), std::string::npos) << handler;
      EXPECT_EQ(handler.find('<'), std::string::npos) << handler;
    }
    EXPECT_EQ(doc.String("/html/head/title"), "Панель управления Ostel | " + kBad);
    EXPECT_NE(doc.String("//div[@class='col py-3']/p").find(kBad), std::string::npos);
    EXPECT_EQ(doc.String("//form[input[@value='back']]/input[@name='k']/@value"), kBad);

    for (const Case& c : cases) {
      // Case names are plain words without quotes, so they can be placed straight into the XPath
      // string.
      const std::string base = "//div[@data-case='" + c.name + "']/";
      for (const std::string& x : c.exact) {
        // Strings returns every match, so comparing with a one-element vector also requires the
        // path to match exactly one node. A lost, split or duplicated value fails.
        EXPECT_EQ(doc.Strings(base + x), std::vector<std::string>{kBad}) << c.name << " " << x;
      }
      for (const std::string& x : c.contains) {
        EXPECT_NE(doc.String(base + x).find(kBad), std::string::npos) << c.name << " " << x;
      }
    }
  }

  // With an empty result, the user page still carries the session user in exactly two user_email
  // inputs, both unchanged.
  Doc user(UserPage(s, tk::Result{}));
  EXPECT_EQ(user.Strings("//input[@name='user_email']/@value"), std::vector<std::string>(2, kBad));
}

// A sub-menu record with kBad in its text fields and in its parameter must come out only as
// attribute values.
TEST(HostileData, SubMenuRecords) {
  tk::Result r;
  r.SubMenu = {{kBad, "act", kBad, {{"p", kBad}}}};
  std::string html = Page(structs::Session{}, r);
  EXPECT_EQ(html.find("<x-inj"), std::string::npos);
  Doc doc(html);
  EXPECT_EQ(doc.Count("//x-inj"), 0u);
  EXPECT_EQ(doc.String("//form[input[@name='sub_action']]/input[@type='submit']/@value"), kBad);
  EXPECT_EQ(doc.String("//input[@name='sub_action']/@value"), kBad);
  EXPECT_EQ(doc.String("//input[@name='p']/@value"), kBad);
}

// The two confirm widgets differ: ConfirmedMenuItem's question reaches data-confirm with both
// quote characters removed, while ConfirmedSubmit's arrives whole. In neither case does the
// question enter a handler.
TEST(HostileData, ConfirmQuestionsStayOutOfScripts) {
  tk::Menu m = tk::NewMenu("/ctl");
  Doc doc(e::Div({}, m.ConfirmedMenuItem("a", "x", "b", kBad), tk::ConfirmedSubmit("t", "b", kBad))
              ->Html(0));
  std::string stripped;
  // Builds the expected text: kBad without ' and ".
  for (char ch : kBad) {
    if (ch != '\'' && ch != '"') stripped += ch;
  }
  EXPECT_EQ(doc.String("//form/@data-confirm"), stripped);
  EXPECT_EQ(doc.String("//div/input/@data-confirm"), kBad);
  // Both handlers must equal kConfirmScript exactly, so the question lives only in data-confirm.
  EXPECT_EQ(doc.Strings("//@onclick | //@onsubmit"),
            std::vector<std::string>(2, std::string(tk::kConfirmScript)));
}

}  // namespace
}  // namespace ctl_ng::macros
