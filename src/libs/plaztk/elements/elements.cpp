/*
 * Builds HTML element trees from three node kinds held behind shared const pointers, then writes
 * them in one recursive AppendHtml walk into a single string. Tags indent their children by
 * kChildIndent per level unless they are compact. Texts are escaped once when built and ignore
 * indentation. Groups splice their members in without a tag of their own. No node changes after
 * construction, so one node can be reused anywhere.
 */
#include "libs/plaztk/elements/elements.h"

#include <algorithm>

namespace plaztk::elements {
namespace {

constexpr int kChildIndent = 4;

// Copies s byte by byte, so UTF-8 sequences and control characters pass through unchanged; only
// the five listed characters grow, e.g. a<b becomes a&lt;b.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
}

// Writes each pair as a blank, the name as given and the escaped value in double quotes, in the
// map's key order; an empty value still gives name="".
void AppendAttrs(std::string& out, const Params& attrs) {
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
  }
}

class TagNode final : public Node {
 public:
  TagNode(std::string tag, Params attrs, Els children, bool compact)
      : tag_(std::move(tag)),
        attrs_(std::move(attrs)),
        children_(std::move(children)),
        compact_(compact) {}

  // A negative indent counts as zero. Only an empty children vector self-closes; a vector holding
  // only nulls still writes open and close tags. When not compact, each child gets its own line at
  // tabSize + 4 and the close tag returns to tabSize, e.g. a div holding an input at 0 gives
  // "<div>\n    <input />\n</div>". When compact, children go at 0 with no line feeds.
  void AppendHtml(std::string& out, int tabSize) const override {
    tabSize = std::max(tabSize, 0);
    out.append(static_cast<size_t>(tabSize), ' ');
    out += '<';
    out += tag_;
    AppendAttrs(out, attrs_);
    if (children_.empty()) {
      out += " />";
      return;
    }
    out += '>';
    if (!compact_) out += '\n';
    const int child_tab = compact_ ? 0 : tabSize + kChildIndent;
    for (const El& child : children_) {
      // A null child is skipped before its line feed is written, so it leaves no blank line.
      if (!child) continue;
      child->AppendHtml(out, child_tab);
      if (!compact_) out += '\n';
    }
    if (!compact_) out.append(static_cast<size_t>(tabSize), ' ');
    out += "</";
    out += tag_;
    out += '>';
  }

 private:
  std::string tag_;
  Params attrs_;
  Els children_;
  bool compact_;
};

// Holds text that is ready to be written: escaped data, or a literal of the program.
class TextNode final : public Node {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  // The indent is ignored, so text always starts at column 0, even inside an indented tag.
  void AppendHtml(std::string& out, int) const override { out += text_; }

 private:
  std::string text_;
};

class GroupNode final : public Node {
 public:
  GroupNode(Els members, bool compact) : members_(std::move(members)), compact_(compact) {}
  // The group writes no tag and no line feeds of its own, yet non-compact members still get one
  // level more than tabSize.
  void AppendHtml(std::string& out, int tabSize) const override {
    const int member_tab = compact_ ? 0 : std::max(tabSize, 0) + kChildIndent;
    for (const El& m : members_) {
      if (m) m->AppendHtml(out, member_tab);
    }
  }

 private:
  Els members_;
  bool compact_;
};

}  // namespace

std::string Node::Html(int tabSize) const {
  std::string out;
  AppendHtml(out, tabSize);
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

std::string Render(const El& e, int tabSize) { return e ? e->Html(tabSize) : std::string(); }

El Tag(std::string name, Params p, Els children) {
  return std::make_shared<TagNode>(std::move(name), std::move(p), std::move(children), false);
}

El CompactTag(std::string name, Params p, Els children) {
  return std::make_shared<TagNode>(std::move(name), std::move(p), std::move(children), true);
}

El Text(std::string_view text) { return std::make_shared<TextNode>(Escape(text)); }

El Raw(Literal markup) { return std::make_shared<TextNode>(std::string(markup.view())); }

El Group(Els members) { return std::make_shared<GroupNode>(std::move(members), false); }

El CompactGroup(Els members) { return std::make_shared<GroupNode>(std::move(members), true); }

El Input(Params p) { return Tag("input", std::move(p), {}); }
El Img(Params p) { return Tag("img", std::move(p), {}); }
El Meta(Params p) { return Tag("meta", std::move(p), {}); }
El Link(Params p) { return Tag("link", std::move(p), {}); }

// Compact, so the text keeps its own line breaks exactly, with no indent or line feed added around
// it.
El TextArea(Params p, std::string_view text) {
  return CompactTag("textarea", std::move(p), {Text(text)});
}

El TextButton(Params p, std::string_view text) {
  return CompactTag("button", std::move(p), {Text(text)});
}

El Title(std::string_view text) { return CompactTag("title", {}, {Text(text)}); }

El ScriptRemote(Params p) { return CompactTag("script", std::move(p), {Text("")}); }

El Option(std::string_view label, std::string_view value, bool selected) {
  Params p{{"value", std::string(value)}};
  // The map sorts selected before value, so that is their order in the output.
  if (selected) p["selected"] = "selected";
  return CompactTag("option", std::move(p), {Text(label)});
}

}  // namespace plaztk::elements
