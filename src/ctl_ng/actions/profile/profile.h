// The mailbox user's landing page: how to set up mail, calendar and contact clients for
// the mailbox. Its first visit provisions the mailbox.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::profile {

using plaztk::elements::Params;
using plaztk::tk::Result;

// "main" of "/user_ctl". A setting that cannot be read is thrown on to the request's own
// failure handling; every other failure is the server error page.
Result Page(const ctx::Context& c, structs::Session& s, Params& p);

// The server error page of a mailbox user's page; err goes traced to the debug log.
Result UserFail(const ctx::Context& c, const commerr::Error& err);

}  // namespace ctl_ng::actions::profile
