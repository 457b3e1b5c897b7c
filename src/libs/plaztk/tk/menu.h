// Menu forms: every button, menu entry and small input of the console is a tiny POST form
// carrying a hidden "action" and one hidden input per parameter. Also the page-number bar.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/plaztk/tk/widgets.h"

namespace plaztk::tk {

class Menu {
 public:
  explicit Menu(std::string uri) : uri_(std::move(uri)) {}
  const std::string& uri() const { return uri_; }

  // Submit input captioned name.
  El Item(std::string_view action, std::string_view name, std::string_view cls,
          const Params& params = {}) const;
  // Submit button whose caption is the given elements (e.g. bold and subscript parts built
  // from compact tags holding escaped texts); a plain text caption is escaped.
  El Button(std::string_view action, Els caption, std::string_view cls,
            const Params& params = {}) const;
  El Button(std::string_view action, std::string_view name, std::string_view cls,
            const Params& params = {}) const;
  // As Item; the browser asks warn (apostrophes and double quotes left out) before posting.
  El ConfirmedMenuItem(std::string_view action, std::string_view name, std::string_view cls,
                       std::string_view warn, const Params& params = {}) const;
  El SmallInputItem(std::string_view action, std::string_view label, std::string_view name,
                    std::string_view submit, std::string_view cls, const Params& params = {}) const;
  El SmallInputValueItem(std::string_view action, std::string_view label, std::string_view name,
                         std::string_view submit, std::string_view value, std::string_view cls,
                         const Params& params = {}) const;
  // A row with a non-empty flag is selected. Throws commerr::Panic for a short row.
  El DropListItem(std::string_view action, std::string_view label, const std::string& name,
                  std::string_view submit, std::string_view cls, const Params& params,
                  const KvList& list) const;
  El SmallDropListItem(std::string_view action, std::string_view label, const std::string& name,
                       std::string_view submit, std::string_view cls, const Params& params,
                       const KvList& list) const;

 private:
  El FormOf(std::string_view action, const Params& params, Params formAttrs, El control) const;
  El DropList(std::string_view groupClass, std::string_view action, std::string_view label,
              const std::string& name, std::string_view submit, std::string_view cls,
              const Params& params, const KvList& list) const;

  std::string uri_;
};

inline Menu NewMenu(std::string uri) { return Menu(std::move(uri)); }

// Builds the button of one page; class is the button's Bootstrap class.
using MenuItemFunc = std::function<El(int page, const std::string& cls)>;

// The window of page numbers around current (pages counted from 1).
std::vector<int> pageSelector(int total, int current);
// The page-number bar: first page and a gap, the window, a gap and the last page.
El Paginator(int total, int current, const MenuItemFunc& menuItemFunc);

}  // namespace plaztk::tk
