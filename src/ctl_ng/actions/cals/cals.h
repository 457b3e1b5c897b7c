// The calendar pages of both consoles: the menu, the domain choice, the lists, creation,
// properties, deletion, the access pages and the global calendar settings.
#pragma once

#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/structs/session.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions::cals {

using plaztk::elements::Params;
using plaztk::tk::Result;

extern const collections::Family kCalendars;
// The pages calendars and address books share.
using Pages = collections::Pages<kCalendars>;

Result AddCalendarPage(const ctx::Context& c, structs::Session& s, Params& p);
Result AddCalendar(const ctx::Context& c, structs::Session& s, Params& p);
Result UpdateCalendarPage(const ctx::Context& c, structs::Session& s, Params& p);
Result UpdateCalendar(const ctx::Context& c, structs::Session& s, Params& p);
// Administrator only.
Result Settings(const ctx::Context& c, structs::Session& s, Params& p);
Result SettingsUpdate(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions::cals
