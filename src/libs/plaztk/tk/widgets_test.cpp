/*
 * Checks the Bootstrap controls by exact HTML for a few shapes and by htmlprobe XPath queries for
 * the rest. The cases fix the input-group layout and how extra parameters replace input
 * attributes. They also check that no route to a password input leaves a value in the page.
 * Further cases cover text-area defaults and escaping, which option flags select, the panics for
 * short rows and bad action names, and the order of the checkbox pair.
 */
#include "libs/plaztk/tk/widgets.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace plaztk::tk {
namespace {

using htmlprobe::Doc;

TEST(BsBaseInput, RendersTheInputGroup) {
  // The expected text lists the input's attributes alphabetically and nests the label span inside
  // the prepend div.
  EXPECT_EQ(BsInput("host", "Хост", "127.0.0.1")->Html(0),
            "<div class=\"input-group mb-3\">\n"
            "    <div class=\"input-group-prepend\">\n"
            "        <span class=\"input-group-text\" id=\"basic-host\">Хост</span>\n"
            "    </div>\n"
            "    <input aria-describedby=\"basic-host\" class=\"form-control\" id=\"host\" "
            "name=\"host\" type=\"text\" value=\"127.0.0.1\" />\n"
            "</div>");
}

TEST(BsBaseInput, ExtraParamsReplaceInputAttributesOnly) {
  // class replaces form-control on the input only; the label span keeps input-group-text.
  Doc doc(BsBaseInput("n", "L", "v", "text", {{"class", "x"}, {"maxlength", "3"}})->Html(0));
  EXPECT_EQ(doc.String("//input/@class"), "x");
  EXPECT_EQ(doc.String("//input/@maxlength"), "3");
  EXPECT_EQ(doc.String("//span/@class"), "input-group-text");
}

TEST(BsBaseInput, PasswordNeverCarriesAValue) {
  // The three routes are BsPassword, a password type given a value, and a text input turned into a
  // password through p, which also brings a value.
  for (El el : {BsPassword("pw", "Пароль"), BsBaseInput("pw", "P", "secret", "password"),
                BsBaseInput("pw", "P", "", "text", {{"type", "password"}, {"value", "secret"}})}) {
    std::string html = el->Html(0);
    EXPECT_EQ(html.find("secret"), std::string::npos) << html;
    Doc doc(html);
    EXPECT_EQ(doc.String("//input/@type"), "password");
    // The value attribute stays but is empty.
    EXPECT_EQ(doc.Count("//input[@value='']"), 1u);
  }
}

TEST(BsNumberMin, WritesDecimalValueAndMinimum) {
  // A zero value and a negative minimum are written as decimal text.
  Doc doc(BsNumberMin("quota", "Квота", 0, -1)->Html(0));
  EXPECT_EQ(doc.String("//input/@type"), "number");
  EXPECT_EQ(doc.String("//input/@value"), "0");
  EXPECT_EQ(doc.String("//input/@min"), "-1");
}

TEST(BsFile, HasNoValue) {
  Doc doc(BsFile("f", "Файл")->Html(0));
  EXPECT_EQ(doc.String("//input/@type"), "file");
  EXPECT_EQ(doc.Count("//input/@value"), 0u);
  EXPECT_EQ(doc.String("//input/@aria-describedby"), "basic-f");
}

TEST(BsTextarea, DefaultsAndEscaping) {
  struct Case {
    int rows, cols;
    const char *want_rows, *want_cols;
  } cases[] = {{0, 0, "5", "40"}, {3, 0, "3", "40"}, {0, 80, "5", "80"}};
  // Zero rows or cols fall back to 5 and 40; a non-zero one is kept.
  for (const auto& c : cases) {
    Doc doc(BsTextarea("t", "T", "a\nb<c", c.rows, c.cols)->Html(0));
    EXPECT_EQ(doc.String("//textarea/@rows"), c.want_rows);
    EXPECT_EQ(doc.String("//textarea/@cols"), c.want_cols);
    // The probe decodes the content, so the newline and the < come back as given.
    EXPECT_EQ(doc.String("//textarea"), "a\nb<c");
  }
  // The raw text shows the < written as &lt; and the defaults written as attributes.
  EXPECT_NE(BsTextarea("t", "T", "x<y", 0, 0)
                ->Html(0)
                .find("<textarea aria-describedby=\"basic-t\" class=\"form-control\" cols=\"40\" "
                      "id=\"t\" name=\"t\" rows=\"5\">x&lt;y</textarea>"),
            std::string::npos);
}

TEST(BsSelect, SelectsOnlyRowsFlaggedSelected) {
  Doc doc(BsSelect("s", {{"A", "a", "selected"},
                         {"B", "b", "true"},
                         {"C", "c", ""},
                         {"D", "d", "selected", "ignored"}})
              ->Html(0));
  EXPECT_EQ(doc.Strings("//option/@value"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The flag "true" does not select; the fourth item of the last row is ignored.
  EXPECT_EQ(doc.Strings("//option[@selected]/@value"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(doc.String("//select/@class"), "form-control");
  EXPECT_EQ(doc.String("//select/@name"), "s");
}

TEST(BsSelect, EmptyListSelfCloses) {
  // A select without options is written as a self-closing tag.
  EXPECT_EQ(BsSelect("s", {})->Html(0), "<select class=\"form-control\" name=\"s\" />");
}

TEST(BsSelect, ShortRowUnwinds) {
  try {
    BsSelect("s", {{"A", "a"}});
    FAIL() << "no panic";
  } catch (const commerr::Panic& p) {
    // The thrown error still matches ErrShortOptionRow through commerr::Is.
    EXPECT_TRUE(commerr::Is(p.error(), ErrShortOptionRow));
  }
}

TEST(BsSelectOnChange, AddsTheFixedScript) {
  Doc doc(BsSelectOnChange("s", {{"A", "a", ""}}, "this.form.submit()")->Html(0));
  EXPECT_EQ(doc.String("//select/@onchange"), "this.form.submit()");
}

TEST(ConfirmedSubmit, QuestionTravelsInDataAttribute) {
  Doc doc(ConfirmedSubmit("Сохранить", "btn", "Сервер будет перезапущен")->Html(0));
  EXPECT_EQ(doc.String("//input/@type"), "submit");
  EXPECT_EQ(doc.String("//input/@value"), "Сохранить");
  // The question sits in data-confirm, while onclick holds only the fixed script.
  EXPECT_EQ(doc.String("//input/@data-confirm"), "Сервер будет перезапущен");
  EXPECT_EQ(doc.String("//input/@onclick"), "return confirm(this.getAttribute('data-confirm'));");
}

TEST(Checkbox, HiddenValueThenBox) {
  // The hidden input comes first and the box second; the apostrophes of the click script are
  // written as &#39; inside the attribute.
  EXPECT_EQ(Checkbox("k", "form-control", true)->Html(0),
            "<span>\n"
            "    <input name=\"k\" type=\"hidden\" value=\"on\" />\n"
            "    <input aria-describedby=\"basic-k\" checked=\"checked\" class=\"form-control\" "
            "id=\"k\" onclick=\"(function(cb_el){if(cb_el.checked){cb_el.previousElementSibling."
            "value=&#39;on&#39;} else {cb_el.previousElementSibling.value=&#39;off&#39;}}(this));"
            "\" type=\"checkbox\" />\n"
            "</span>");
  Doc off(Checkbox("k", "c", false)->Html(0));
  EXPECT_EQ(off.String("//input[@type='hidden']/@value"), "off");
  EXPECT_EQ(off.Count("//input[@type='checkbox']/@checked"), 0u);
  // When unchecked, the hidden value is "off", the box has no checked attribute, and the box never
  // has a name.
  EXPECT_EQ(off.Count("//input[@type='checkbox']/@name"), 0u);
}

TEST(SmallInputs, Shapes) {
  EXPECT_EQ(Hidden("a", "b")->Html(0), "<input name=\"a\" type=\"hidden\" value=\"b\" />");
  EXPECT_EQ(Submit("Go", "btn")->Html(0), "<input class=\"btn\" type=\"submit\" value=\"Go\" />");
  EXPECT_EQ(NamedSubmit("del", "Go", "btn")->Html(0),
            "<input class=\"btn\" name=\"del\" type=\"submit\" value=\"Go\" />");
}

TEST(CheckRow, PostsTheFormAsTheNamedAction) {
  Doc doc(CheckRow("userdb_check", "Проверить")->Html(0));
  EXPECT_EQ(doc.Count("//tr/td"), 2u);
  EXPECT_EQ(doc.String("//tr/td[2]/button"), "Проверить");
  const std::string script = doc.String("//button/@onclick");
  // The action appears between apostrophes inside the script.
  EXPECT_NE(script.find("i.name='action';i.value='userdb_check';"), std::string::npos) << script;
  // Only a name enters the script.
  for (const char* bad : {"", "Check", "a b", "x';alert(1);//"})
    EXPECT_THROW(PostAsButton(bad, "t"), commerr::Panic) << bad;
}

}  // namespace
}  // namespace plaztk::tk
