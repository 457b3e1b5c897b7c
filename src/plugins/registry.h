// The static registry (one object of every plugin, made once per process) and
// LoadPlugins, which files them into a new pool at the start of every pass.
#pragma once

#include <vector>

#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace plugins {

// The plugin objects in registry order; they live for the whole process.
const std::vector<osteltypes::PluginPtr>& Registry();

// Makes the pass's pool from the given objects, stores it in Plugins of the context
// values, checks that every essential type has a plugin and runs Init of each.
commerr::Error LoadPluginsFrom(const ctx::Context& c, const std::vector<osteltypes::PluginPtr>& objs);
commerr::Error LoadPlugins(const ctx::Context& c);

}  // namespace plugins
