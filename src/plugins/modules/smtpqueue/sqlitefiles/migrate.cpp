/*
 * Applies the migrations embedded from migrations/ to the given SQLite database, recording
 * progress in schema_migrations; a database that is already current is not an error.
 */
#include "libs/migrate/migrate.h"

#include <span>

#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

// The files of migrations/, built into the program.
std::span<const migrate::EmbeddedFile> Migrations();

Error Migrate(const Context& c, sqlite::Db& db) {
  auto src = migrate::Source::Parse(Migrations());
  if (!src) return commerr::Trace(src.error());
  auto driver = migrate::SqliteDriver(db, "schema_migrations");
  if (Error err = migrate::IgnoreNoChange(migrate::Up(c, *src, *driver)))
    return commerr::Trace(err);
  return {};
}

}  // namespace plugins::modules::smtpqueue::sqlitefiles
