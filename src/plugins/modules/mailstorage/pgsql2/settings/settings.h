// The per-domain settings of the PostgreSQL mail storage, kept in the settings database under
// the plugin root ("<root>|<domain>|<key>", the domains listed in "<root>|mailDomains"), and
// their console form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/settings_descriptor.h"

namespace osteltypes {
class SettingsDbPlugin;
}

namespace plugins::modules::mailstorage::pgsql2::settings {

// The settings database of the context's process values.
commerr::Result<osteltypes::SettingsDbPlugin*> Db(const ctx::Context& c);

// The settings of one mail domain.
struct StorageParams {
  std::string Host;
  int64_t Port = 0;
  std::string MboxesDb;
  std::string User;
  std::string Pass;
  int64_t MaxConn = 0;
  // "Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery", "SharedRoot" to folder names.
  std::map<std::string, std::string> IMAPDefaultFolders;
  bool RecoveryEnabled = false;
  std::optional<osteltypes::SmartHost> SmartHost;
  int64_t DefaultUserQuota = 0;
  int64_t TrashAdditionalQuota = 0;
  int64_t QuotaNotifyThreshold = 0;
};

inline constexpr const char* kDefaultRecovery = "__RECOVERY__";
inline constexpr const char* kDefaultSharedRoot = "Общие папки";

// The defaults of a new domain's form, without a smart host.
StorageParams EmptyParams();

// "<root>|<domain>|<key>"
std::string Key(const std::string& root, const std::string& domain, const std::string& key);

// Fails with "unknown domain" for a domain not listed (compared as given).
commerr::Result<StorageParams> GetParams(const ctx::Context& c, const std::string& sdbPluginRoot,
                                         const std::string& mailDomain);
// Stores a posted form (form key to value; a missing key counts as ""). Not atomic: keys
// written before a failing step stay written. An empty "Pass" keeps the stored password.
commerr::Error Set(const ctx::Context& c, const std::string& sdbPluginRoot,
                   const std::string& mailDomain, const std::map<std::string, std::string>& options);
// Fails with "no such mail domain" for a domain not listed.
commerr::Error Del(const ctx::Context& c, const std::string& sdbPluginRoot,
                   const std::string& mailDomain);
// The 18-row form; the database password and the smart host's login never enter it.
osteltypes::SettingsDescriptor FromParams(const StorageParams& p);
// The domain's smart host, or none when its host is empty.
commerr::Result<std::optional<osteltypes::SmartHost>> BuildSmartHost(
    const ctx::Context& c, const std::string& sdbPluginRoot, const std::string& mailDomain);

}  // namespace plugins::modules::mailstorage::pgsql2::settings
