/*
 * Describes mail storages as a family of plugin instances keyed by "mail_domain", built on the
 * registry's storage records. Most entry points then hand kStorages to the generic instances
 * helpers. CreateStorage runs its own sequence: a key-safety check, a duplicate check, saving the
 * plugin settings, reading the plugin description, and writing the registry record. CheckSettings
 * only copies the posted domain into "orig_mail_domain" before the generic check.
 */
#include "plugins/actions/mailstorage/storages.h"

#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/instances/instances.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrPluginsMailStorageDomainExists =
    commerr::New("mail storage for this domain exists");
const commerr::Error ErrNoSuchMailDomain = commerr::New("no such maildomain");

// The hooks tell the generic code how this family is stored. list and recorded read registry
// records, unlist deletes one, and other_plugin is the error returned when a record names a
// different plugin.
const instances::Family kStorages{
    .type = osteltypes::kMailstorage,
    .key_arg = "mail_domain",
    .plugin = instances::PluginOf<getPlugin>,
    .list = [](const Context& c) -> Result<std::vector<instances::Listed>> {
      auto list = ostelfuncs::GetMailStorages(c);
      if (!list) return Err(list.error());
      std::vector<instances::Listed> out;
      // Braced-list initializers are evaluated left to right. The first element therefore copies
      // MailDomain before the last element moves it away.
      for (auto& s : *list)
        out.push_back({s.MailDomain, std::move(s.PluginName), std::move(s.PluginDesc),
                       std::move(s.MailDomain)});
      return out;
    },
    .recorded = [](const Context& c, const std::string& domain) -> Result<std::string> {
      // A registry read failure is returned as an error, not as an empty plugin name.
      auto rec = ostelfuncs::GetMailStorage(c, domain);
      if (!rec) return Err(rec.error());
      return rec->PluginName;
    },
    .unlist = ostelfuncs::DelMailStorage,
    .other_plugin = ErrNoSuchMailDomain,
};

std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const Context& c) {
  return instances::PluginNamesDesc(c, kStorages);
}

Result<std::string> GetStorageDesc(const Context& c, const std::string& plugin_name) {
  return instances::Desc(c, kStorages, plugin_name);
}

Result<bool> MailStorageDomainExists(const Context& c, const std::string& domain) {
  // The comparison is exact: "A.test" does not match "a.test". A failed registry read is an error
  // rather than false.
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Err(list.error());
  for (const auto& s : *list)
    if (s.MailDomain == domain) return true;
  return false;
}

Error CreateStorage(const Context& c, const std::string& domain, const std::string& plugin_name,
                    const FormValues& form) {
  // The unsafe-name check runs before any registry read. Names such as "", "..", "a/b" or one
  // holding a newline are refused without touching storage.
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto exists = MailStorageDomainExists(c, domain);
  if (!exists) return Trace(exists.error());
  // Returned without Trace so callers can compare it with ==.
  if (*exists) return ErrPluginsMailStorageDomainExists;
  if (Error err = SaveStorageSettings(c, domain, plugin_name, form)) return Trace(err);
  auto desc = GetStorageDesc(c, plugin_name);
  if (!desc) return Trace(desc.error());
  // The record stores the domain, the plugin name and the plugin's description as read just
  // before.
  if (Error err = ostelfuncs::SetMailStorage(c, {domain, plugin_name, *desc})) return Trace(err);
  return {};
}

Error RemoveStorage(const Context& c, const std::string& plugin_name, const std::string& domain) {
  return instances::Remove(c, kStorages, plugin_name, domain);
}

Result<SettingsDescriptor> GetEmptyStorageSettings(const Context& c,
                                                   const std::string& plugin_name) {
  return instances::EmptySettings(c, kStorages, plugin_name);
}

Result<SettingsDescriptor> LoadStorageSettings(const Context& c, const std::string& plugin_name,
                                               const std::string& domain) {
  return instances::Settings(c, kStorages, plugin_name, domain);
}

Error SaveStorageSettings(const Context& c, const std::string& domain,
                          const std::string& plugin_name, FormValues form) {
  return instances::Save(c, kStorages, plugin_name, domain, std::move(form));
}

Error DeleteStorageSettings(const Context& c, const std::string& plugin_name,
                            const std::string& domain) {
  return instances::DeleteSettings(c, kStorages, plugin_name, domain);
}

Error CheckSettings(const Context& c, const std::string& plugin_name, FormValues& form) {
  // Copied before anything else. operator[] inserts an empty "mail_domain" when none was posted,
  // so a new domain's check sees "orig_mail_domain" as "".
  std::string orig = form["mail_domain"];
  form["orig_mail_domain"] = std::move(orig);
  return instances::Check(c, kStorages, plugin_name, form);
}

Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c,
                                                      const std::string& plugin_name,
                                                      const std::string& domain) {
  return instances::CheckBlock(c, kStorages, plugin_name, domain);
}

bool StorageWebExists(const Context& c, const std::string& plugin_name) {
  return instances::WebExists(c, kStorages, plugin_name);
}

// The domain and action go to the plugin's console page unchanged.
Result<std::any> Web(const Context& c, const std::string& plugin_name, const std::string& domain,
                     const std::string& action, const FormValues& params) {
  return instances::Web(c, kStorages, plugin_name, domain, action, params);
}

}  // namespace plugins::actions::mailstorage
