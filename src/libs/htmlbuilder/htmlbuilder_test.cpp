/*
 * Checks how the builder's elements render through Html(indent): self-closing empty tags, one-line
 * compact tags, flattening of nested child lists, silent dropping of unknown child kinds,
 * escaping, the Bootstrap input group, and mixing with plaztk::elements trees. Where exact text
 * would be too rigid, the output is parsed with htmlprobe::Doc and queried by XPath.
 */
#include "libs/htmlbuilder/htmlbuilder.h"

#include <gtest/gtest.h>

#include "libs/plaztk/htmlprobe/html_probe.h"

namespace htmlbuilder {
namespace {

namespace e = plaztk::elements;

TEST(Htmlbuilder, EmptyAttributesAndChildren) {
  EXPECT_EQ(Tag("p", {}, {Text("x")})->Html(0), "<p>\nx\n</p>");
  // A tag with no children closes itself, and the argument of Html is the number of leading spaces
  // on the tag's own line.
  EXPECT_EQ(Tag("p", {}, {})->Html(0), "<p />");
  EXPECT_EQ(Div({}, {})->Html(4), "    <div />");
}

TEST(Htmlbuilder, CompactTagOnOneLine) {
  EXPECT_EQ(CompactTag("span", {}, {Text("a"), Text("b")})->Html(4), "    <span>ab</span>");
}

TEST(Htmlbuilder, NestedChildrenAtSiblingIndent) {
  El in = Input({{"name", "a"}});
  // Four inputs in all: one direct, one in a Children list, one two lists deep and one in e::Els;
  // every one comes out at the sibling indent of four spaces.
  El tree = Div({}, {in, std::any(Children{in, std::any(Children{in})}), e::Els{in}});
  EXPECT_EQ(tree->Html(0),
            "<div>\n    <input name=\"a\" />\n    <input name=\"a\" />\n    <input name=\"a\" "
            "/>\n    <input name=\"a\" />\n</div>");
}

TEST(Htmlbuilder, UnknownChildKindsWriteNothing) {
  EXPECT_EQ(Div({}, {42, std::any(), std::string("text"), Text("t")})->Html(0), "<div>\nt\n</div>");
  // A compact tag whose only child writes nothing still gets an opening and a closing tag rather
  // than the self-closing form.
  EXPECT_EQ(CompactTag("b", {}, {3.5})->Html(0), "<b></b>");
}

TEST(Htmlbuilder, TextsAndAttributesAreEscaped) {
  El el = Div({{"title", "a\"b"}}, {Text("<i>x</i>")});
  EXPECT_EQ(el->Html(0), "<div title=\"a&#34;b\">\n&lt;i&gt;x&lt;/i&gt;\n</div>");
}

TEST(Htmlbuilder, InputGroupSixLines) {
  // The expected text lists the input's attributes in name order and keeps value="" for an empty
  // value.
  EXPECT_EQ(BsInput("username", "Username", "")->Html(0),
            "<div class=\"input-group mb-3\">\n"
            "    <div class=\"input-group-prepend\">\n"
            "        <span class=\"input-group-text\" id=\"basic-username\">Username</span>\n"
            "    </div>\n"
            "    <input aria-describedby=\"basic-username\" class=\"form-control\" "
            "id=\"username\" name=\"username\" type=\"text\" value=\"\" />\n"
            "</div>");
}

TEST(Htmlbuilder, PasswordNeverFilledAndExtraReplaces) {
  plaztk::htmlprobe::Doc pw(BsPassword("password", "Password")->Html(0));
  EXPECT_EQ(pw.String("//input/@type"), "password");
  EXPECT_EQ(pw.Count("//input[@value='']"), 1u);
  EXPECT_EQ(BsBaseInput("p", "P", "secret", "password", {})->Html(0).find("secret"),
            std::string::npos);
  // The extra class replaces the input's form-control class but leaves the label span's own class
  // alone.
  plaztk::htmlprobe::Doc x(BsBaseInput("n", "N", "v", "text", {{"class", "x"}})->Html(0));
  EXPECT_EQ(x.String("//input/@class"), "x");
  EXPECT_EQ(x.String("//span/@class"), "input-group-text");
}

TEST(Htmlbuilder, NestsWithElementModelBothWays) {
  El page = Html({{"lang", "ru"}},
                 {e::Body(e::Div({{"class", "container p-3"}},
                                 e::Form({{"action", "/login"}}, BsInput("u", "U", ""),
                                         Hidden("rurl", "/"), Submit("Login", "btn"))))});
  plaztk::htmlprobe::Doc doc(page->Html(0));
  EXPECT_TRUE(doc.Errors().empty());
  EXPECT_EQ(doc.String("/html/@lang"), "ru");
  EXPECT_EQ(doc.String("//form/input[@type='hidden']/@value"), "/");
  EXPECT_EQ(doc.String("//form/input[@type='submit']/@value"), "Login");
  EXPECT_EQ(doc.Count("//form/div[@class='input-group mb-3']/input[@name='u']"), 1u);
}

}  // namespace
}  // namespace htmlbuilder
