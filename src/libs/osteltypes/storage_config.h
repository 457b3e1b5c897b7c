// The parts a mail storage's configuration record ("get_config") has in common with the
// other storages, in the form the configuration dump shows: its special-use folder names
// and its smart host. The smart host's password is never part of it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "libs/osteltypes/records.h"

namespace osteltypes {

// {"<role>": "<folder name>", ...} in role order; an empty object when there are none.
nlohmann::ordered_json FoldersConfig(const std::map<std::string, std::string>& folders);
// {"Host", "Port", "User", "Pass": ""}; null without a smart host.
nlohmann::ordered_json SmartHostConfig(const std::optional<SmartHost>& smart_host);

}  // namespace osteltypes
