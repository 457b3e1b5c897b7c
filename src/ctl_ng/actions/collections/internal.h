// What the list pages and the access pages of collections share inside this module.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ctl_ng/actions/collections/family.h"

namespace ctl_ng::actions::collections {

// A list item of the side column's controls.
El ControlItem(El control, Params attrs);
// The page number of a list: an empty one is page 1, written back so that every form built
// from p carries it.
commerr::Result<int64_t> ListPage(Params& p);
El CountLine(const std::string& search, int64_t total, std::string_view found,
             std::string_view all);
// The page buttons, posting action with args and their number, unless everything fits on
// page 1.
El Pager(const Console& con, std::string_view action, int64_t total, int64_t page,
         const Params& args);
// The filter form and, while a filter is set, its reset; both lead to page 1.
void FilterControls(const Console& con, const structs::Session& s, Els& controls, const Params& p,
                    std::string_view action);
El HeadRow(std::initializer_list<std::string_view> titles);

}  // namespace ctl_ng::actions::collections
