#include "plugins/actions/mailstorage/storages.h"

#include <uuid/uuid.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/settings_forms/settings_forms.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrPluginsMailStorageDomainExists =
    commerr::New("mail storage for this domain exists");
const commerr::Error ErrNoSuchMailDomain = commerr::New("no such maildomain");

std::string NewTempInstanceName() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "temp_";
  for (unsigned char b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GetProviderPluginNamesDesc(const Context& c) {
  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  if (!pool) return {};
  return pool->GetPluginNamesDesc(c, osteltypes::kMailstorage);
}

Result<std::string> GetStorageDesc(const Context& c, const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->GetDesc(c);
}

Result<bool> MailStorageDomainExists(const Context& c, const std::string& domain) {
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Err(list.error());
  for (const auto& s : *list)
    if (s.MailDomain == domain) return true;
  return false;
}

Error CreateStorage(const Context& c, const std::string& domain, const std::string& plugin_name,
                    const FormValues& form) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) return Trace(ostelfuncs::ErrUnsafeKeyPart);
  auto exists = MailStorageDomainExists(c, domain);
  if (!exists) return Trace(exists.error());
  if (*exists) return ErrPluginsMailStorageDomainExists;
  if (Error err = SaveStorageSettings(c, domain, plugin_name, form)) return Trace(err);
  auto desc = GetStorageDesc(c, plugin_name);
  if (!desc) return Trace(desc.error());
  if (Error err = ostelfuncs::SetMailStorage(c, {domain, plugin_name, *desc})) return Trace(err);
  return {};
}

Error RemoveStorage(const Context& c, const std::string& plugin_name, const std::string& domain) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  // The record is verified before anything is deleted: a wrong plugin name or a failed
  // read must not cost the domain its settings.
  auto rec = ostelfuncs::GetMailStorage(c, domain);
  if (!rec) return Trace(rec.error());
  if (rec->PluginName != plugin_name) return Trace(ErrNoSuchMailDomain);
  if (Error err = (*p)->DelSettings(c, domain)) return Trace(err);
  if (Error err = ostelfuncs::DelMailStorage(c, domain)) return Trace(err);
  return {};
}

Result<SettingsDescriptor> GetEmptyStorageSettings(const Context& c,
                                                   const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->GetEmptySettings(c);
}

Result<SettingsDescriptor> LoadStorageSettings(const Context& c, const std::string& plugin_name,
                                               const std::string& domain) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->GetSettings(c, domain);
}

namespace {

// Stored passwords exist only for a domain the plugin keeps already: a new domain (or one
// of another plugin) has none, and a plugin may refuse to describe a domain it does not keep.
Error KeepPasswordsOfKnown(const Context& c, osteltypes::Plugin& p, const std::string& plugin_name,
                           const std::string& domain, FormValues& form,
                           settings_forms::Purpose purpose) {
  auto list = ostelfuncs::GetMailStorages(c);
  if (!list) return Trace(list.error());
  for (const auto& s : *list)
    if (s.MailDomain == domain && s.PluginName == plugin_name)
      return settings_forms::KeepStoredPasswords(c, p, domain, form, purpose);
  return {};
}

}  // namespace

Error SaveStorageSettings(const Context& c, const std::string& domain,
                          const std::string& plugin_name, FormValues form) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  if (Error err = KeepPasswordsOfKnown(c, **p, plugin_name, domain, form,
                                       settings_forms::Purpose::kSave))
    return err;
  return (*p)->SetSettings(c, domain, form);
}

Error DeleteStorageSettings(const Context& c, const std::string& plugin_name,
                            const std::string& domain) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  return (*p)->DelSettings(c, domain);
}

Error CheckSettings(const Context& c, const std::string& plugin_name, FormValues& form) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Trace(p.error());
  std::string orig = form.count("mail_domain") ? form["mail_domain"] : std::string();
  if (Error err = KeepPasswordsOfKnown(c, **p, plugin_name, orig, form,
                                       settings_forms::Purpose::kCheck))
    return Trace(err);
  form["orig_mail_domain"] = orig;
  std::string temp = NewTempInstanceName();
  form["mail_domain"] = temp;
  if (Error err = (*p)->SetSettings(c, temp, form)) {
    // A form refused half-way may have left some of its settings.
    if (Error del = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(del));
    return Trace(err);
  }
  osteltypes::DoArgs args;
  for (const auto& [k, v] : form) args[k] = osteltypes::Text(v);
  Error checked = osteltypes::DoNoResult(**p, c, "check", std::move(args));
  // A check leaves nothing behind: the temporary settings (which may hold a password)
  // go at once.
  if (Error err = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(err));
  if (checked) return Trace(checked);
  return {};
}

Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c,
                                                      const std::string& plugin_name,
                                                      const std::string& domain) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<osteltypes::ElementList>(**p, c, "get_check_block",
                                                     {{"mail_domain", osteltypes::Text(domain)}});
  if (!r) return Err(r.error());
  return r;
}

bool StorageWebExists(const Context& c, const std::string& plugin_name) {
  auto p = getPlugin(c, plugin_name);
  if (!p) {
    journal::Debug(c, Trace(p.error()));
    return false;
  }
  return (*p)->WebExists(c);
}

Result<std::any> Web(const Context& c, const std::string& plugin_name, const std::string& domain,
                     const std::string& action, const FormValues& params) {
  auto p = getPlugin(c, plugin_name);
  if (!p) return Err(p.error());
  return (*p)->Web(c, domain, action, params);
}

}  // namespace plugins::actions::mailstorage
