// The mail-storage pages: the list of mail domains with their storage plugins, the type
// choice, the edit form with the plugin's settings and check, add, update and delete, and
// the hand-over to a storage plugin's own console pages.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::mailstore {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
Result SelectType(const ctx::Context& c, structs::Session& s, Params& p);
Result Edit(const ctx::Context& c, structs::Session& s, Params& p);
Result Add(const ctx::Context& c, structs::Session& s, Params& p);
// The domain of an existing storage is fixed: only the plugin's settings change.
Result Update(const ctx::Context& c, structs::Session& s, Params& p);
Result Delete(const ctx::Context& c, structs::Session& s, Params& p);
Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p);
// "mailstor_ctl": the page of the domain's storage plugin named by "sub_action".
Result Ctl(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::mailstore
