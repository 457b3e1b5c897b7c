/*
 * Checks the element library three ways. Escape is tested on its own. A table of exact rendered
 * strings covers indentation, self-closing, null children, groups and escaping. A round trip
 * through libxml2's HTML parser shows that hostile data comes back as the same text and never as
 * markup.
 */
#include "libs/plaztk/elements/elements.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace plaztk::elements {
namespace {

// Escape is not idempotent: already escaped input is escaped again, so each value must be escaped
// exactly once. Non-ASCII letters, tabs and line feeds are left alone.
TEST(Escape, ReplacesTheFiveCharactersOnly) {
  EXPECT_EQ(Escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(Escape("Привет\n\t/=;"), "Привет\n\t/=;");
  EXPECT_EQ(Escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(Escape(""), "");
}

// name becomes the test's suffix through the lambda at the end of the instantiation, so it may
// hold only letters, digits and underscores.
struct RenderCase {
  const char* name;
  El el;
  int tab;
  const char* want;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

// Goes through Render rather than Html, so the null-element case needs no special path.
TEST_P(RenderTest, WritesExactText) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(Render(c.el, c.tab), c.want);
}

// Several cases pin down the less obvious rules. A group adds four blanks even at tab 0
// (ImgMetaLink), and text ignores its parent's indent. A tag with only null children is not
// self-closed. A non-compact tag inside a compact one still breaks its own lines.
INSTANTIATE_TEST_SUITE_P(
    Elements, RenderTest,
    ::testing::Values(
        RenderCase{"EmptyDivSelfCloses", Div({}), 0, "<div />"},
        RenderCase{"EmptySpanSelfClosesIndented", Span({{"class", "x"}}), 4,
                   "    <span class=\"x\" />"},
        RenderCase{"InputAlwaysSelfCloses", Input({{"type", "text"}}), 0,
                   "<input type=\"text\" />"},
        RenderCase{"ImgMetaLink", Group({Img({}), Meta({}), Link({})}), 0,
                   "    <img />    <meta />    <link />"},
        RenderCase{"DivHoldingInput", Div({{"class", "c"}}, Input({{"type", "hidden"}})), 0,
                   "<div class=\"c\">\n    <input type=\"hidden\" />\n</div>"},
        RenderCase{"CompactDivHoldingInput", DivLine({{"class", "c"}}, Input({{"type", "hidden"}})),
                   0, "<div class=\"c\"><input type=\"hidden\" /></div>"},
        RenderCase{"TdHoldingTextKeepsTextAtColumnZero", Td(Text("x")), 8,
                   "        <td>\nx\n        </td>"},
        RenderCase{"CompactTagKeepsOwnIndent", SpanLine({}, Text("a"), Text("b")), 4,
                   "    <span>ab</span>"},
        RenderCase{"NonCompactChildOfCompactBreaksLines", DivLine({}, Div({}, Input({}))), 0,
                   "<div><div>\n    <input />\n</div></div>"},
        RenderCase{"ScriptRemoteOnOneLine", ScriptRemote({{"src", "/s.js"}}), 4,
                   "    <script src=\"/s.js\"></script>"},
        RenderCase{"OptionEscapesLabel", Option("a<b", "1", false), 0,
                   "<option value=\"1\">a&lt;b</option>"},
        RenderCase{"OptionSelected", Option("x", "v", true), 0,
                   "<option selected=\"selected\" value=\"v\">x</option>"},
        RenderCase{"RawIsWrittenUnchanged", Raw("&nbsp;..&nbsp;"), 8, "&nbsp;..&nbsp;"},
        RenderCase{"TextEscapes", Text("<b>&</b>"), 0, "&lt;b&gt;&amp;&lt;/b&gt;"},
        RenderCase{"AttributeQuotesEscaped", Input({{"onclick", "return confirm('a \"b\"');"}}), 0,
                   "<input onclick=\"return confirm(&#39;a &#34;b&#34;&#39;);\" />"},
        RenderCase{"EmptyAttributeValue", Input({{"value", ""}}), 0, "<input value=\"\" />"},
        RenderCase{"OnlyNullChildrenCompact", CompactTag("b", {}, {nullptr}), 4, "    <b></b>"},
        RenderCase{"OnlyNullChildrenNotCompact", Tag("b", {}, {nullptr}), 4, "    <b>\n    </b>"},
        RenderCase{"NullChildWritesNoLineFeed", Div({}, nullptr, Text("t"), nullptr), 0,
                   "<div>\nt\n</div>"},
        RenderCase{"EmptyGroupWritesNothing", Group({}), 4, ""},
        RenderCase{"GroupNullMemberWritesNothing", Group({nullptr, Input({}), nullptr}), 0,
                   "    <input />"},
        RenderCase{"GroupAddsItsOwnIndent", Div({}, Group({Input({})})), 0,
                   "<div>\n        <input />\n</div>"},
        RenderCase{"CompactGroupAtColumnZero", CompactGroup({Input({}), Input({})}), 8,
                   "<input /><input />"},
        RenderCase{"ListsAreSplicedIntoChildren", Ul({}, Els{Li({}), Li({})}, Li({{"id", "z"}})), 0,
                   "<ul>\n    <li />\n    <li />\n    <li id=\"z\" />\n</ul>"},
        RenderCase{"TextAreaEscapesAndKeepsLineBreaks", TextArea({}, "a\n<b>"), 0,
                   "<textarea>a\n&lt;b&gt;</textarea>"},
        RenderCase{"TextButtonAndTitle", Group({TextButton({}, "x&y"), Title("t'")}), 0,
                   "    <button>x&amp;y</button>    <title>t&#39;</title>"},
        RenderCase{"NegativeIndentCountsAsZero", Div({}, Input({})), -3,
                   "<div>\n    <input />\n</div>"},
        RenderCase{"NullElementRendersNothing", El(), 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Each level adds four blanks while the paragraph's text stays at column 0; the compact title
// keeps its text on the tag's line.
TEST(Render, NestedLevelsIndentByFour) {
  El page = Html({{"lang", "ru"}}, Head(Title("t")), Body(Div({}, P({}, Text("x")))));
  EXPECT_EQ(page->Html(0),
            "<html lang=\"ru\">\n"
            "    <head>\n"
            "        <title>t</title>\n"
            "    </head>\n"
            "    <body>\n"
            "        <div>\n"
            "            <p>\n"
            "x\n"
            "            </p>\n"
            "        </div>\n"
            "    </body>\n"
            "</html>");
}

// The same input node is written at indent 4 and 8 in one tree. Rendering it alone afterwards
// still gives the unindented text, since rendering leaves nodes unchanged.
TEST(Render, SharedNodeAppearsInSeveralPlaces) {
  El in = Input({{"name", "n"}});
  El tree = Form({}, in, Div({}, in));
  EXPECT_EQ(tree->Html(0),
            "<form>\n    <input name=\"n\" />\n    <div>\n        <input name=\"n\" />\n"
            "    </div>\n</form>");
  EXPECT_EQ(in->Html(0), "<input name=\"n\" />");
}

TEST(Render, AttributesAreReadBackUnchangedByAnHtmlParser) {
  // The string carries a closing quote and tag, a script element, both quote kinds, an entity and
  // a trailing '<', so every escape rule is needed for the read-back to match.
  const std::string hostile = "x\"><script>alert('1')</script>&amp;\n<";
  El form = Form({{"action", "/ctl"}, {"data-v", hostile}}, Input({{"value", hostile}}),
                 Select({{"name", "s"}}, Option(hostile, hostile, true)),
                 TextArea({{"name", "t"}}, hostile), Th({}, Text(hostile)));
  htmlprobe::Doc doc(form->Html(0));
  // The streamed message is evaluated only when the expectation fails, so front() is called only
  // on a non-empty list.
  EXPECT_TRUE(doc.Errors().empty()) << doc.Errors().front();
  EXPECT_EQ(doc.Count("//script"), 0u);
  EXPECT_EQ(doc.String("//form/@data-v"), hostile);
  EXPECT_EQ(doc.String("//input/@value"), hostile);
  EXPECT_EQ(doc.String("//option/@value"), hostile);
  EXPECT_EQ(doc.String("//option"), hostile);
  EXPECT_EQ(doc.String("//textarea"), hostile);
  // The th is not compact, so its text comes after a line feed and is followed by the line feed
  // and four blanks before </th>.
  EXPECT_EQ(doc.String("//th"), "\n" + hostile + "\n    ");
}

}  // namespace
}  // namespace plaztk::elements
