/*
 * Facade over settings-database plugins. Each function looks the named plugin up in the pass's
 * pool through getPlugin, which casts the pooled object to the settings-database interface, and
 * then calls one plugin method. The chosen plugin and its parameters live in the node
 * configuration (cfg::Cfg), not in the plugin. GetSettingsDb opens that choice. SaveSettingsDb
 * lets the plugin validate the form before it replaces the configuration entry and writes the
 * file. Form reads blank their password rows, while save and check first refill empty password
 * fields from the stored parameters.
 */
#include "plugins/actions/settingsdb/settingsdb.h"

#include "cfg/node_config.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "libs/settings_forms/settings_forms.h"

namespace plugins::actions::settingsdb {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

namespace {

// The stored form of a settings database is the node configuration's record, not the
// plugin's: its passwords are kept from there, and only for the plugin chosen now.
Error KeepPasswordsOfChosen(const Context& c, const std::string& name,
                            osteltypes::SettingsDbPlugin& p, FormValues& form,
                            settings_forms::Purpose purpose) {
  // The plugin's empty form tells which keys are password fields, and only those keys are ever
  // refilled.
  auto rows = p.GetEmptySettings(c);
  if (!rows) return Trace(rows.error());
  std::vector<std::string> keys = settings_forms::PasswordKeys(*rows);
  // With no password fields there is nothing to keep, and the configuration is not read at all.
  if (keys.empty()) return {};
  auto current = cfg::Cfg().SettingsDB;
  // Stored parameters belong to the chosen plugin only. With another plugin chosen, or none, an
  // empty password stays empty.
  if (!current || current->PluginName != name) return {};
  settings_forms::KeepStoredPasswords(keys, current->Params, form, purpose);
  return {};
}

}  // namespace

Result<SettingsDb> getPlugin(const Context& c, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // A context without a pool gives the same error as an unknown name.
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kSettingsDB);
  if (!p) return Err(p.error());
  auto sdb = osteltypes::As<osteltypes::SettingsDbPlugin>(*p);
  // An object stored under the settings-database type may still not implement this interface; As
  // then gives null.
  if (!sdb) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return sdb;
}

Result<SettingsDb> GetSettingsDb(const Context& c) {
  auto chosen = cfg::Cfg().SettingsDB;
  // No choice yet is not an error: the caller gets a null pointer and no error.
  if (!chosen) return SettingsDb();
  auto p = getPlugin(c, chosen->PluginName);
  if (!p) return Err(p.error());
  // The plugin is opened with the stored parameters on every call. An open failure is returned
  // instead of the plugin.
  if (Error err = (*p)->Open(c, chosen->Params)) return Err(err);
  return p;
}

Result<std::vector<std::pair<std::string, std::string>>> GetSettingsDbPluginNamesDesc(
    const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  return cv->Plugins->GetPluginNamesDesc(c, osteltypes::kSettingsDB);
}

Result<std::string> GetSettingsDbDesc(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto d = (*p)->GetDesc(c);
  if (!d) return Err(d.error());
  return d;
}

Result<SettingsDescriptor> GetEmptySettingsDbSettings(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto rows = (*p)->GetEmptySettings(c);
  if (!rows) return Err(rows.error());
  // Password rows are cleared here too, so no default password reaches a form.
  settings_forms::BlankPasswords(*rows);
  return rows;
}

Result<SettingsDescriptor> LoadSettingsDbSettings(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto rows = (*p)->GetSettings(c, "");
  if (!rows) return Err(rows.error());
  settings_forms::BlankPasswords(*rows);
  return rows;
}

Error SaveSettingsDb(const Context& c, const std::string& name, FormValues form) {
  auto p = getPlugin(c, name);
  if (!p) return Trace(p.error());
  // Refilling happens before SetSettings, so the plugin validates the form with the stored
  // passwords in place.
  if (Error err = KeepPasswordsOfChosen(c, name, **p, form, settings_forms::Purpose::kSave))
    return Trace(err);
  // The plugin refuses a form it could not open (a settings database plugin stores
  // nothing itself), before anything is written.
  if (Error err = (*p)->SetSettings(c, "", form)) return Trace(err);
  // The entry is replaced whole, so a pass starting now reads the old or the new choice.
  cfg::SetSettingsDB(cfg::SettingsDB{name, std::move(form)});
  if (Error err = cfg::SaveCfg()) return Trace(err);
  return {};
}

Error CheckSettings(const Context& c, const std::string& name, FormValues form) {
  auto p = getPlugin(c, name);
  if (!p) return Trace(p.error());
  if (Error err = KeepPasswordsOfChosen(c, name, **p, form, settings_forms::Purpose::kCheck))
    return Trace(err);
  osteltypes::DoArgs args;
  // Each form value is moved into a std::any holding the string, the argument shape the plugin's
  // actions receive.
  for (auto& [k, v] : form) args.emplace(k, std::any(std::move(v)));
  // Only failure matters here; the action's result value is dropped.
  auto r = (*p)->Do(c, "check", std::move(args));
  if (!r) return Trace(r.error());
  return {};
}

Result<plaztk::elements::Els> GetCheckSettingsBlock(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto r = (*p)->Do(c, "get_check_block", {});
  if (!r) return Err(r.error());
  // A result of any type other than an element list gives ErrUnknownResultType, for example a
  // plain string.
  auto* block = std::any_cast<plaztk::elements::Els>(&*r);
  if (!block) return Err(osteltypes::ErrUnknownResultType);
  return std::move(*block);
}

Result<std::any> GetConfig(const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // Without a settings database in the context values the answer is an empty std::any, not an
  // error.
  if (!cv->Settings) return std::any();
  auto r = cv->Settings->Do(c, "get_config", {});
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::actions::settingsdb
