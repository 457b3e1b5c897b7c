/*
 * Builds the console's menu controls as small POST forms. Every control goes through FormOf, which
 * posts to the menu's uri_. It carries the chosen action and any extra parameters as hidden fields
 * ahead of one visible control, and the variants differ only in that control. pageSelector picks a
 * window of page numbers, and Paginator turns it into buttons through a function the caller
 * supplies.
 */
#include "libs/plaztk/tk/menu.h"

#include <algorithm>

namespace plaztk::tk {

namespace e = plaztk::elements;

// method, accept-charset and action are assigned last, so they replace any the caller put in
// formAttrs. The children are the hidden action, then params in key order, then the control, hence
// the reserve of params.size() + 2.
El Menu::FormOf(std::string_view action, const Params& params, Params formAttrs, El control) const {
  formAttrs["method"] = "post";
  formAttrs["accept-charset"] = "utf-8";
  formAttrs["action"] = uri_;
  Els children;
  children.reserve(params.size() + 2);
  children.push_back(Hidden("action", action));
  for (const auto& [k, v] : params) children.push_back(Hidden(k, v));
  children.push_back(std::move(control));
  return e::Form(std::move(formAttrs), std::move(children));
}

El Menu::Item(std::string_view action, std::string_view name, std::string_view cls,
              const Params& params) const {
  return FormOf(action, params, {}, Submit(name, cls));
}

// The button is compact, so a caption of several elements stays on one line with no indentation.
El Menu::Button(std::string_view action, Els caption, std::string_view cls,
                const Params& params) const {
  return FormOf(action, params, {},
                e::CompactTag("button", {{"type", "submit"}, {"class", std::string(cls)}},
                              std::move(caption)));
}

El Menu::Button(std::string_view action, std::string_view name, std::string_view cls,
                const Params& params) const {
  return Button(action, Els{e::Text(name)}, cls, params);
}

// Both quote characters are removed from the warning, e.g. Delete 'x'? becomes Delete x?; the
// remaining text is still escaped when the attribute is written.
El Menu::ConfirmedMenuItem(std::string_view action, std::string_view name, std::string_view cls,
                           std::string_view warn, const Params& params) const {
  std::string question;
  question.reserve(warn.size());
  for (char ch : warn) {
    if (ch != '\'' && ch != '"') question += ch;
  }
  return FormOf(action, params,
                {{"data-confirm", std::move(question)}, {"onsubmit", std::string(kConfirmScript)}},
                Submit(name, cls));
}

El Menu::SmallInputItem(std::string_view action, std::string_view label, std::string_view name,
                        std::string_view submit, std::string_view cls, const Params& params) const {
  // In the compact wrapper the input follows the opening div directly, while the non-compact
  // append div still breaks its own lines.
  return FormOf(action, params, {},
                e::DivLine({{"class", "input-group input-group-sm mb-3"}},
                           e::Input({{"class", "form-control"},
                                     {"type", "text"},
                                     {"placeholder", std::string(label)},
                                     {"name", std::string(name)}}),
                           e::Div({{"class", "input-group-append"}}, Submit(submit, cls))));
}

// As SmallInputItem, with the text field prefilled with value.
El Menu::SmallInputValueItem(std::string_view action, std::string_view label, std::string_view name,
                             std::string_view submit, std::string_view value, std::string_view cls,
                             const Params& params) const {
  return FormOf(action, params, {},
                e::DivLine({{"class", "input-group input-group-sm mb-3"}},
                           e::Input({{"class", "form-control"},
                                     {"type", "text"},
                                     {"placeholder", std::string(label)},
                                     {"name", std::string(name)},
                                     {"value", std::string(value)}}),
                           e::Div({{"class", "input-group-append"}}, Submit(submit, cls))));
}

El Menu::DropList(std::string_view groupClass, std::string_view action, std::string_view label,
                  const std::string& name, std::string_view submit, std::string_view cls,
                  const Params& params, const KvList& list) const {
  // Left null when label is empty, and a null child writes nothing, so the group then has no
  // prepend.
  El prepend;
  if (!label.empty()) {
    prepend = e::Div(
        {{"class", "input-group-prepend"}},
        e::SpanLine({{"class", "input-group-text"}, {"id", "basic-" + name}}, e::Text(label)));
  }
  Els options;
  options.reserve(list.size());
  for (const auto& row : list) {
    // For each row, column 0 is the label and column 1 the value; any non-empty column 2 marks the
    // option selected.
    const auto& r = detail::CheckedRow(row);
    options.push_back(e::Option(r[0], r[1], !r[2].empty()));
  }
  El group = e::DivLine({{"class", std::string(groupClass)}}, prepend,
                        e::Select({{"class", "form-control"}, {"name", name}}, std::move(options)),
                        e::Div({{"class", "input-group-append"}}, Submit(submit, cls)));
  return FormOf(action, params, {}, std::move(group));
}

El Menu::DropListItem(std::string_view action, std::string_view label, const std::string& name,
                      std::string_view submit, std::string_view cls, const Params& params,
                      const KvList& list) const {
  // The two list items differ only in the wrapper class, the small one adding input-group-sm.
  return DropList("input-group mb-3", action, label, name, submit, cls, params, list);
}

El Menu::SmallDropListItem(std::string_view action, std::string_view label, const std::string& name,
                           std::string_view submit, std::string_view cls, const Params& params,
                           const KvList& list) const {
  return DropList("input-group input-group-sm mb-3", action, label, name, submit, cls, params,
                  list);
}

// Returns a window of at most five pages around current, clamped to 1..total. With total 10,
// current 5 gives 3..7, current 1 gives 1..5 and current 10 gives 6..10. Total 3 gives 1..3, and
// total 0 gives an empty list.
std::vector<int> pageSelector(int total, int current) {
  // Computed in 64 bits so that extreme page numbers from a request cannot overflow.
  int64_t start = std::min<int64_t>(int64_t{current} - 2, int64_t{total} - 4);
  if (start < 1) start = 1;
  int64_t end = std::max<int64_t>(int64_t{current} + 2, 5);
  if (end > total) end = total;
  std::vector<int> pages;
  for (int64_t p = start; p <= end; ++p) pages.push_back(static_cast<int>(p));
  return pages;
}

// Page 1 and the last page are added outside the window with an ellipsis between, and only the
// current page is filled. Total 20 with current 10 gives 1 .. 8 9 10 11 12 .. 20. A current page
// outside 1..total leaves every button outlined.
El Paginator(int total, int current, const MenuItemFunc& menuItemFunc) {
  static const std::string kOutline = "btn btn-outline-secondary btn-lg btn-block";
  static const std::string kFilled = "btn btn-secondary btn-lg btn-block";
  const std::vector<int> pages = pageSelector(total, current);
  auto inWindow = [&](int p) { return std::find(pages.begin(), pages.end(), p) != pages.end(); };

  Els children;
  if (!inWindow(1)) {
    children.push_back(menuItemFunc(1, kOutline));
    children.push_back(e::Raw("&nbsp;..&nbsp;"));
  }
  for (int p : pages) children.push_back(menuItemFunc(p, p == current ? kFilled : kOutline));
  // total >= 1 keeps an empty or negative total from adding a last-page button.
  if (total >= 1 && !inWindow(total)) {
    children.push_back(e::Raw("&nbsp;..&nbsp;"));
    children.push_back(menuItemFunc(total, kOutline));
  }
  return e::Div({{"class", "btn-group btn-lg btn-block px-0 d-flex justify-content-center"}},
                std::move(children));
}

}  // namespace plaztk::tk
