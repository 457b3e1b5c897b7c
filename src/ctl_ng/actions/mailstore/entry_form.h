// The pieces the storage and source pages draw alike: list captions, the empty-list box,
// the form rows, the check block and the delete control.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::mailstore {

using plaztk::elements::El;
using plaztk::elements::Els;

// Whether the key a form was checked under is a temporary one ("temp_..."): the form
// then shows what was posted.
bool IsCheckedForm(std::string_view key);

// "<b>name</b> <sub>(desc)</sub>", both escaped.
Els EntryCaption(std::string_view name, std::string_view desc);
// A list page: the entries' rows in a centred table, or the grey box with emptyText; the
// add control either way.
plaztk::tk::Result ListOf(std::string title, Els rows, std::string_view emptyText,
                          std::string_view addAction, std::string_view addLabel);
// label | a text input of class "form-control".
El TextRow(std::string_view label, const std::string& name, std::string_view value);
// A label and a control.
El Row(std::string_view label, El control);
// The descriptor's rows: after a check with the posted values (passwords always empty),
// otherwise with the descriptor's own.
Els DescriptorRows(const osteltypes::SettingsDescriptor& rows, const plaztk::elements::Params& p,
                   bool checked);
// The plugin's check block, or nothing when the plugin gives none.
Els CheckBlock(const commerr::Result<osteltypes::ElementList>& block);
// "Добавить" or "Обновить".
El SubmitFor(bool adding);
// The confirmed "Удалить" among the page's controls.
El DeleteControl(std::string_view warn, std::string_view action,
                 const plaztk::elements::Params& params);

}  // namespace ctl_ng::actions::mailstore
