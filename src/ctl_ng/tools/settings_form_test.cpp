/*
 * Tests for the settings form builder. Each test builds a descriptor, renders its rows, and checks
 * either the exact HTML or single attributes read by XPath through htmlprobe's Doc. They cover
 * each kind's control and how a posted value overrides it, the skipping of unknown kinds, and that
 * each malformed row shape throws a Panic carrying ErrMalformedSettingsRow.
 */
#include "ctl_ng/tools/settings_form.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace ctl_ng::tools {
namespace {

namespace e = plaztk::elements;
using osteltypes::SettingsDescriptor;
using osteltypes::SettingsOption;
using osteltypes::SettingsRow;
using plaztk::htmlprobe::Doc;

// Wraps the rows in a tbody so Doc parses a single root; Html(0) renders without outer
// indentation.
std::string Rows(const e::Els& rows) { return e::Tbody(rows)->Html(0); }

TEST(ConstructParams, EmptyDescriptorYieldsNoRows) {
  EXPECT_TRUE(ConstructParams({}).empty());
  EXPECT_TRUE(ConstructParamsWithArgs({}, {{"x", "1"}}).empty());
}

TEST(ConstructParams, TextRowExactLayout) {
  // Kind 1 is a text field; the exact expected string also fixes the layout, with attributes in
  // name order.
  e::Els rows = ConstructParams({{1, "LMTPHost", "Хост LMTP", "127.0.0.1"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Html(0),
            "<tr>\n"
            "    <td>\n"
            "Хост LMTP\n"
            "    </td>\n"
            "    <td>\n"
            "        <input autocomplete=\"off\" class=\"form-control\" id=\"LMTPHost\" "
            "name=\"LMTPHost\" type=\"text\" value=\"127.0.0.1\" />\n"
            "    </td>\n"
            "</tr>");
  Doc posted(Rows(ConstructParamsWithArgs({{1, "LMTPHost", "Хост LMTP", "127.0.0.1"}},
                                          {{"LMTPHost", "0.0.0.0"}})));
  EXPECT_EQ(posted.String("//input/@value"), "0.0.0.0");
}

TEST(ConstructParams, PasswordIsNeverFilled) {
  SettingsDescriptor d{{2, "Pass", "Пароль", "stored-secret"}};
  // Runs once without and once with a posted value; finding "secret" anywhere would mean the
  // stored or the posted password leaked into the page.
  for (const e::Params& args : {e::Params{}, e::Params{{"Pass", "posted-secret"}}}) {
    std::string html = Rows(ConstructParamsWithArgs(d, args));
    EXPECT_EQ(html.find("secret"), std::string::npos) << html;
    Doc doc(html);
    EXPECT_EQ(doc.String("//input/@type"), "password");
    EXPECT_EQ(doc.String("//input/@autocomplete"), "off");
    EXPECT_EQ(doc.Count("//input[@value='']"), 1u);
  }
}

TEST(ConstructParams, IntegersAndMinimum) {
  // Kind 3 has no minimum; kind 6 carries value 90 and minimum 5.
  SettingsDescriptor d{{3, "port", "Порт", int64_t{25}}, {6, "days", "Дни", 90, 5}};
  Doc doc(Rows(ConstructParams(d)));
  EXPECT_EQ(doc.String("//input[@id='port']/@type"), "number");
  EXPECT_EQ(doc.String("//input[@id='port']/@value"), "25");
  EXPECT_EQ(doc.Count("//input[@id='port']/@min"), 0u);
  EXPECT_EQ(doc.String("//input[@id='days']/@value"), "90");
  EXPECT_EQ(doc.String("//input[@id='days']/@min"), "5");
  // The posted "x" shows that posted numbers are passed through unchecked.
  Doc posted(Rows(ConstructParamsWithArgs(d, {{"port", "2525"}, {"days", "x"}})));
  EXPECT_EQ(posted.String("//input[@id='port']/@value"), "2525");
  EXPECT_EQ(posted.String("//input[@id='days']/@value"), "x");
}

TEST(ConstructParams, CheckboxState) {
  // Each case gives the default, the posted arguments, the expected hidden input value and whether
  // the box is ticked; the last case shows a posted "yes" counts as unticked.
  struct Case {
    bool def;
    e::Params args;
    const char* hidden;
    bool ticked;
  } cases[] = {{true, {}, "on", true},
               {true, {{"tls", "off"}}, "off", false},
               {false, {{"tls", "on"}}, "on", true},
               {false, {}, "off", false},
               {true, {{"tls", "yes"}}, "off", false}};
  for (const auto& c : cases) {
    Doc doc(Rows(ConstructParamsWithArgs({{4, "tls", "TLS", c.def}}, c.args)));
    EXPECT_EQ(doc.String("//input[@type='hidden' and @name='tls']/@value"), c.hidden);
    EXPECT_EQ(doc.Count("//input[@type='checkbox' and @checked='checked']"), c.ticked ? 1u : 0u);
    EXPECT_EQ(doc.String("//input[@type='checkbox']/@class"), "form-control");
  }
}

TEST(ConstructParams, TextListOneValuePerLine) {
  SettingsDescriptor d{{5, "hosts", "Хосты", std::vector<std::string>{"a", "b"}}};
  e::Els rows = ConstructParams(d);
  EXPECT_NE(rows[0]->Html(0).find("<textarea class=\"form-control\" cols=\"40\" id=\"hosts\" "
                                  "name=\"hosts\" rows=\"5\">a\nb</textarea>"),
            std::string::npos);
  // The posted text replaces the joined list as it is, carriage return and angle bracket included.
  Doc posted(Rows(ConstructParamsWithArgs(d, {{"hosts", "x\r\ny<z"}})));
  EXPECT_EQ(posted.String("//textarea"), "x\r\ny<z");
}

TEST(ConstructParams, FileColourReadOnly) {
  // Kind 7 (file) carries no value; kind 9 (read-only) holds text with angle brackets, which must
  // come back as text.
  SettingsDescriptor d{{7, "cert", "Сертификат"},
                       {8, "color", "Цвет", "#007bff"},
                       {9, "ver", "Версия", "1.0 <beta>"}};
  Doc doc(Rows(ConstructParams(d)));
  EXPECT_EQ(doc.String("//input[@type='file']/@name"), "attachment-cert");
  EXPECT_EQ(doc.String("//input[@type='file']/@id"), "cert");
  EXPECT_EQ(doc.Count("//input[@type='file']/@value"), 0u);
  EXPECT_EQ(doc.String("//input[@type='color']/@value"), "#007bff");
  // The cell's string includes the line breaks and indentation the renderer puts around the text.
  EXPECT_EQ(doc.String("//tr[3]/td[2]"), "\n1.0 <beta>\n        ");
  EXPECT_EQ(doc.Count("//tr[3]//input"), 0u);
  Doc posted(Rows(ConstructParamsWithArgs(d, {{"color", "#ffffff"}, {"ver", "2"}})));
  EXPECT_EQ(posted.String("//input[@type='color']/@value"), "#ffffff");
  EXPECT_EQ(posted.String("//tr[3]/td[2]"), "\n2\n        ");
}

TEST(ConstructParams, ChoiceFollowsPostedValue) {
  // Kind 97 is a choice whose options are label, value and flag; the third option's odd flag "x"
  // does not select it.
  auto row = [] {
    return SettingsRow{
        97, "db", "База",
        std::vector<SettingsOption>{
            {"SQLite", "sqlite", "selected"}, {"PostgreSQL", "pg", ""}, {"Other", "o", "x"}}};
  };
  Doc fresh(Rows(ConstructParams({row()})));
  EXPECT_EQ(fresh.Strings("//option[@selected]/@value"), (std::vector<std::string>{"sqlite"}));
  Doc posted(Rows(ConstructParamsWithArgs({row()}, {{"db", "pg"}})));
  EXPECT_EQ(posted.Strings("//option[@selected]/@value"), (std::vector<std::string>{"pg"}));
  // A posted value that matches no option clears every selection, the descriptor's default
  // included.
  Doc nomatch(Rows(ConstructParamsWithArgs({row()}, {{"db", "none"}})));
  EXPECT_EQ(nomatch.Count("//option[@selected]"), 0u);
}

TEST(ConstructParams, HeadingAndNested) {
  SettingsDescriptor inner{{1, "ConnectBindDN", "BindDN", "cn=x"},
                           {2, "ConnectPassword", "Password", "pw"}};
  // Kind 98 is a heading, whose angle brackets must be escaped; kind 99 nests inner as a table of
  // its own.
  SettingsDescriptor d{{98, "Раздел <1>"}, {99, inner}};
  e::Els rows = ConstructParamsWithArgs(d, {{"ConnectBindDN", "cn=y"}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->Html(0),
            "<tr>\n    <td>\n        <b>\nРаздел &lt;1&gt;\n        </b>\n    </td>\n"
            "    <td>\n\n    </td>\n</tr>");
  Doc doc(rows[1]->Html(0));
  EXPECT_EQ(doc.String("//tr/td[1]"), "\n\n    ");
  EXPECT_EQ(doc.String("//td/table/@class"), "table");
  EXPECT_EQ(doc.Count("//td/table/tbody/tr"), 2u);
  // The posted BindDN reaches the inner row, while the inner password stays empty although "pw" is
  // stored.
  EXPECT_EQ(doc.String("//input[@name='ConnectBindDN']/@value"), "cn=y");
  EXPECT_EQ(doc.String("//input[@name='ConnectPassword']/@value"), "");
}

TEST(ConstructParams, UnknownKindsSkipped) {
  // Kinds 42, 0 and 100 are unknown; {0} and {100, 1} show such rows are skipped without any shape
  // check.
  SettingsDescriptor d{{42, "x", "y", "z"}, {0}, {100, 1}, {1, "a", "A", "v"}};
  EXPECT_EQ(ConstructParams(d).size(), 1u);
}

TEST(ConstructParams, MalformedRowsUnwind) {
  // Each descriptor holds one broken row: an empty row, a kind that is not an integer, a missing
  // or wrongly typed value for each kind, and a nested descriptor whose inner row lacks its label.
  const SettingsDescriptor bad[] = {
      {SettingsRow{}},
      {{"x"}},
      {{true, "k", "l", "v"}},
      {{1, "k", "l"}},
      {{1, "k", "l", 5}},
      {{2, "k", "l"}},
      {{3, "k", "l", "5"}},
      {{4, "k", "l", "on"}},
      {{5, "k", "l", "a"}},
      {{6, "k", "l", 1}},
      {{6, "k", "l", 1, "0"}},
      {{7, "k"}},
      {{8, 1, "l", "#000000"}},
      {{9, "k", 2, "t"}},
      {{97, "k", "l", std::vector<std::string>{"a"}}},
      {{98}},
      {{98, 5}},
      {{99, "x"}},
      {{99, SettingsDescriptor{{1, "k"}}}},
  };
  for (const auto& d : bad) {
    try {
      ConstructParams(d);
      ADD_FAILURE() << "no panic for row of " << d.size() << " rows";
    } catch (const commerr::Panic& p) {
      // Is sees the sentinel through the Wrap and Trace layers Malformed adds.
      EXPECT_TRUE(commerr::Is(p.error(), ErrMalformedSettingsRow)) << p.error().Text();
    }
  }
}

}  // namespace
}  // namespace ctl_ng::tools
