// The one road to the settings-database plugins: open the database chosen in the node
// configuration file for a pass, list the plugins and their forms for the console, check
// a form and store a new choice. Nothing here holds state or caches anything.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/plaztk/elements/elements.h"

namespace plugins::actions::settingsdb {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using SettingsDb = std::shared_ptr<osteltypes::SettingsDbPlugin>;

// The settings-database plugin (type 4) of that name in the pass's pool.
Result<SettingsDb> getPlugin(const Context& c, const std::string& name);

// The database chosen in the node configuration file, opened with its parameters; null
// (and no error) when none has been chosen yet.
Result<SettingsDb> GetSettingsDb(const Context& c);

// [name, description] of every settings-database plugin, sorted by name.
Result<std::vector<std::pair<std::string, std::string>>> GetSettingsDbPluginNamesDesc(
    const Context& c);
Result<std::string> GetSettingsDbDesc(const Context& c, const std::string& name);
Result<osteltypes::SettingsDescriptor> GetEmptySettingsDbSettings(const Context& c,
                                                                  const std::string& name);
// The form rows of the open database's parameters. Password rows come back empty: a
// stored password never enters a form.
Result<osteltypes::SettingsDescriptor> LoadSettingsDbSettings(const Context& c,
                                                              const std::string& name);

// Stores the plugin and its form as the node's settings database (used from the next pass
// on). A password field posted empty keeps the stored password of the same plugin.
Error SaveSettingsDb(const Context& c, const std::string& name, osteltypes::FormValues form);
// Runs the plugin's "check" on the form (passwords filled as for saving); stores nothing.
Error CheckSettings(const Context& c, const std::string& name, osteltypes::FormValues form);
// The console elements with the plugin's check button.
Result<plaztk::elements::Els> GetCheckSettingsBlock(const Context& c, const std::string& name);
// The open database's "get_config" record; an empty value when the pass has none.
Result<std::any> GetConfig(const Context& c);

}  // namespace plugins::actions::settingsdb
