// The address-book pages of both consoles: the menu, the domain choice, the lists,
// creation, properties, deletion and the access pages.
#pragma once

#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::books {

using plaztk::elements::Params;
using plaztk::tk::Result;

extern const collections::Family kBooks;
// The pages calendars and address books share.
using Pages = collections::Pages<kBooks>;

Result AddBook(const ctx::Context& c, structs::Session& s, Params& p);
Result UpdateBookPage(const ctx::Context& c, structs::Session& s, Params& p);
Result UpdateBook(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::books
