// What the plugin pages of the console share: the type choice, the check's messages, the
// edit form's skeleton, the plugin rows of list pages and the control-panel hand-over.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/menu.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::pattern {

using plaztk::elements::El;
using plaztk::elements::Els;
using plaztk::elements::Params;
using NamesDesc = std::vector<std::pair<std::string, std::string>>;
// Hidden fields in the order they are written.
using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kCtlURI = "/ctl";

// The type choice of a family: one option per plugin, the first preselected; the select
// posts editAction with the hidden fields. A failed plugin list is the server error page.
struct TypeChoice {
  std::string_view title;
  std::string_view label;
  std::string_view editAction;
  std::string_view selectField;
  Params hidden;
};
plaztk::tk::Result SelectType(const ctx::Context& c, const commerr::Result<NamesDesc>& plugins,
                              const TypeChoice& family);

// The outcome of a check written into the parameters the form is drawn from: "ok_msg" on
// success; otherwise the error goes to the debug log and "err_msg" gets the error's own text
// without its trace lines (with every typed password blanked out of it).
void NoteCheck(const ctx::Context& c, const commerr::Error& err, Params& p);

// The edit form: the message box, the form with the hidden fields and the rows (type row,
// fixedRows, descriptor rows, check block, submit row) and the style element.
struct EditForm {
  Fields hidden;
  std::string_view typeLabel;
  std::string desc;
  Els fixedRows;
  Els descriptorRows;
  Els checkBlock;
  El submit;
};
El DrawEditForm(const Params& p, const EditForm& f);

// The edit form of a single-instance plugin (settings database, queue store): the descriptor
// rows with the posted values over the plugin's, the check block when the plugin gives one,
// the confirmed save, the back action; framed.
plaztk::tk::Result SingleEditPage(const Params& p, EditForm f, plaztk::tk::Result r,
                                  const osteltypes::SettingsDescriptor& rows,
                                  commerr::Result<Els> checkBlock, std::string_view back);

// The value of key, empty when absent.
std::string Value(const Params& p, std::string_view key);

// A centred table of rows.
El CenteredTable(Els rows);
// The menu forms of the administrator console.
plaztk::tk::Menu CtlMenu();
// A table cell of class cls.
El Cell(std::string_view cls, El content);
// A table head of one row of column headers.
El HeadRow(std::initializer_list<std::string_view> titles);
// A form that posts action to the console with the given body.
El ActionForm(std::string_view action, Els body);
// One plugin row: the edit button (its caption built from elements) and, when the plugin
// has pages of its own, the control-panel button.
El PluginRow(std::string_view editAction, Els caption, const Params& editParams, bool web,
             std::string_view ctlAction, const Params& ctlParams);
// The caption "Изменить параметры  <sub>(desc)</sub>", desc escaped.
Els EditCaption(std::string_view desc);
// An item of the page's controls.
El Control(std::string_view action, std::string_view name);

// A plugin console page's answer: a page result is framed, any other value or an error is
// the server error page (invalidText names the family's fault in the debug log).
plaztk::tk::Result CtlResult(const ctx::Context& c, const commerr::Result<std::any>& r,
                             std::string_view invalidText);

// The page for a failure: the traced error to the debug log, the server error page framed.
plaztk::tk::Result Fail(const ctx::Context& c, const commerr::Error& err);
// A page result framed with the console path.
plaztk::tk::Result Framed(plaztk::tk::Result r, El content);

}  // namespace ctl_ng::actions::pattern
