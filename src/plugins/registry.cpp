/*
 * Builds the process-wide list of plugin objects once, in a fixed order, and files them into a new
 * PluginPool on each load. A plugin whose name or type cannot be read, or that the pool's Set
 * refuses, is logged at debug level and skipped. A failure there does not stop the load. The load
 * fails only when the pool ends up with no user-db, mail-storage, SMTP-queue or settings-db
 * plugin. Otherwise Init runs.
 */
#include "plugins/registry.h"

#include <fmt/format.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/smtpqueue/pgsql/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/userdb/jsonfile/json_user_db.h"
#include "plugins/modules/userdb/ldap/ldap_user_db.h"
#include "types/plugin_pool.h"

namespace plugins {

using osteltypes::PluginPtr;

const std::vector<PluginPtr>& Registry() {
  // The function-local static is built once, on first call. Its initialisation is thread-safe in
  // C++11 and later.
  static const std::vector<PluginPtr> registry = [] {
    std::vector<PluginPtr> r;
    r.push_back(modules::settingsdb::sqlite::New());
    r.push_back(modules::smtpqueue::sqlitefiles::New());
    r.push_back(modules::mailstorage::maildir::New());
    r.push_back(modules::userdb::jsonfile::New());
    r.push_back(modules::userdb::ldap::New());
    r.push_back(modules::mailstorage::pgsql2::plugin::New());
    r.push_back(modules::settingsdb::pgsql::New());
    r.push_back(modules::smtpqueue::pgsql::New());
    return r;
  }();
  return registry;
}

commerr::Error LoadPluginsFrom(const ctx::Context& c, const std::vector<PluginPtr>& objs) {
  auto cv = ctx_funcs::GetCtxValues(c);
  auto pool = std::make_shared<types::PluginPool>();
  // The pool is stored before it is filled, so the context holds it even when a check below
  // returns an error.
  cv->Plugins = pool;
  for (const auto& p : objs) {
    auto name = p->GetName(c);
    if (!name) {
      journal::Debug(c, commerr::Trace(commerr::Wrap(
                            name.error(), fmt::format("get plugin name error: {}", name.error().Text()))));
      continue;
    }
    auto ptype = p->GetPType(c);
    if (!ptype) {
      journal::Debug(c, commerr::Trace(commerr::Wrap(
                            ptype.error(), fmt::format("get plugin type error: {}", ptype.error().Text()))));
      continue;
    }
    // An error from Set is logged and the loop goes on with the next object.
    if (auto e = pool->Set(c, *name, *ptype, p))
      journal::Debug(c, commerr::Trace(commerr::Wrap(e, "add plugin to registry failed")));
  }
  // The checks run in this order, so when several types are missing, only the first missing type's
  // error is returned.
  if (pool->UserDBPluginCount(c) == 0) return errobjs::ErrPluginsUserDBNotLoadedAny;
  if (pool->MailstoragePluginCount(c) == 0) return errobjs::ErrPluginsMailstorageNotLoadedAny;
  if (pool->SmtpQueuePluginCount(c) == 0) return errobjs::ErrPluginsSmtpQueueNotLoadedAny;
  if (pool->SettingsDbPluginCount(c) == 0) return errobjs::ErrPluginsSettingsDbNotLoadedAny;
  // Init runs only after all four checks pass. Nothing here looks at its outcome.
  pool->Init(c);
  return {};
}

// The registry's objects are shared across passes. Each call makes a new pool for them.
commerr::Error LoadPlugins(const ctx::Context& c) { return LoadPluginsFrom(c, Registry()); }

}  // namespace plugins
