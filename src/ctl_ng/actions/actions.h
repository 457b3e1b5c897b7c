// The console's two action tables: every page of "/ctl" (List) and of "/user_ctl"
// (UserList) is reached by its action name, and the dispatchers that look an action up.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ctl_ng/structs/session.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/plaztk/tk/result.h"

namespace ctl_ng::actions {

using plaztk::elements::Params;

// A console page: never fails (a failing page returns an error page) and may change the
// parameters and the session record.
using ActFunc = plaztk::tk::Result (*)(const ctx::Context& c, structs::Session& s, Params& p);
using Table = std::map<std::string, ActFunc, std::less<>>;

// Built once, read-only afterwards.
const Table& List();
const Table& UserList();

extern const commerr::Error ErrNoSuchAction;  // "no such action"

// Administrator pages: Domain is the posted "mail_domain" (empty when absent).
commerr::Result<plaztk::tk::Result> Do(const ctx::Context& c, structs::Session& s,
                                       std::string_view action, Params& p);
// Mailbox-user pages: Domain stays the user's own.
commerr::Result<plaztk::tk::Result> UserDo(const ctx::Context& c, structs::Session& s,
                                           std::string_view action, Params& p);
// The same through other tables (tests).
commerr::Result<plaztk::tk::Result> Do(const Table& list, const ctx::Context& c,
                                       structs::Session& s, std::string_view action, Params& p);
commerr::Result<plaztk::tk::Result> UserDo(const Table& list, const ctx::Context& c,
                                           structs::Session& s, std::string_view action, Params& p);

// The page of an action whose page is not part of this build: the console's error page.
plaztk::tk::Result Unavailable(const ctx::Context& c, structs::Session& s, Params& p);

}  // namespace ctl_ng::actions
