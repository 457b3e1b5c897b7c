/*
 * Holds the operations every plugin family shares, each written once against a Family table. Each
 * operation first looks up the named plugin through f.plugin; a failed lookup becomes the
 * operation's error, except in WebExists, which answers false. Most operations then forward to one
 * plugin call. Save and Check first ask the registry through IsListed whether the key belongs to
 * this plugin before letting settings_forms::KeepStoredPasswords fill in a password. Check runs
 * the plugin's "check" on throwaway settings that it deletes afterwards. Remove compares the
 * registry record with the plugin before it deletes anything.
 */
#include "plugins/actions/instances/instances.h"

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/journal/journal.h"
#include "libs/settings_forms/settings_forms.h"

namespace plugins::actions::instances {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

namespace {

// True only when one registry entry matches both the key and the plugin name, so a key recorded
// under another plugin counts as not listed. An empty registry gives false. A failed listing is
// passed on as the error.
Result<bool> IsListed(const Context& c, const Family& f, const std::string& plugin,
                      const std::string& key) {
  auto all = f.list(c);
  if (!all) return Err(all.error());
  return std::any_of(all->begin(), all->end(),
                     [&](const Listed& l) { return l.key == key && l.plugin == plugin; });
}

// Stored passwords are lent only to an instance the registry lists with this plugin.
Error KeepStoredPasswords(const Context& c, const Family& f, osteltypes::Plugin& p,
                          const std::string& plugin, const std::string& key, FormValues& form,
                          settings_forms::Purpose purpose) {
  auto listed = IsListed(c, f, plugin, key);
  if (!listed) return Trace(listed.error());
  // A key that is not listed leaves the form as posted, so an empty password stays empty and no
  // stored one is lent.
  if (!*listed) return {};
  if (Error err = settings_forms::KeepStoredPasswords(c, p, key, form, purpose)) return Trace(err);
  return {};
}

}  // namespace

// With no plugin pool in the context, the answer is an empty list rather than an error.
std::vector<std::pair<std::string, std::string>> PluginNamesDesc(const Context& c,
                                                                 const Family& f) {
  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  if (!pool) return {};
  return pool->GetPluginNamesDesc(c, f.type);
}

Result<std::string> Desc(const Context& c, const Family& f, const std::string& plugin) {
  auto p = f.plugin(c, plugin);
  if (!p) return Err(p.error());
  return (*p)->GetDesc(c);
}

Result<SettingsDescriptor> EmptySettings(const Context& c, const Family& f,
                                         const std::string& plugin) {
  auto p = f.plugin(c, plugin);
  if (!p) return Err(p.error());
  return (*p)->GetEmptySettings(c);
}

Result<SettingsDescriptor> Settings(const Context& c, const Family& f, const std::string& plugin,
                                    const std::string& key) {
  auto p = f.plugin(c, plugin);
  if (!p) return Err(p.error());
  return (*p)->GetSettings(c, key);
}

Error DeleteSettings(const Context& c, const Family& f, const std::string& plugin,
                     const std::string& key) {
  auto p = f.plugin(c, plugin);
  if (!p) return Trace(p.error());
  if (Error err = (*p)->DelSettings(c, key)) return Trace(err);
  return {};
}

bool WebExists(const Context& c, const Family& f, const std::string& plugin) {
  auto p = f.plugin(c, plugin);
  if (!p) {
    // A failed lookup is only logged at debug level, so callers cannot tell "not found" from "has
    // no web part".
    journal::Debug(c, Trace(p.error()));
    return false;
  }
  return (*p)->WebExists(c);
}

Result<std::any> Web(const Context& c, const Family& f, const std::string& plugin,
                     const std::string& key, const std::string& action, const FormValues& params) {
  auto p = f.plugin(c, plugin);
  if (!p) return Err(p.error());
  return (*p)->Web(c, key, action, params);
}

Result<osteltypes::ElementList> CheckBlock(const Context& c, const Family& f,
                                           const std::string& plugin, const std::string& key) {
  auto p = f.plugin(c, plugin);
  if (!p) return Err(p.error());
  // The instance key goes under the family's own argument name (key_arg), for example
  // "mail_domain", as Text.
  auto r = osteltypes::DoAs<osteltypes::ElementList>(
      **p, c, "get_check_block", {{std::string(f.key_arg), osteltypes::Text(key)}});
  if (!r) return Err(r.error());
  return r;
}

Error Save(const Context& c, const Family& f, const std::string& plugin, const std::string& key,
           FormValues form) {
  auto p = f.plugin(c, plugin);
  if (!p) return Trace(p.error());
  // Stored passwords are merged into the form before SetSettings, so what gets written already
  // holds them.
  if (Error err = KeepStoredPasswords(c, f, **p, plugin, key, form, settings_forms::Purpose::kSave))
    return Trace(err);
  if (Error err = (*p)->SetSettings(c, key, form)) return Trace(err);
  return {};
}

Error Check(const Context& c, const Family& f, const std::string& plugin, FormValues& form) {
  auto p = f.plugin(c, plugin);
  if (!p) return Trace(p.error());
  const std::string field(f.key_arg);
  // A stored password is lent only when the form names a non-empty key. A form that names no key
  // is checked with exactly what was posted.
  if (auto posted = form.find(field); posted != form.end() && !posted->second.empty()) {
    if (Error err = KeepStoredPasswords(c, f, **p, plugin, posted->second, form,
                                        settings_forms::Purpose::kCheck))
      return Trace(err);
  }
  // The key_arg field is overwritten with the random key, so the plugin stores and checks the
  // temporary instance, never the real one.
  const std::string temp = "temp_" + helpers::randomid::NewHex();
  form[field] = temp;
  if (Error err = (*p)->SetSettings(c, temp, form)) {
    // A form refused half-way may have left some of its settings.
    if (Error del = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(del));
    return Trace(err);
  }
  osteltypes::DoArgs args;
  // Every form field is passed to "check" as Text under its own name, and key_arg now carries the
  // temporary key.
  for (const auto& [k, v] : form) args[k] = osteltypes::Text(v);
  Error checked = osteltypes::DoNoResult(**p, c, "check", std::move(args));
  // A check leaves nothing behind: the temporary settings may hold a password.
  if (Error err = (*p)->DelSettings(c, temp)) journal::Debug(c, Trace(err));
  if (checked) return Trace(checked);
  return {};
}

Error Remove(const Context& c, const Family& f, const std::string& plugin, const std::string& key) {
  auto p = f.plugin(c, plugin);
  if (!p) return Trace(p.error());
  // The record is verified before anything is deleted: a wrong plugin name or a failed
  // read must not cost the instance its settings.
  auto recorded = f.recorded(c, key);
  if (!recorded) return Trace(recorded.error());
  // Nothing has been deleted yet. f.other_plugin is returned as it is, without a trace.
  if (*recorded != plugin) return f.other_plugin;
  // Settings go before the registry record. If deleting the settings fails, the record stays, so
  // the same Remove can be run again.
  if (Error err = (*p)->DelSettings(c, key)) return Trace(err);
  if (Error err = f.unlist(c, key)) return Trace(err);
  return {};
}

}  // namespace plugins::actions::instances
