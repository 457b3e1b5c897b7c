// The mailbox user's choice whether the folder that keeps deleted messages for recovery
// is shown in the mailbox.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::recovery {

using plaztk::elements::Params;
using plaztk::tk::Result;

// "recovery_settings": the box in the state the storage keeps, under the "ok_msg" alert.
Result Settings(const ctx::Context& c, structs::Session& s, Params& p);
// "recovery_settings_update": stores the posted "show_recovery" ("on" shows the folder).
Result SettingsUpdate(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::recovery
