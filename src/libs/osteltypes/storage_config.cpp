/*
 * Builds the storage-independent parts of a configuration dump. The smart host password is always
 * written empty.
 */
#include "libs/osteltypes/storage_config.h"

namespace osteltypes {

nlohmann::ordered_json FoldersConfig(const std::map<std::string, std::string>& folders) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // std::map iterates roles in sorted order, and ordered_json keeps that order.
  for (const auto& [role, name] : folders) j[role] = name;
  return j;
}

nlohmann::ordered_json SmartHostConfig(const std::optional<SmartHost>& smart_host) {
  if (!smart_host) return nullptr;
  return {{"Host", smart_host->Host},
          {"Port", smart_host->Port},
          {"User", smart_host->User},
          {"Pass", ""}};
}

}  // namespace osteltypes
