// Collecting the configuration record of the control service: the general settings, the
// settings database, the mail storages, the user-database providers and the queue store,
// each with its plugin's own configuration (without any password or other secret).
#pragma once

#include <any>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"
#include "libs/structs/config.h"

namespace control::settings {

// Where the plugin parts come from: the registry lists and the facades' "get_config".
// An unset list answers "none".
struct Sources {
  std::function<commerr::Result<std::vector<osteltypes::MailStorage>>(const ctx::Context&)>
      GetStorageList;
  std::function<commerr::Result<std::any>(const ctx::Context&, const std::string& domain)>
      MailStorageConfig;
  std::function<commerr::Result<std::vector<osteltypes::UserDBProvider>>(const ctx::Context&)>
      GetUserProviders;
  std::function<commerr::Result<std::any>(const ctx::Context&, const std::string& plugin,
                                          const std::string& source_id)>
      UserDbConfig;
  // The open queue store's configuration; none when no queue store is open.
  std::function<commerr::Result<std::any>(const ctx::Context&)> QueueConfig;
};
Sources DefaultSources();

commerr::Result<structs::GeneralSettings> GetGeneralSettings(const ctx::Context& c);
commerr::Error GetSettingsDbSettings(const ctx::Context& c, structs::Config& record);
commerr::Error GetMailStorageSettings(const ctx::Context& c, structs::Config& record,
                                      const Sources& sources = DefaultSources());
commerr::Error GetUserDbSettings(const ctx::Context& c, structs::Config& record,
                                 const Sources& sources = DefaultSources());
commerr::Error GetQueueSettings(const ctx::Context& c, structs::Config& record,
                                const Sources& sources = DefaultSources());

// "unsupported plugin configuration type": a plugin answered "get_config" with a value the
// dump cannot show.
extern const commerr::Error ErrUnsupportedConfig;
// A plugin's configuration value as JSON, secrets removed: an empty value is null; JSON
// values and text maps are converted. Each plugin encodes its own record as JSON.
commerr::Result<nlohmann::ordered_json> ConfigJson(const std::any& config);

// Whether a member holds a secret: its name ends, in any letter case, in "pass",
// "password", "passwd", "secret" or "privatekey" ("Pass", "ConnectPassword", ...).
bool IsSecretMember(std::string_view name);
// Removes every secret member, at any depth.
void DropSecrets(nlohmann::ordered_json& j);

}  // namespace control::settings
