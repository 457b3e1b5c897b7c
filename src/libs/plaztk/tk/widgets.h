// Bootstrap 4 form controls: labelled input groups, drop-down lists, a text area, a
// checkbox that always posts a value, confirmed submit buttons, the small inputs and the
// settings forms' check button.
// Labels, values and texts are plain text; they are escaped when written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/plaztk/elements/elements.h"

namespace plaztk::tk {

using elements::El;
using elements::Els;
using elements::Literal;
using elements::Params;

// Option rows [label, value, flag]; only the first three items of a row are read.
using KvList = std::vector<std::vector<std::string>>;

// A row with fewer than three items: a fault of the caller, thrown as commerr::Panic.
inline const commerr::Error ErrShortOptionRow =
    commerr::New("option row has fewer than three items");

// The script every confirmed control runs: it asks the text of the control's own
// "data-confirm" attribute, so the question never becomes part of a script.
inline constexpr std::string_view kConfirmScript =
    "return confirm(this.getAttribute('data-confirm'));";

El BsSelect(const std::string& name, const KvList& list);
// As BsSelect with a fixed "onchange" script of the program (never data).
El BsSelectOnChange(const std::string& name, const KvList& list, Literal onChange);

// Input group of a labelled control; the entries of p replace the input's attributes.
// A password input never carries a value, whatever value or p say.
El BsBaseInput(const std::string& name, std::string_view label, std::string_view value,
               const std::string& iType, const Params& p = {});
El BsInput(const std::string& name, std::string_view label, std::string_view value);
// Always drawn empty: a stored or posted password never enters a page.
El BsPassword(const std::string& name, std::string_view label);
El BsNumberMin(const std::string& name, std::string_view label, int64_t value, int64_t min);
El BsFile(const std::string& name, std::string_view label);
// rows 0 means 5, cols 0 means 40.
El BsTextarea(const std::string& name, std::string_view label, std::string_view value, int rows,
              int cols);

// Submit input whose click asks warn before the form is sent.
El ConfirmedSubmit(std::string_view title, std::string_view cls, std::string_view warn);
// Hidden input name = "on"/"off" kept in step with an unnamed visible checkbox.
El Checkbox(const std::string& name, std::string_view cls, bool checked);
El Hidden(std::string_view name, std::string_view value);
El Submit(std::string_view title, std::string_view cls);
El NamedSubmit(std::string_view name, std::string_view title, std::string_view cls);

// "action name": an action given to PostAsButton that is not a name of lower-case letters
// and underscores; a fault of the caller, thrown as commerr::Panic.
inline const commerr::Error ErrBadActionName =
    commerr::New("console action is not a name of lower-case letters and underscores");

// A button that sends the page's form (id "form") as the console action `action` instead of
// the form's own, as the plugins' settings forms offer "check these settings". The action
// is a name of the program and the only text that enters the script.
El PostAsButton(std::string_view action, std::string_view title);
// The row such forms end with: an empty cell, then a PostAsButton filling the other.
El CheckRow(std::string_view action, std::string_view title);

namespace detail {
// The three items of an option row; throws commerr::Panic for a short row.
const std::vector<std::string>& CheckedRow(const std::vector<std::string>& row);
// The input-group shape shared by the labelled controls.
El InputGroup(const std::string& name, std::string_view label, El control);
}  // namespace detail

}  // namespace plaztk::tk
