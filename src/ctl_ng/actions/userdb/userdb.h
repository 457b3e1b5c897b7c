// The user-database source pages: the list of sources with their plugins and domains, the
// type choice, the edit form (name, global-address-list flag, domain, the plugin's settings
// and check), add, update and delete, and the hand-over to a source plugin's own console
// pages.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::userdb {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
Result SelectType(const ctx::Context& c, structs::Session& s, Params& p);
Result Edit(const ctx::Context& c, structs::Session& s, Params& p);
Result Add(const ctx::Context& c, structs::Session& s, Params& p);
// Renames the source and sets its flag; its domain stays.
Result Update(const ctx::Context& c, structs::Session& s, Params& p);
Result Delete(const ctx::Context& c, structs::Session& s, Params& p);
Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p);
// "userdb_ctl": the page of the source's plugin named by "sub_action".
Result Ctl(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::userdb
