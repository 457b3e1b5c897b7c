/*
 * Builds the page pieces the storage and source pages share: captions, a finished list page, form
 * rows, the check block and the delete control. ListOf returns a framed page. The other helpers
 * return elements the callers put into their edit forms.
 */
#include "ctl_ng/actions/mailstore/entry_form.h"

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/settings_form.h"
#include "libs/plaztk/tk/menu.h"

namespace ctl_ng::actions::mailstore {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

// "temp_1" counts; "temp" does not.
bool IsCheckedForm(std::string_view key) { return key.size() > 4 && key.starts_with("temp_"); }

Els EntryCaption(std::string_view name, std::string_view desc) {
  return {e::CompactTag("b", {}, {e::Text(name)}), e::Text(" "),
          e::CompactTag("sub", {}, {e::Text("(" + std::string(desc) + ")")})};
}

tk::Result ListOf(std::string title, Els rows, std::string_view emptyText,
                  std::string_view addAction, std::string_view addLabel) {
  tk::Result r;
  r.Title = std::move(title);
  r.Controls.push_back(pattern::Control(addAction, addLabel));
  // An empty list shows the grey alert box; the add control is pushed in either case.
  El block = rows.empty() ? e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}},
                                       e::Text(emptyText))
                          : pattern::CenteredTable(std::move(rows));
  return pattern::Framed(std::move(r), std::move(block));
}

El Row(std::string_view label, El control) { return e::Tr(e::Td(e::Text(label)), e::Td(control)); }

El TextRow(std::string_view label, const std::string& name, std::string_view value) {
  return Row(label, e::Input({{"type", "text"},
                              {"class", "form-control"},
                              {"name", name},
                              {"value", std::string(value)}}));
}

Els DescriptorRows(const osteltypes::SettingsDescriptor& rows, const plaztk::elements::Params& p,
                   bool checked) {
  // Unchecked forms get empty params, so the descriptor's own defaults show.
  return tools::ConstructParamsWithArgs(rows, checked ? p : plaztk::elements::Params{});
}

Els CheckBlock(const commerr::Result<osteltypes::ElementList>& block) {
  // A failed check yields no rows, and the error is not shown.
  if (!block) return {};
  return Els(block->begin(), block->end());
}

El SubmitFor(bool adding) {
  return tk::Submit(adding ? "Добавить" : "Обновить", "btn btn-outline-success btn-block");
}

El DeleteControl(std::string_view warn, std::string_view action,
                 const plaztk::elements::Params& params) {
  // The "Удалить" item uses the console's control URI and asks for confirmation with warn before
  // posting params to action.
  return e::Li({{"class", "mb-1"}},
               tk::NewMenu(std::string(pattern::kCtlURI))
                   .ConfirmedMenuItem(action, "Удалить", "btn btn-outline-danger btn-sm btn-block",
                                      warn, params));
}

}  // namespace ctl_ng::actions::mailstore
