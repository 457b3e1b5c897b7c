// The DKIM key pages: the local domains that have a signing key with the DNS record to
// publish, the form that makes a key (or a new one), saving and deleting.
#pragma once

#include <string_view>

#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::dkim {

using plaztk::elements::Params;
using plaztk::tk::Result;

Result ListPage(const ctx::Context& c, structs::Session& s, Params& p);
Result GenPage(const ctx::Context& c, structs::Session& s, Params& p);
// Refuses, with the server error page, a domain that is not local, a selector that is not
// dot-separated labels of letters, digits and "-", and a key size outside what the key
// store makes.
Result Save(const ctx::Context& c, structs::Session& s, Params& p);
Result Delete(const ctx::Context& c, structs::Session& s, Params& p);

bool ValidSelector(std::string_view selector);

}  // namespace ctl_ng::actions::dkim
