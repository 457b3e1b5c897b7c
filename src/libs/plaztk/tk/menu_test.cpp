/*
 * Checks the console's menu forms and page bar, partly against exact HTML text and partly through
 * htmlprobe XPath queries on the parsed output. Each item is read back as a form posting a hidden
 * "action" plus one hidden input per parameter. The pageSelector cases fix the page window at both
 * edges, for out-of-range currents and at the top of the int range. The Paginator tests render
 * buttons through a callback to read the bar's order and classes.
 */
#include "libs/plaztk/tk/menu.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace plaztk::tk {
namespace {

namespace e = plaztk::elements;
using htmlprobe::Doc;

// Html(4) indents the form by four spaces and its children by eight; the exact text also fixes the
// method, the charset and the attribute order.
TEST(MenuItem, WithoutParamsAtIndentFour) {
  EXPECT_EQ(NewMenu("/ctl").Item("main", "Информационная панель", "btn btn-link")->Html(4),
            "    <form accept-charset=\"utf-8\" action=\"/ctl\" method=\"post\">\n"
            "        <input name=\"action\" type=\"hidden\" value=\"main\" />\n"
            "        <input class=\"btn btn-link\" type=\"submit\" value=\"Информационная "
            "панель\" />\n"
            "    </form>");
}

TEST(MenuItem, ParamsBecomeHiddenInputsAfterAction) {
  Doc doc(
      NewMenu("/user_ctl").Item("rules", "R", "c", {{"user_email", "u@d"}, {"x", "1"}})->Html(0));
  EXPECT_EQ(doc.String("//form/@action"), "/user_ctl");
  // The action input comes first, then the parameters in the order given.
  EXPECT_EQ(doc.Strings("//form/input[@type='hidden']/@name"),
            (std::vector<std::string>{"action", "user_email", "x"}));
  EXPECT_EQ(doc.Strings("//form/input[@type='hidden']/@value"),
            (std::vector<std::string>{"rules", "u@d", "1"}));
  // The submit input carries no name, so it adds no field to the post.
  EXPECT_EQ(doc.Count("//input[@type='submit']/@name"), 0u);
}

TEST(MenuButton, CaptionMarkupFromElements) {
  Menu m = NewMenu("/ctl");
  El b = m.Button("open",
                  {e::CompactTag("b", {}, {e::Text("a<1")}), e::Text(" "),
                   e::CompactTag("sub", {}, {e::Text("(x&y)")})},
                  "btn");
  // Element captions keep their tags while their texts are escaped: a<1 becomes a&lt;1 inside the
  // b element.
  EXPECT_NE(b->Html(0).find("<button class=\"btn\" type=\"submit\"><b>a&lt;1</b> "
                            "<sub>(x&amp;y)</sub></button>"),
            std::string::npos);
  Doc doc(b->Html(0));
  EXPECT_EQ(doc.String("//button/b"), "a<1");
  EXPECT_EQ(doc.String("//button/sub"), "(x&y)");
  // A plain string caption is written as escaped text, so no b element appears.
  EXPECT_EQ(Doc(m.Button("open", "<b>x</b>", "btn")->Html(0)).Count("//button/b"), 0u);
}

TEST(ConfirmedMenuItem, QuestionWithoutQuotesInDataAttribute) {
  Doc doc(NewMenu("/ctl")
              .ConfirmedMenuItem("del", "Удалить", "btn", "Удалить \"o'neil@x\"?", {{"id", "7"}})
              ->Html(0));
  // Both the double quotes and the apostrophe are dropped from the question.
  EXPECT_EQ(doc.String("//form/@data-confirm"), "Удалить oneil@x?");
  EXPECT_EQ(doc.String("//form/@onsubmit"), "return confirm(this.getAttribute('data-confirm'));");
  EXPECT_EQ(doc.String("//form/input[@name='id']/@value"), "7");
  EXPECT_EQ(doc.String("//input[@type='submit']/@value"), "Удалить");
}

TEST(SmallInputItems, Shapes) {
  Menu m = NewMenu("/ctl");
  Doc doc(m.SmallInputItem("find", "Фильтр", "search", "Искать", "btn", {})->Html(0));
  EXPECT_EQ(doc.String("//form/div/@class"), "input-group input-group-sm mb-3");
  EXPECT_EQ(doc.String("//form/div/input/@placeholder"), "Фильтр");
  EXPECT_EQ(doc.String("//form/div/input/@name"), "search");
  // Without a value, the text input carries no value attribute at all.
  EXPECT_EQ(doc.Count("//form/div/input/@value"), 0u);
  EXPECT_EQ(doc.String("//div[@class='input-group-append']/input/@value"), "Искать");

  Doc v(m.SmallInputValueItem("find", "Фильтр", "search", "Искать", "a&b", "btn", {})->Html(0));
  EXPECT_EQ(v.String("//form/div/input/@value"), "a&b");
}

TEST(DropListItem, LabelAndSelection) {
  Menu m = NewMenu("/ctl");
  KvList rows{{"One", "1", ""}, {"Two", "2", "true"}};
  Doc with(
      m.DropListItem("go", "Домен", "mail_domain", "Далее", "btn", {{"k", "v"}}, rows)->Html(0));
  EXPECT_EQ(with.String("//form/div/@class"), "input-group mb-3");
  EXPECT_EQ(with.String("//span[@id='basic-mail_domain']"), "Домен");
  // The flag "true" selects the second row because any non-empty flag is enough; the empty flag
  // leaves the first row unselected.
  EXPECT_EQ(with.Strings("//option[@selected]/@value"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(with.String("//select/@name"), "mail_domain");

  Doc without(m.SmallDropListItem("go", "", "d", "Далее", "btn", {}, rows)->Html(0));
  EXPECT_EQ(without.String("//form/div/@class"), "input-group input-group-sm mb-3");
  // An empty label drops the prepend part that would hold the label span.
  EXPECT_EQ(without.Count("//div[@class='input-group-prepend']"), 0u);
  EXPECT_THROW(m.DropListItem("go", "", "d", "x", "b", {}, {{"a", "b"}}), commerr::Panic);
}

// Each case gives total, current and the wanted window of up to five pages. For 10 pages and
// current 5 the window is 3 to 7, and it is shifted inward at either edge. Currents of -50 and
// 1000 are clamped to the first and last windows, zero pages give an empty window, and the last
// case checks the top of the int range.
TEST(PageSelector, Windows) {
  struct Case {
    int total, current;
    std::vector<int> want;
  } cases[] = {
      {10, 1, {1, 2, 3, 4, 5}},
      {10, 5, {3, 4, 5, 6, 7}},
      {10, 9, {6, 7, 8, 9, 10}},
      {10, 10, {6, 7, 8, 9, 10}},
      {3, 2, {1, 2, 3}},
      {2, 5, {1, 2}},
      {0, 1, {}},
      {0, 3, {}},
      {1, 1, {1}},
      {10, -50, {1, 2, 3, 4, 5}},
      {10, 1000, {6, 7, 8, 9, 10}},
      {2147483647, 2147483647, {2147483643, 2147483644, 2147483645, 2147483646, 2147483647}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageSelector(c.total, c.current), c.want) << c.total << " " << c.current;
  }
}

// Renders page buttons as "[n]" (filled) or "(n)" (outline) to show the bar's sequence.
std::string Bar(int total, int current) {
  // Accepts only two classes, filled for the current page and outline for the rest, and turns each
  // button into a bracketed number.
  El bar = Paginator(total, current, [](int page, const std::string& cls) {
    bool filled = cls == "btn btn-secondary btn-lg btn-block";
    EXPECT_TRUE(filled || cls == "btn btn-outline-secondary btn-lg btn-block") << cls;
    return filled ? e::Text("[" + std::to_string(page) + "]")
                  : e::Text("(" + std::to_string(page) + ")");
  });
  std::string html = bar->Html(0);
  const std::string open =
      "<div class=\"btn-group btn-lg btn-block px-0 d-flex justify-content-center\">";
  // rfind at position 0 tests whether the bar starts with the group div.
  if (html.rfind(open, 0) != 0) return "bad opening: " + html;
  std::string inner = html.substr(open.size());
  std::string out;
  // Newlines are dropped so the whole sequence compares as one line.
  for (char ch : inner) {
    if (ch != '\n') out += ch;
  }
  return out;
}

TEST(Paginator, Sequences) {
  EXPECT_EQ(Bar(10, 5), "(1)&nbsp;..&nbsp;(3)(4)[5](6)(7)&nbsp;..&nbsp;(10)</div>");
  // A window starting at page 1 gets no leading gap, and one ending at the last page gets no
  // trailing gap.
  EXPECT_EQ(Bar(10, 1), "[1](2)(3)(4)(5)&nbsp;..&nbsp;(10)</div>");
  EXPECT_EQ(Bar(10, 10), "(1)&nbsp;..&nbsp;(6)(7)(8)(9)[10]</div>");
  // With zero pages the bar still draws page 1 and a gap, followed by the empty window.
  EXPECT_EQ(Bar(0, 3), "(1)&nbsp;..&nbsp;</div>");
  EXPECT_EQ(Bar(1, 1), "[1]</div>");
  // When the window covers every page, no gap is drawn.
  EXPECT_EQ(Bar(5, 3), "(1)(2)[3](4)(5)</div>");
}

TEST(Paginator, ExactLayout) {
  Menu m = NewMenu("/ctl");
  El bar = Paginator(1, 1, [&](int page, const std::string& cls) {
    return m.Item("list", std::to_string(page), cls, {{"page", std::to_string(page)}});
  });
  // With a single page, that page's button takes the filled class and posts its number as the page
  // parameter.
  EXPECT_EQ(bar->Html(0),
            "<div class=\"btn-group btn-lg btn-block px-0 d-flex justify-content-center\">\n"
            "    <form accept-charset=\"utf-8\" action=\"/ctl\" method=\"post\">\n"
            "        <input name=\"action\" type=\"hidden\" value=\"list\" />\n"
            "        <input name=\"page\" type=\"hidden\" value=\"1\" />\n"
            "        <input class=\"btn btn-secondary btn-lg btn-block\" type=\"submit\" "
            "value=\"1\" />\n"
            "    </form>\n"
            "</div>");
}

}  // namespace
}  // namespace plaztk::tk
