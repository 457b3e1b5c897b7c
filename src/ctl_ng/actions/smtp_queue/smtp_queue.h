// The queue store pages: the main page, the type choice, the edit form, its check and
// save, and the queue plugin's control panel.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::smtp_queue {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result Page(const ctx::Context& c, structs::Session& s, Params& p);
Result SelectType(const ctx::Context& c, structs::Session& s, Params& p);
Result Edit(const ctx::Context& c, structs::Session& s, Params& p);
Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p);
// Stores the plugin's settings and the choice, and asks for a new pass.
Result Save(const ctx::Context& c, structs::Session& s, Params& p);
Result Ctl(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::smtp_queue
