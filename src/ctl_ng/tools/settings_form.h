// Turns a settings descriptor into the rows of an HTML table of captions and controls;
// the page around it supplies the table, the form, the hidden fields and the buttons.
#pragma once

#include "libs/commerr/error.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::tools {

// A descriptor row that breaks its kind's shape: thrown inside a commerr::Panic, which the
// console's failure wrapper answers with status 500.
inline const commerr::Error ErrMalformedSettingsRow = commerr::New("malformed settings row");

// One "tr" per row of a known kind, in descriptor order; rows of other kinds are skipped.
// A key present in args replaces the row's value (never for passwords, which are always
// drawn empty).
plaztk::elements::Els ConstructParamsWithArgs(const osteltypes::SettingsDescriptor& p,
                                              const plaztk::elements::Params& args);
plaztk::elements::Els ConstructParams(const osteltypes::SettingsDescriptor& p);

}  // namespace ctl_ng::tools
