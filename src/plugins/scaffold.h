// Plugin objects whose storage is not built yet. They have their final identity (name,
// description, version, type, sharing, console pages) so that the pool and start-up work,
// and answer every other operation with "not implemented yet".
#pragma once

#include <string>

#include "libs/osteltypes/plugin.h"

namespace plugins {

struct Identity {
  std::string name;
  std::string desc;
  std::string version;
  int ptype;
  bool shared;
  bool web_exists;
};

osteltypes::PluginPtr NewScaffold(const Identity& id);

}  // namespace plugins
