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
// "update_settings": stores the posted form, then answers the page read anew; a refused
// form comes back as posted with the reason, and nothing of it is stored.
Result Update(const ctx::Context& c, structs::Session& s, Params& p);

// A form that breaks a rule of its fields (a blank server name, a port outside 1-65535):
// nothing of it is stored. The wrapping text names the field, for the page.
extern const commerr::Error ErrSettingsRefused;

// The form's rows with the stored values; a failed read is the error.
commerr::Result<plaztk::elements::Els> getParams(const ctx::Context& c);
// Refuses a form that breaks a field's rule (ErrSettingsRefused) before any write; then
// stores every posted value in the fixed write order, stopping at the first failure (the
// keys before it keep their new values); then rewrites cfg.gob and asks for a restart.
commerr::Error setParams(const ctx::Context& c, const Params& p);

}  // namespace ctl_ng::actions::settings
