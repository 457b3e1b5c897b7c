// The console page table of the JSON user database: page action -> page function. Each
// page works on the source's database, loaded for update by the plugin's Web, and on the
// posted parameters.
#pragma once

#include <functional>
#include <string_view>
#include <unordered_map>

#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace plugins::modules::userdb::jsonfile::web {

using actionFunc = std::function<plaztk::tk::Result(const ctx::Context&, udb::LoadedJson&,
                                                    osteltypes::FormValues&)>;

const std::unordered_map<std::string_view, actionFunc>& Actions();

}  // namespace plugins::modules::userdb::jsonfile::web
