/*
 * Builds the parts of the control service's configuration record from the context. General
 * settings are read field by field through Read overloads picked by each field's type; a failure
 * of the getters is turned into an error. Each plugin part goes through Plugin, whose ConfigJson
 * turns the plugin's configuration value into ordered JSON and strips secret members with
 * DropSecrets. The Get* collectors return the first error they meet. List parts are appended entry
 * by entry, so a failure partway leaves the earlier entries in the record.
 */
#include "control/settings/settings.h"

#include <fmt/format.h>

#include <cctype>
#include <map>
#include <type_traits>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelfuncs/raw_keys.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/settingsdb/settingsdb.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "plugins/actions/userdb/userdb.h"

namespace control::settings {

// Sentinel wrapped by ConfigJson, so callers detect an unsupported type with commerr::Is while the
// text names the type.
const commerr::Error ErrUnsupportedConfig = commerr::New("unsupported plugin configuration type");

namespace {

using json = nlohmann::ordered_json;

// One overload per field type of GeneralSettings. The generic callback of ForEachGeneralSetting
// resolves to the one matching v, so a field of any other type would not compile.
void Read(const ctx::Context& c, const std::string& key, std::string& v) {
  v = ostelfuncs::MustGetString(c, key);
}
void Read(const ctx::Context& c, const std::string& key, int64_t& v) {
  v = ostelfuncs::MustGetInt(c, key);
}
void Read(const ctx::Context& c, const std::string& key, bool& v) {
  v = ostelfuncs::MustGetBool(c, key);
}
void Read(const ctx::Context& c, const std::string& key, std::vector<int64_t>& v) {
  v = ostelfuncs::MustGetIntList(c, key);
}
void Read(const ctx::Context& c, const std::string& key, std::vector<std::string>& v) {
  v = ostelfuncs::MustGetStringList(c, key);
}

// The size check comes first; without it, lower.size() - suffix.size() would wrap around for a
// name shorter than the suffix.
bool EndsWithLower(const std::string& lower, std::string_view suffix) {
  return lower.size() >= suffix.size() &&
         lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
}

commerr::Result<structs::PluginConfig> Plugin(std::string name, std::string plugin_name,
                                              std::string desc, std::string domain,
                                              const std::any& config) {
  auto j = ConfigJson(config);
  if (!j) return commerr::Err(j.error());
  return structs::PluginConfig{std::move(name), std::move(plugin_name), std::move(desc),
                               std::move(domain), std::move(*j)};
}

}  // namespace

// Matches on suffix, not substring: "smtpPass" ends in "pass" and counts, while "PasswordHint" and
// "Passage" do not. "password" needs its own entry because it ends in "word". An empty name is
// shorter than every suffix and gives false.
bool IsSecretMember(std::string_view name) {
  std::string lower(name);
  lower = helpers::utf8::AsciiLower(lower);
  for (std::string_view s : {"pass", "password", "passwd", "secret", "privatekey"})
    if (EndsWithLower(lower, s)) return true;
  return false;
}

// Only object members are removed, by name. Array elements are kept and searched, so a secret in
// an object inside an array is still found. erase returns the iterator past the removed member,
// which is why the loop advances only in the else branch.
void DropSecrets(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (IsSecretMember(it.key())) {
        it = j.erase(it);
      } else {
        DropSecrets(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& item : j) DropSecrets(item);
  }
}

commerr::Result<nlohmann::ordered_json> ConfigJson(const std::any& config) {
  json j;
  // A missing value and osteltypes::NoRecord both give null, which DropSecrets leaves alone.
  if (!config.has_value() || std::any_cast<osteltypes::NoRecord>(&config)) {
    j = nullptr;
  } else if (auto* v = std::any_cast<json>(&config)) {
    j = *v;
  } else if (auto* v = std::any_cast<nlohmann::json>(&config)) {
    // A plain nlohmann::json is converted through its text, so its keys come out in that type's
    // sorted order rather than insertion order.
    j = json::parse(v->dump());
  } else if (auto* v = std::any_cast<std::map<std::string, std::string>>(&config)) {
    j = json::object();
    for (const auto& [k, x] : *v) j[k] = x;
  } else {
    // Any other type fails; type().name() is the implementation's name for the stored type.
    return commerr::Err(commerr::Wrap(
        ErrUnsupportedConfig,
        fmt::format("unsupported plugin configuration type: {}", config.type().name())));
  }
  DropSecrets(j);
  return j;
}

Sources DefaultSources() {
  Sources s;
  s.GetStorageList = plugins::actions::mailstorage::GetStorageList;
  s.MailStorageConfig = plugins::actions::mailstorage::GetConfig;
  s.GetUserProviders = ostelfuncs::GetUserProviders;
  s.UserDbConfig = plugins::actions::userdb::GetConfig;
  s.QueueConfig = plugins::actions::smtpqueue::GetConfig;
  return s;
}

commerr::Result<structs::GeneralSettings> GetGeneralSettings(const ctx::Context& c) {
  structs::GeneralSettings g;
  commerr::Error err;
  structs::ForEachGeneralSetting(g, [&](const char* name, auto& v) {
    // After the first failure the remaining fields are skipped, so the error returned is the first
    // one met.
    if (err) return;
    err = noerrors::PanicToError([&] { Read(c, name, v); });
  });
  if (err) return commerr::Err(err);
  return g;
}

commerr::Error GetSettingsDbSettings(const ctx::Context& c, structs::Config& record) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Settings) return {};
  auto name = cv->Settings->GetName(c);
  if (!name) return commerr::Trace(name.error());
  auto desc = cv->Settings->GetDesc(c);
  if (!desc) return commerr::Trace(desc.error());
  auto config = plugins::actions::settingsdb::GetConfig(c);
  if (!config) return commerr::Trace(config.error());
  // The database's name serves as both Name and PluginName, and the part has no mail domain.
  auto p = Plugin(*name, *name, *desc, "", *config);
  if (!p) return commerr::Trace(p.error());
  record.SettingsDb = std::move(*p);
  return {};
}

commerr::Error GetMailStorageSettings(const ctx::Context& c, structs::Config& record,
                                      const Sources& sources) {
  if (!sources.GetStorageList) return {};
  auto list = sources.GetStorageList(c);
  if (!list) return commerr::Trace(list.error());
  for (const auto& s : *list) {
    std::any config;
    if (sources.MailStorageConfig) {
      auto r = sources.MailStorageConfig(c, s.MailDomain);
      if (!r) return commerr::Trace(r.error());
      config = std::move(*r);
    }
    auto p = Plugin(s.PluginName, s.PluginName, s.PluginDesc, s.MailDomain, config);
    if (!p) return commerr::Trace(p.error());
    // Created only when the first entry is appended, so an empty list leaves MailStorages unset,
    // which dumps as null.
    if (!record.MailStorages) record.MailStorages.emplace();
    record.MailStorages->push_back(std::move(*p));
  }
  return {};
}

commerr::Error GetUserDbSettings(const ctx::Context& c, structs::Config& record,
                                 const Sources& sources) {
  if (!sources.GetUserProviders) return {};
  auto list = sources.GetUserProviders(c);
  if (!list) return commerr::Trace(list.error());
  for (const auto& u : *list) {
    std::any config;
    if (sources.UserDbConfig) {
      // Each provider's configuration is looked up by plugin name and source id. Unlike storages,
      // the provider's own Name is kept apart from PluginName.
      auto r = sources.UserDbConfig(c, u.PluginName, u.SourceID);
      if (!r) return commerr::Trace(r.error());
      config = std::move(*r);
    }
    auto p = Plugin(u.Name, u.PluginName, u.PluginDesc, u.MailDomain, config);
    if (!p) return commerr::Trace(p.error());
    if (!record.UserDatabases) record.UserDatabases.emplace();
    record.UserDatabases->push_back(std::move(*p));
  }
  return {};
}

commerr::Error GetQueueSettings(const ctx::Context& c, structs::Config& record,
                                const Sources& sources) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // Runs only while a queue store is set in the context. Its configuration is fetched before its
  // name and description.
  if (!cv->Queue) return {};
  std::any config;
  if (sources.QueueConfig) {
    auto r = sources.QueueConfig(c);
    if (!r) return commerr::Trace(r.error());
    config = std::move(*r);
  }
  auto name = cv->Queue->GetName(c);
  if (!name) return commerr::Trace(name.error());
  auto desc = cv->Queue->GetDesc(c);
  if (!desc) return commerr::Trace(desc.error());
  auto p = Plugin(*name, *name, *desc, "", config);
  if (!p) return commerr::Trace(p.error());
  record.SMTPQueue = std::move(*p);
  return {};
}

}  // namespace control::settings
