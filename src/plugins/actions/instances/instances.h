// Plugin instances as the console manages them. A family of plugins (the mail storages,
// the user-database sources) keeps settings per instance under a key (a mail domain, a
// source id), and the registry holds one record per instance naming its plugin. Every
// family works the same way: a removal verifies the record before it deletes anything, a
// password posted empty keeps the stored one only for an instance the registry lists with
// that plugin, and a check runs on a temporary instance that is deleted again whatever the
// outcome. A family's facade gives the table of what differs.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/settings_descriptor.h"
#include "libs/osteltypes/values.h"

namespace plugins::actions::instances {

using PluginPtr = std::shared_ptr<osteltypes::Plugin>;

// One instance as the registry lists it.
struct Listed {
  std::string key;
  std::string plugin;
  std::string desc;  // the plugin's description, as recorded
  std::string name;  // what a list shows it as: the domain, the source's name
};

// What one family has of its own.
struct Family {
  // The plugin type in the pool.
  int type;
  // The action argument and form field that name an instance ("mail_domain", "source_id").
  std::string_view key_arg;
  // The family's plugin of that name; osteltypes::ErrUnsupportedPluginInterface for a
  // plugin of the type that does not implement the family's interface.
  commerr::Result<PluginPtr> (*plugin)(const ctx::Context& c, const std::string& name);
  // Every instance the registry lists, in registry order.
  commerr::Result<std::vector<Listed>> (*list)(const ctx::Context& c);
  // The plugin the registry record of key names; the registry's own error when no record
  // is listed under key.
  commerr::Result<std::string> (*recorded)(const ctx::Context& c, const std::string& key);
  // Deletes the registry record of key.
  commerr::Error (*unlist)(const ctx::Context& c, const std::string& key);
  // What a removal answers, untraced, for a record of another plugin.
  const commerr::Error& other_plugin;
};

// A family's plugin lookup made of a facade's typed one (Get returns a Result of a pointer
// to the family's interface).
template <auto Get>
commerr::Result<PluginPtr> PluginOf(const ctx::Context& c, const std::string& name) {
  auto p = Get(c, name);
  if (!p) return commerr::Unexpected(p.error());
  return *p;
}

// [name, description] of every plugin of the family, sorted by name.
std::vector<std::pair<std::string, std::string>> PluginNamesDesc(const ctx::Context& c,
                                                                 const Family& f);
commerr::Result<std::string> Desc(const ctx::Context& c, const Family& f,
                                  const std::string& plugin);
commerr::Result<osteltypes::SettingsDescriptor> EmptySettings(const ctx::Context& c,
                                                              const Family& f,
                                                              const std::string& plugin);
commerr::Result<osteltypes::SettingsDescriptor> Settings(const ctx::Context& c, const Family& f,
                                                         const std::string& plugin,
                                                         const std::string& key);
commerr::Error DeleteSettings(const ctx::Context& c, const Family& f, const std::string& plugin,
                              const std::string& key);
// false, with a debug line, when the plugin cannot be found.
bool WebExists(const ctx::Context& c, const Family& f, const std::string& plugin);
commerr::Result<std::any> Web(const ctx::Context& c, const Family& f, const std::string& plugin,
                              const std::string& key, const std::string& action,
                              const osteltypes::FormValues& params);
// The plugin's "get_check_block" for the instance.
commerr::Result<osteltypes::ElementList> CheckBlock(const ctx::Context& c, const Family& f,
                                                    const std::string& plugin,
                                                    const std::string& key);

// Stores the form as the instance's settings. A password posted empty keeps the stored one
// when the registry lists the key with this plugin; a new instance (or one of another
// plugin) has none, and a plugin may refuse to describe an instance it does not keep.
commerr::Error Save(const ctx::Context& c, const Family& f, const std::string& plugin,
                    const std::string& key, osteltypes::FormValues form);
// Tests a form without touching any instance's settings: the form is stored under a fresh
// "temp_<32 hex digits>" key, the plugin's "check" runs on it with the form's values, and the
// temporary settings (which may hold a password) are deleted again whatever the outcome. An
// empty password takes the stored one of the key the form names under key_arg only when the
// registry lists that key with this plugin and the connection target is posted as stored.
// The form ends with the temporary key under key_arg.
commerr::Error Check(const ctx::Context& c, const Family& f, const std::string& plugin,
                     osteltypes::FormValues& form);
// Verifies the registry record first (a read failure is an error, a key not listed is the
// registry's error, another plugin is f.other_plugin), then deletes the plugin's settings,
// then the record.
commerr::Error Remove(const ctx::Context& c, const Family& f, const std::string& plugin,
                      const std::string& key);

}  // namespace plugins::actions::instances
