// The named actions of the PostgreSQL mail storage: one table from action name to handler,
// and the dispatch that the plugin object's Do runs. Every handler finds the storage's
// settings root under "sdb_plugin_root" and its pool registry (a std::shared_ptr<pool::Pool>)
// under "pools", both put there by the dispatch.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/osteltypes/plugin.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::actions {

using Handler = commerr::Result<std::any> (*)(const ctx::Context&, const osteltypes::DoArgs&);

// Filled once; only read afterwards.
const std::unordered_map<std::string_view, Handler>& ActionMap();

// An unknown name is osteltypes::ErrDoActionNotFound and runs nothing; "sdb_plugin_root" and
// "pools" of the caller's map are replaced by the storage's own.
commerr::Result<std::any> Do(const ctx::Context& c, std::string_view action, osteltypes::DoArgs args,
                             const std::string& sdbPluginRoot, std::shared_ptr<pool::Pool> pools);

}  // namespace plugins::modules::mailstorage::pgsql2::actions
