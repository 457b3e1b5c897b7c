#include "libs/migrate/migrate.h"

#include <span>

#include "libs/pgsql/conn.h"
#include "plugins/modules/smtpqueue/pgsql/store.h"

namespace plugins::modules::smtpqueue::pgsql {

// The files of migrations/, built into the program.
std::span<const migrate::EmbeddedFile> Migrations();

Error Migrate(const Context& c, const std::string& conninfo) {
  auto src = migrate::Source::Parse(Migrations());
  if (!src) return commerr::Trace(src.error());
  // A connection of its own: the runner's advisory lock is held by its session.
  auto conn = ::pgsql::Conn::Open(c, conninfo);
  if (!conn) return commerr::Trace(conn.error());
  auto driver = migrate::PgDriver(**conn, "schema_migrations");
  if (Error err = migrate::IgnoreNoChange(migrate::Up(c, *src, *driver)))
    return commerr::Trace(err);
  return {};
}

}  // namespace plugins::modules::smtpqueue::pgsql
