// The main settings page: every general server setting in one confirmed form, and its
// update, which stores the form, rewrites the node configuration and restarts the server.
#pragma once

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::settings {

using plaztk::elements::Params;
using plaztk::tk::Result;

// "settings": the form with the stored values.
Result Page(const ctx::Context& c, structs::Session& s, Params& p);
// "update_settings": stores the posted form, then answers the page read anew.
Result Update(const ctx::Context& c, structs::Session& s, Params& p);

// The form's rows with the stored values; a failed read is the error.
commerr::Result<plaztk::elements::Els> getParams(const ctx::Context& c);
// Stores every posted value in the fixed write order, stopping at the first failure (the
// keys before it keep their new values); then rewrites cfg.gob and asks for a restart.
commerr::Error setParams(const ctx::Context& c, const Params& p);

}  // namespace ctl_ng::actions::settings
