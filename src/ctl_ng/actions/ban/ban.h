// The ban list: the client addresses banned after failed logins, in the order of banning,
// with the same filter, paging and removal buttons as the access-list pages.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::ban {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
// Lifts the bans, then shows the list at page 1 without a filter whatever was posted.
Result UnBan(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::ban
