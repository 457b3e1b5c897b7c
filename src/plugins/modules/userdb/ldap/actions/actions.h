// The named actions of the LDAP user database, reached through the plugin's Do. Do adds
// "sdb_plugin_root" (text), "cache_ttl" (integer seconds) and "cache" (the plugin's
// cache::Holder) to the caller's "source_id" and the action's own arguments.
#pragma once

#include <any>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"

namespace plugins::modules::userdb::ldap::actions {

using ActionFn = std::function<commerr::Result<std::any>(const ctx::Context&, const osteltypes::DoArgs&)>;

// Action name -> action; built once.
const std::unordered_map<std::string_view, ActionFn>& DoActions();

}  // namespace plugins::modules::userdb::ldap::actions
