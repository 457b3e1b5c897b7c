// What the control tool's parts share: the process value carried by the root context and
// printing a record as YAML.
#pragma once

#include <string>

#include "cfg/ini.h"
#include "cmd/ostelctl/common/yaml.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/structs/config.h"

namespace ostelctl::common {

// The key of Global in the root context.
inline constexpr const char* kGlobalKey = "global";

struct Global {
  cfg::IniStruct Ini;
};

ctx::Context WithGlobal(const ctx::Context& c, Global g);
// The Global of the context; none when it carries none.
const Global* GetGlobal(const ctx::Context& c);

// The record in the shape it is printed: the members in their order, "PluginName" and
// "MailDomain" left out when empty, absent lists as [] and absent records as null.
YamlNode ConfigNode(const structs::Config& c);
// The record as YAML text.
std::string ToYaml(const structs::Config& c);
// Writes the YAML of the record and one more line end to standard output.
commerr::Error Object2StdOut(const structs::Config& source);

}  // namespace ostelctl::common
