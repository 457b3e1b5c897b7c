// The road to miscellaneous plugins (type 99): tools that are neither storages, user
// databases, queues nor settings databases. The build registers none, so the list is
// empty; the facades keep the place for such plugins on the console's tools page.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace plugins::actions::misc {

using Misc = std::shared_ptr<osteltypes::MiscPlugin>;

// The misc plugin of that name in the pass's pool.
commerr::Result<Misc> getPlugin(const ctx::Context& c, const std::string& name);
// The plugin's console page; its value and error as the plugin gives them.
commerr::Result<std::any> Web(const ctx::Context& c, const std::string& name,
                              const std::string& action, const osteltypes::FormValues& params);
// Every misc plugin, in the pool's order.
commerr::Result<std::vector<Misc>> GetMiscList(const ctx::Context& c);

}  // namespace plugins::actions::misc
