// LoadPlugins, which files plugin objects into a new pool at the start of every pass. Which
// objects there are is not known here: the server program names every plugin in one place
// (cmd/ostelsrv/plugin_registry.h) and hands them in.
#pragma once

#include <vector>

#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace plugins {

// Makes the pass's pool from the given objects, stores it in Plugins of the context
// values, checks that every essential type has a plugin and runs Init of each.
commerr::Error LoadPlugins(const ctx::Context& c, const std::vector<osteltypes::PluginPtr>& objs);

}  // namespace plugins
