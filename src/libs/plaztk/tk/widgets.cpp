/*
 * Builds Bootstrap form controls as element trees. Labelled inputs share one input-group shape,
 * and each control's aria-describedby points at the label span with id "basic-<name>". Option
 * lists pass row by row through detail::CheckedRow, which throws before any option is made from a
 * short row. Attribute scripts are fixed text: the only data that enters one is a PostAsButton
 * action checked to be lower-case letters and underscores, and a confirmation question travels in
 * data-confirm.
 */
#include "libs/plaztk/tk/widgets.h"

#include <fmt/format.h>

namespace plaztk::tk {

namespace e = plaztk::elements;

namespace {

// Keeps the hidden input (the box's preceding sibling) in step with the box. It reaches the
// box through `this`, so no name is ever placed inside the script.
constexpr const char* kCheckboxScript =
    "(function(cb_el){if(cb_el.checked){cb_el.previousElementSibling.value='on'} else "
    "{cb_el.previousElementSibling.value='off'}}(this));";

// Marks an option selected only when its flag is exactly "selected"; any other flag, "true"
// included, leaves it unselected. An empty onChange adds no onchange attribute.
El SelectOf(const std::string& name, const KvList& list, std::string_view onChange) {
  Params p{{"class", "form-control"}, {"name", name}};
  if (!onChange.empty()) p["onchange"] = std::string(onChange);
  Els options;
  options.reserve(list.size());
  // Rows are checked one by one, so a short row throws even after valid ones; items past the third
  // are ignored.
  for (const auto& row : list) {
    const auto& r = detail::CheckedRow(row);
    options.push_back(e::Option(r[0], r[1], r[2] == "selected"));
  }
  return e::Select(std::move(p), std::move(options));
}

// The id equals the name, and aria-describedby names the span that InputGroup gives the id
// "basic-" + name.
Params ControlAttrs(const std::string& name) {
  return {{"class", "form-control"},
          {"name", name},
          {"id", name},
          {"aria-describedby", "basic-" + name}};
}

}  // namespace

namespace detail {

const std::vector<std::string>& CheckedRow(const std::vector<std::string>& row) {
  if (row.size() < 3) {
    // The wrap keeps ErrShortOptionRow, so commerr::Is still finds it; a two-item row reads
    // "option row has 2 items, three needed".
    throw commerr::Panic(commerr::Trace(commerr::Wrap(
        ErrShortOptionRow, fmt::format("option row has {} items, three needed", row.size()))));
  }
  return row;
}

El InputGroup(const std::string& name, std::string_view label, El control) {
  return e::Div(
      {{"class", "input-group mb-3"}},
      e::Div({{"class", "input-group-prepend"}},
             e::SpanLine({{"class", "input-group-text"}, {"id", "basic-" + name}}, e::Text(label))),
      std::move(control));
}

}  // namespace detail

El BsSelect(const std::string& name, const KvList& list) { return SelectOf(name, list, {}); }

El BsSelectOnChange(const std::string& name, const KvList& list, Literal onChange) {
  return SelectOf(name, list, onChange.view());
}

El BsBaseInput(const std::string& name, std::string_view label, std::string_view value,
               const std::string& iType, const Params& p) {
  // Order matters: the defaults come first and p may replace any of them, type and value included.
  // The password rule runs last, so nothing earlier can put a value back.
  Params attrs = ControlAttrs(name);
  attrs["type"] = iType;
  attrs["value"] = std::string(value);
  for (const auto& [k, v] : p) attrs[k] = v;
  // This reads the final type, so a type of "password" given through p also clears the value.
  if (attrs["type"] == "password") attrs["value"] = "";
  return detail::InputGroup(name, label, e::Input(std::move(attrs)));
}

El BsInput(const std::string& name, std::string_view label, std::string_view value) {
  return BsBaseInput(name, label, value, "text");
}

El BsPassword(const std::string& name, std::string_view label) {
  return BsBaseInput(name, label, "", "password");
}

El BsNumberMin(const std::string& name, std::string_view label, int64_t value, int64_t min) {
  return BsBaseInput(name, label, fmt::format("{}", value), "number",
                     {{"min", fmt::format("{}", min)}});
}

El BsFile(const std::string& name, std::string_view label) {
  Params attrs = ControlAttrs(name);
  attrs["type"] = "file";
  return detail::InputGroup(name, label, e::Input(std::move(attrs)));
}

El BsTextarea(const std::string& name, std::string_view label, std::string_view value, int rows,
              int cols) {
  Params attrs = ControlAttrs(name);
  // Only zero falls back to the defaults; any other number, negative ones included, is written as
  // given.
  attrs["cols"] = cols == 0 ? "40" : fmt::format("{}", cols);
  attrs["rows"] = rows == 0 ? "5" : fmt::format("{}", rows);
  return detail::InputGroup(name, label, e::TextArea(std::move(attrs), value));
}

El PostAsButton(std::string_view action, std::string_view title) {
  // The action is pasted between apostrophes in the script, so any character outside a to z and
  // underscore, an apostrophe for one, is refused, as is an empty name.
  if (action.empty() ||
      action.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos)
    throw commerr::Panic(ErrBadActionName);
  // Doubled braces are literal braces for fmt. The script removes every input named action from
  // the form with id "form", appends a hidden one holding this action, and submits.
  std::string script = fmt::format(
      "(function(b){{var f=document.getElementById('form');"
      "f.querySelectorAll('[name=action]').forEach(function(a){{a.remove();}});"
      "var i=document.createElement('input');i.type='hidden';i.name='action';"
      "i.value='{}';f.appendChild(i);f.submit();}})(this);",
      action);
  return e::TextButton(
      {{"class", "btn btn-outline-success btn-block"}, {"onclick", std::move(script)}}, title);
}

El CheckRow(std::string_view action, std::string_view title) {
  return e::Tr(e::Td(e::Text("")), e::Td(PostAsButton(action, title)));
}

El ConfirmedSubmit(std::string_view title, std::string_view cls, std::string_view warn) {
  // warn is escaped like any attribute value and read back by the fixed kConfirmScript, so it
  // never becomes script text.
  return e::Input({{"type", "submit"},
                   {"class", std::string(cls)},
                   {"value", std::string(title)},
                   {"data-confirm", std::string(warn)},
                   {"onclick", std::string(kConfirmScript)}});
}

El Checkbox(const std::string& name, std::string_view cls, bool checked) {
  // The box has no name, so only the hidden input posts. An unchecked HTML checkbox sends nothing,
  // yet the hidden input still posts "off".
  Params box{{"type", "checkbox"},
             {"class", std::string(cls)},
             {"id", name},
             {"aria-describedby", "basic-" + name},
             {"onclick", kCheckboxScript}};
  if (checked) box["checked"] = "checked";
  // The hidden input must come directly before the box, because the click script writes to the
  // box's previousElementSibling.
  return e::Span({}, Hidden(name, checked ? "on" : "off"), e::Input(std::move(box)));
}

El Hidden(std::string_view name, std::string_view value) {
  return e::Input({{"type", "hidden"}, {"name", std::string(name)}, {"value", std::string(value)}});
}

El Submit(std::string_view title, std::string_view cls) {
  return e::Input({{"type", "submit"}, {"class", std::string(cls)}, {"value", std::string(title)}});
}

El NamedSubmit(std::string_view name, std::string_view title, std::string_view cls) {
  // Unlike Submit, this input has a name, so the browser posts name=title when this button sends
  // the form.
  return e::Input({{"type", "submit"},
                   {"class", std::string(cls)},
                   {"name", std::string(name)},
                   {"value", std::string(title)}});
}

}  // namespace plaztk::tk
