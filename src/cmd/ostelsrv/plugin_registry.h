// The composition root of the plugins: the one place that names every concrete plugin.
// Nothing but the server program links it; everything else reaches plugins through the
// pool of a pass (plugins::LoadPlugins) and the facades of plugins/actions.
#pragma once

#include <vector>

#include "libs/osteltypes/plugin.h"

namespace ostelsrv {

// One object of every plugin, made once per process and living as long as it, in the
// order the pool files them.
const std::vector<osteltypes::PluginPtr>& PluginRegistry();

}  // namespace ostelsrv
