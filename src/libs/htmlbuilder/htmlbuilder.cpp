/*
 * Builds HTML element trees on top of plaztk::elements. Children come as std::any values, which
 * Flat and Flatten turn into one e::Els list before e::Tag or e::CompactTag is called. The Bs
 * helpers compose divs, a span and an input into Bootstrap-styled input groups.
 */
#include "libs/htmlbuilder/htmlbuilder.h"

namespace htmlbuilder {

namespace e = plaztk::elements;

namespace {

// Flattens children into the element model's list. A value of an unknown kind stays a
// child (a null one), so its tag is still written with an end tag, but it writes nothing.
void Flatten(const Children& children, e::Els& out) {
  // Children keep their order; nested Children lists and e::Els lists are spliced in place.
  for (const std::any& c : children) {
    if (const El* el = std::any_cast<El>(&c)) {
      out.push_back(*el);
    } else if (const Children* nested = std::any_cast<Children>(&c)) {
      Flatten(*nested, out);
    } else if (const e::Els* list = std::any_cast<e::Els>(&c)) {
      out.insert(out.end(), list->begin(), list->end());
    } else {
      // The null child keeps the count and position of children even when a value cannot be used.
      out.push_back(nullptr);
    }
  }
}

e::Els Flat(const Children& children) {
  e::Els out;
  // children.size() is only a lower bound when nested lists expand.
  out.reserve(children.size());
  Flatten(children, out);
  return out;
}

}  // namespace

El Text(std::string_view text) { return e::Text(text); }

El Tag(std::string name, Params params, const Children& children) {
  return e::Tag(std::move(name), std::move(params), Flat(children));
}

El CompactTag(std::string name, Params params, const Children& children) {
  return e::CompactTag(std::move(name), std::move(params), Flat(children));
}

El Div(Params params, const Children& children) { return Tag("div", std::move(params), children); }

El SpanLine(Params params, const Children& children) {
  return CompactTag("span", std::move(params), children);
}

// An input never has children, so an empty list is passed.
El Input(Params params) { return Tag("input", std::move(params), {}); }

El Hidden(std::string_view name, std::string_view value) {
  return Input({{"type", "hidden"}, {"name", std::string(name)}, {"value", std::string(value)}});
}

El Submit(std::string_view name, std::string_view cls) {
  return Input({{"type", "submit"}, {"class", std::string(cls)}, {"value", std::string(name)}});
}

El Html(Params params, const Children& children) {
  return Tag("html", std::move(params), children);
}

El BsBaseInput(const std::string& name, std::string_view label, std::string_view value,
               const std::string& inputType, const Params& extra) {
  Params attrs{{"class", "form-control"},
               {"name", name},
               {"type", inputType},
               {"id", name},
               {"aria-describedby", "basic-" + name},
               {"value", std::string(value)}};
  // Each entry of extra replaces the default of the same key or adds a new one.
  for (const auto& [k, v] : extra) attrs[k] = v;
  // This runs after the merge, so a type of "password" passed in extra also clears any value.
  if (attrs["type"] == "password") attrs["value"] = "";
  // The span's id matches the input's aria-describedby, "basic-" followed by name, which ties the
  // label text to the input.
  return Div(
      {{"class", "input-group mb-3"}},
      {Div({{"class", "input-group-prepend"}},
           {SpanLine({{"class", "input-group-text"}, {"id", "basic-" + name}}, {Text(label)})}),
       Input(std::move(attrs))});
}

El BsInput(const std::string& name, std::string_view label, std::string_view value) {
  return BsBaseInput(name, label, value, "text", {});
}

El BsPassword(const std::string& name, std::string_view label) {
  // A password field is given no value; BsBaseInput would clear it anyway.
  return BsBaseInput(name, label, "", "password", {});
}

}  // namespace htmlbuilder
