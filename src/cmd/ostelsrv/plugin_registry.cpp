/*
 * Builds the list of plugin objects the server loads, once, on the first call: two each of
 * settings database, SMTP queue, mail storage and user database. The list is a function-local
 * static, so its initialization is thread-safe under C++11 and later. Callers get it by const
 * reference for the life of the process.
 */
#include "cmd/ostelsrv/plugin_registry.h"

#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/mailstorage/pgsql2/plugin/plugin.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/smtpqueue/pgsql/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/userdb/jsonfile/json_user_db.h"
#include "plugins/modules/userdb/ldap/ldap_user_db.h"

namespace ostelsrv {

const std::vector<osteltypes::PluginPtr>& PluginRegistry() {
  namespace modules = plugins::modules;
  static const std::vector<osteltypes::PluginPtr> registry = [] {
    std::vector<osteltypes::PluginPtr> r;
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

}  // namespace ostelsrv
