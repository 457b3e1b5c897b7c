// The settings of the JSON user database's sources: their keys under the plugin's
// settings root and reading one source's two values.
#pragma once

#include <memory>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"

namespace plugins::modules::userdb::jsonfile::tools {

inline constexpr const char* kPluginName = "jsonFileUserDB";

// "no settings for this source id": GetSettings of a source the plugin does not serve.
extern const commerr::Error ErrNoSettingsForSource;
// "invalid source id": an id that cannot be part of a settings key or a file name.
extern const commerr::Error ErrInvalidSourceID;
// "no settings database": a context without an open settings database.
extern const commerr::Error ErrNoSettingsDb;

// "plugins|1|jsonFileUserDB".
std::string PluginRoot();
// The list of served source ids.
std::string SourceIDsKey(const std::string& root);
// One setting ("Dir", "MasterUsersGroup") of one source.
std::string SourceKey(const std::string& root, const std::string& source_id, const char* name);

// The open settings database of the context.
commerr::Result<std::shared_ptr<osteltypes::SettingsDbPlugin>> SettingsDb(const ctx::Context& c);

// Whether the id is safe as part of a key and a file name and listed as served.
// ErrInvalidSourceID for an unsafe id; false when it is not listed.
commerr::Result<bool> IsServed(const ctx::Context& c, osteltypes::SettingsDbPlugin& db,
                               const std::string& root, const std::string& source_id);

// The source's Dir and MasterUsersGroup; missing keys read as empty texts. The caller has
// checked that the source is served.
commerr::Result<structs::JsonFileParams> ReadParams(const ctx::Context& c,
                                                    osteltypes::SettingsDbPlugin& db,
                                                    const std::string& root,
                                                    const std::string& source_id);

// ReadParams of a served source; ErrNoSettingsForSource otherwise.
commerr::Result<structs::JsonFileParams> GetSettings(const ctx::Context& c, const std::string& root,
                                                     const std::string& source_id);

}  // namespace plugins::modules::userdb::jsonfile::tools
