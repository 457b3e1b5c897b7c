// The tools page: the miscellaneous plugins and their control panels.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::misc {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
// Such plugins have no settings in the console: the list again.
Result Edit(const ctx::Context& c, structs::Session& s, Params& p);
Result Ctl(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::misc
