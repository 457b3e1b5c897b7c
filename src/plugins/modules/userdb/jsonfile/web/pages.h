// The console page table of the JSON user database: page action -> page function. Each
// page works on the source's database, loaded for update by the plugin's Web, and on the
// posted parameters.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::web {

// A page answers with its page, a refusal included (the message is on the page). An error
// is for what no page can answer: an id that names nothing (the object was deleted from
// another window) or a save that failed; the console shows its server error page.
using ActionFunc = std::function<commerr::Result<plaztk::tk::Result>(
    const ctx::Context&, udb::LoadedJson&, osteltypes::FormValues&)>;

const std::unordered_map<std::string_view, ActionFunc>& Actions();

// "no user with this id", "no group with this id", "no redirect with this id".
extern const commerr::Error ErrNoSuchUid;
extern const commerr::Error ErrNoSuchGid;
extern const commerr::Error ErrNoSuchRid;

}  // namespace plugins::modules::userdb::jsonfile::web
