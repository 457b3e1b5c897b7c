// The console's HTML element trees: tags, texts and groups built in memory and written
// in one pass with four blanks of indentation per level.
//
// Every text and attribute value is escaped on the way in (texts) or out (attributes).
// Fixed markup that must reach the page unescaped (entities such as "&nbsp;") enters only
// through Raw, which accepts nothing but a string literal, so request or stored data can
// never become markup by accident.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace plaztk::elements {

// One node of a tree. Rendering never changes a node, so a node may appear in several
// places of a tree (and of several trees).
class Node {
 public:
  virtual ~Node() = default;
  // The node's HTML text, starting at tabSize blanks of indentation.
  std::string Html(int tabSize) const;
  // Appends the node's HTML text to out; the one rendering operation of every node kind.
  virtual void AppendHtml(std::string& out, int tabSize) const = 0;
};

// An element; a null El is allowed as a child or group member and writes nothing.
using El = std::shared_ptr<const Node>;
using Els = std::vector<El>;
// Attribute name -> value. The map's (sorted) order is the order attributes are written in.
using Params = std::map<std::string, std::string>;

// Replaces & < > " ' by "&amp;", "&lt;", "&gt;", "&#34;", "&#39;"; nothing else changes.
std::string Escape(std::string_view s);
// The HTML text of e at tabSize, or nothing for a null element.
std::string Render(const El& e, int tabSize);

// A piece of markup written into the program's source. The constructor only accepts a
// string literal (it is evaluated at compile time), which is what keeps data out of Raw.
class Literal {
 public:
  template <std::size_t N>
  consteval Literal(const char (&s)[N]) : s_(s, N - 1) {}  // NOLINT(runtime/explicit)
  constexpr std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

// --- the three node kinds -------------------------------------------------------------

El Tag(std::string name, Params p, Els children);
El CompactTag(std::string name, Params p, Els children);
// A text element holding text, escaped.
El Text(std::string_view text);
// A text element holding fixed markup, written unchanged.
El Raw(Literal markup);
// Members written one after another with no tag of their own (members at tabSize + 4).
El Group(Els members);
// As Group, the members written at indentation 0.
El CompactGroup(Els members);

namespace detail {
inline void Append(Els& out, El e) { out.push_back(std::move(e)); }
inline void Append(Els& out, const Els& es) { out.insert(out.end(), es.begin(), es.end()); }
inline void Append(Els& out, std::nullptr_t) { out.push_back(nullptr); }
// What may stand as a child argument: an element, a list of elements, or nullptr. The
// constraint also keeps these templates out of overload sets where a caller's own function
// of the same name (found alongside through argument-dependent lookup) takes texts.
template <class T>
concept Child = std::is_convertible_v<T, El> || std::is_convertible_v<T, const Els&>;

template <class... A>
Els Collect(A&&... a) {
  Els out;
  out.reserve(sizeof...(a));
  (Append(out, std::forward<A>(a)), ...);
  return out;
}
}  // namespace detail

// Children may be given one by one (El), as lists (Els, spliced in place) or as nullptr.
template <detail::Child... A>
El Div(Params p, A&&... e) {
  return Tag("div", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Span(Params p, A&&... e) {
  return Tag("span", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El P(Params p, A&&... e) {
  return Tag("p", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Li(Params p, A&&... e) {
  return Tag("li", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Ul(Params p, A&&... e) {
  return Tag("ul", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Table(Params p, A&&... e) {
  return Tag("table", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Th(Params p, A&&... e) {
  return Tag("th", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Form(Params p, A&&... e) {
  return Tag("form", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Select(Params p, A&&... e) {
  return Tag("select", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Html(Params p, A&&... e) {
  return Tag("html", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El DivLine(Params p, A&&... e) {
  return CompactTag("div", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El SpanLine(Params p, A&&... e) {
  return CompactTag("span", std::move(p), detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Thead(A&&... e) {
  return Tag("thead", {}, detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Tbody(A&&... e) {
  return Tag("tbody", {}, detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Tr(A&&... e) {
  return Tag("tr", {}, detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Td(A&&... e) {
  return Tag("td", {}, detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Body(A&&... e) {
  return Tag("body", {}, detail::Collect(std::forward<A>(e)...));
}
template <detail::Child... A>
El Head(A&&... e) {
  return Tag("head", {}, detail::Collect(std::forward<A>(e)...));
}

// Elements without children, always written self-closed.
El Input(Params p);
El Img(Params p);
El Meta(Params p);
El Link(Params p);

// Compact tags holding one escaped text.
El TextArea(Params p, std::string_view text);
El TextButton(Params p, std::string_view text);
El Title(std::string_view text);
// A compact "script" with an empty text, so it is written with its end tag, never self-closed.
El ScriptRemote(Params p);
// A compact "option" with "value" (and "selected" when selected) holding the label, escaped.
El Option(std::string_view label, std::string_view value, bool selected);

}  // namespace plaztk::elements
