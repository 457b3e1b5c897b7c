// User-database providers as the console manages them: a provider is a registry record
// and the settings its plugin keeps under the provider's source id. The record is
// verified before a removal deletes anything.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/instances/instances.h"

namespace plugins::actions::userdb {

// "no userdb with this index"
extern const commerr::Error ErrNoUserDBWithIndex;
// "no such source id"
extern const commerr::Error ErrNoSuchSourceID;

// The sources as a family of plugin instances: one per source id.
extern const instances::Family kSources;

std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const ctx::Context& c);
commerr::Result<std::string> GetPoviderDesc(const ctx::Context& c, const std::string& plugin_name);
// false, with a debug line, when the plugin cannot be found.
bool ProviderWebExists(const ctx::Context& c, const std::string& plugin_name);
// Whether any provider has exactly this display name, whatever its domain.
commerr::Result<bool> ProviderNameExists(const ctx::Context& c, const std::string& name);
// ErrNoUserDBWithIndex, untraced, outside the list.
commerr::Result<osteltypes::UserDBProvider> GetProviderByIdx(const ctx::Context& c, int64_t index);
// errobjs::ErrPluginsUserDBProviderNameExists (untraced) for a display name in use;
// ostelfuncs::ErrUnsafeKeyPart for a domain that cannot be a settings key. Plugin settings
// are stored first, then the plugin's "create_source" action runs when it has one (the JSON
// database makes its file), the registry record last.
commerr::Error CreateProvider(const ctx::Context& c, const std::string& name,
                              const std::string& domain, bool use_in_gal,
                              const std::string& plugin_name, const osteltypes::FormValues& form);
// The plugin's "prepare_settings" first, when it has one: a refusal
// (osteltypes::ErrSettingsRefused) stores nothing. Then the form is stored (a password posted
// empty keeps the stored one), then the provider is renamed and its flag set unless some
// provider has this name and flag already. The domain is not used: a provider keeps the
// domain it was created for. The answer is the plugin's note for the administrator, empty
// for none.
commerr::Result<std::string> SaveProviderSettings(const ctx::Context& c, const std::string& name,
                                                  const std::string& domain, bool use_in_gal,
                                                  const std::string& plugin_name,
                                                  const std::string& source_id,
                                                  osteltypes::FormValues form);
commerr::Result<osteltypes::SettingsDescriptor> LoadProviderSettings(const ctx::Context& c,
                                                                     const std::string& plugin_name,
                                                                     const std::string& source_id);
commerr::Result<osteltypes::SettingsDescriptor> GetEmptyProviderSettings(
    const ctx::Context& c, const std::string& plugin_name);
// Tests a form under a fresh "temp_" source id whose settings are deleted again whatever
// the outcome; the caller's form ends with that id under "source_id". An empty password
// takes the stored one of the posted source only when host/URIs, port and user are posted
// as stored.
commerr::Error CheckSettings(const ctx::Context& c, const std::string& plugin_name,
                             osteltypes::FormValues& form);
commerr::Result<osteltypes::ElementList> GetCheckSettingsBlock(const ctx::Context& c,
                                                               const std::string& plugin_name,
                                                               const std::string& source_id);
commerr::Error DeleteSettings(const ctx::Context& c, const std::string& plugin_name,
                              const std::string& source_id);
// Verifies the record first (a read failure is an error; an unlisted id is
// osteltypes::ErrUserDBNoSuchProvider; another plugin is ErrNoSuchSourceID), then deletes
// the plugin's settings, then the record.
commerr::Error RemoveProvider(const ctx::Context& c, const std::string& plugin_name,
                              const std::string& source_id);

}  // namespace plugins::actions::userdb
