// Mail domains on their storage plugins: creating, editing and removing a domain with its
// storage settings, checking a settings form, and the plugin's own console pages. A domain
// lives in two places: the plugin keeps its settings, the registry keeps the record naming
// the plugin. The record is written last on creation and deleted last on removal.
#pragma once

#include <any>
#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/instances/instances.h"

namespace plugins::actions::mailstorage {

// "mail storage for this domain exists"
extern const commerr::Error ErrPluginsMailStorageDomainExists;
// "no such maildomain"
extern const commerr::Error ErrNoSuchMailDomain;

// The storages as a family of plugin instances: one per mail domain.
extern const instances::Family kStorages;

// [name, description] of every mail-storage plugin, sorted by name.
std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const ctx::Context& c);
commerr::Result<std::string> GetStorageDesc(const ctx::Context& c, const std::string& plugin_name);
// Whether a registry record names exactly this domain (letter case counts).
commerr::Result<bool> MailStorageDomainExists(const ctx::Context& c, const std::string& domain);
// ErrPluginsMailStorageDomainExists (untraced) when the domain is registered already;
// ostelfuncs::ErrUnsafeKeyPart when the name cannot be a settings key.
commerr::Error CreateStorage(const ctx::Context& c, const std::string& domain,
                             const std::string& plugin_name, const osteltypes::FormValues& form);
// Verifies the registry record first (a read failure is an error, a domain not listed is
// osteltypes::ErrMailStorageNoSuchStorage, another plugin is ErrNoSuchMailDomain, untraced),
// then deletes the plugin's settings, then the record.
commerr::Error RemoveStorage(const ctx::Context& c, const std::string& plugin_name,
                             const std::string& domain);
commerr::Result<osteltypes::SettingsDescriptor> GetEmptyStorageSettings(
    const ctx::Context& c, const std::string& plugin_name);
commerr::Result<osteltypes::SettingsDescriptor> LoadStorageSettings(const ctx::Context& c,
                                                                    const std::string& plugin_name,
                                                                    const std::string& domain);
// A password posted empty keeps the stored one.
commerr::Error SaveStorageSettings(const ctx::Context& c, const std::string& domain,
                                   const std::string& plugin_name, osteltypes::FormValues form);
commerr::Error DeleteStorageSettings(const ctx::Context& c, const std::string& plugin_name,
                                     const std::string& domain);
// Tests a form without touching the domain's settings: the form is stored under a fresh
// "temp_<32 hex digits>" name, "check" runs on it, and the temporary settings are deleted
// again whatever the outcome. The caller's map ends with "orig_mail_domain" holding the
// posted "mail_domain" and "mail_domain" holding the temporary name. An empty password
// takes the stored one only when host, port and user are posted as stored.
commerr::Error CheckSettings(const ctx::Context& c, const std::string& plugin_name,
                             osteltypes::FormValues& form);
commerr::Result<osteltypes::ElementList> GetCheckSettingsBlock(const ctx::Context& c,
                                                               const std::string& plugin_name,
                                                               const std::string& domain);
// false, with a debug line, when the plugin cannot be found.
bool StorageWebExists(const ctx::Context& c, const std::string& plugin_name);
commerr::Result<std::any> Web(const ctx::Context& c, const std::string& plugin_name,
                              const std::string& domain, const std::string& action,
                              const osteltypes::FormValues& params);

}  // namespace plugins::actions::mailstorage
