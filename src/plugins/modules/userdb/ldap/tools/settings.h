// The stored settings of LDAP user-database sources: the list of source ids and one key
// per field under the plugin's settings root, the loader every directory operation reads
// them through, and the settings form the console shows and posts back.
#pragma once

#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "plugins/modules/userdb/ldap/structs/ldap_connection_params.h"

namespace plugins::modules::userdb::ldap::tools {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using structs::LdapConnectionParams;

inline constexpr const char* kPluginName = "ldapUserDB";
// "plugins|1|ldapUserDB": the root of every settings key of the plugin.
const std::string& SdbPluginRoot();

// Reads the source's 40 keys. ErrNoSuchID when the id is not listed (also when the settings
// database cannot be read); otherwise the first failing read. CacheTTL is at least 10.
Result<LdapConnectionParams> GetSettings(const Context& c, const std::string& sdb_plugin_root,
                                         const std::string& source_id);

// The settings form built from a record; the password row is always empty.
osteltypes::SettingsDescriptor SettingsForm(const LdapConnectionParams& p);

// Stores a posted form; ostelfuncs::ErrUnsafeKeyPart for an id that cannot be one part of a
// settings key. The id is listed first; a CacheTTL that is no whole number ends the
// save before any key is written; keys are then written one at a time, and an empty
// password keeps the stored one.
Error SaveSettings(const Context& c, const std::string& sdb_plugin_root,
                   const std::string& source_id, const osteltypes::FormValues& options);

// Unlists the source and deletes its keys; ErrNoSuchSourceID (untraced) when not listed.
Error DeleteSettings(const Context& c, const std::string& sdb_plugin_root,
                     const std::string& source_id);

// The key of one field of a source.
std::string FieldKey(const std::string& sdb_plugin_root, const std::string& source_id,
                     const char* field);

}  // namespace plugins::modules::userdb::ldap::tools
