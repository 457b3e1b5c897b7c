/*
 * Runs the embedded SQL migrations of the mail storage against a PostgreSQL database. The general
 * set runs under the version table "schema_migrations". The per-mailbox set runs after rendering
 * with the mailbox prefix substituted into its names, under "<prefix>_schema_migrations". Each run
 * parses the files, opens a connection of its own, wraps it in a PgDriver for the version table,
 * and calls the library's Up or Down, with "no change" counted as success. The prefix is checked
 * before rendering, so only the two accepted forms ever reach SQL names.
 */
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include <fmt/format.h>

#include <span>

#include "libs/pgsql/conn.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/template.h"

namespace plugins::modules::mailstorage::pgsql2::sqlfiles {
// The files of migrations/general and migrations/per_user, built into the program.
std::span<const ::migrate::EmbeddedFile> GeneralFiles();
std::span<const ::migrate::EmbeddedFile> PerUserFiles();
}  // namespace plugins::modules::mailstorage::pgsql2::sqlfiles

namespace plugins::modules::mailstorage::pgsql2::migrate {
using sqlfiles::GeneralFiles;
using sqlfiles::PerUserFiles;

namespace {

enum class Dir { kUp, kDown };

// Shared by every entry point. A parse error, a connection error or a migration error is returned
// traced. The connection closes when conn goes out of scope at return.
commerr::Error Run(const ctx::Context& c, const std::string& conninfo,
                   std::span<const ::migrate::EmbeddedFile> files, const std::string& table, Dir dir,
                   const ::migrate::Options& o) {
  auto src = ::migrate::Source::Parse(files);
  if (!src) return commerr::Trace(src.error());
  // A connection of its own: the advisory lock belongs to its session.
  auto conn = ::pgsql::Conn::Open(c, conninfo);
  if (!conn) return commerr::Trace(conn.error());
  auto driver = ::migrate::PgDriver(**conn, table);
  commerr::Error err = dir == Dir::kUp ? ::migrate::Up(c, *src, *driver, o)
                                       : ::migrate::Down(c, *src, *driver, o);
  // IgnoreNoChange turns the "nothing to run" result into success; any other error is passed on
  // traced.
  if (err = ::migrate::IgnoreNoChange(err); err) return commerr::Trace(err);
  return {};
}

// The check comes first, so a refused prefix never reaches the template or the version table's
// name.
commerr::Error RunMbox(const ctx::Context& c, const std::string& conninfo, std::string_view prefix,
                       Dir dir, const ::migrate::Options& o) {
  if (!ValidPrefix(prefix)) return commerr::Trace(commerr::New("invalid mailbox prefix"));
  auto rendered = Rendered::Wrap(PerUserFiles(), M{{"prefix", std::string(prefix)}});
  if (!rendered) return commerr::Trace(rendered.error());
  // The version table is per prefix, for example "sh_fol_schema_migrations", so runs for different
  // mailboxes keep separate versions.
  return commerr::Trace(Run(c, conninfo, (*rendered)->files(),
                            fmt::format("{}_schema_migrations", prefix), dir, o));
}

}  // namespace

// Accepts the literal "sh_fol" or exactly 40 characters from 0-9 and a-f. Upper-case hex, 39
// characters, or any quote or space is refused.
bool ValidPrefix(std::string_view prefix) {
  if (prefix == "sh_fol") return true;
  if (prefix.size() != 40) return false;
  for (char ch : prefix)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

int64_t MboxLatestVersion() {
  // Parsed once, on the first call, through a function-local static. A parse failure or an empty
  // set gives kNoVersion, and that result is also kept for every later call.
  static const int64_t latest = [] {
    auto src = ::migrate::Source::Parse(PerUserFiles());
    return src && !src->migrations().empty() ? src->migrations().back().version
                                             : ::migrate::kNoVersion;
  }();
  return latest;
}

commerr::Error GeneralMigrate(const ctx::Context& c, const std::string& conninfo,
                              const ::migrate::Options& o) {
  return commerr::Trace(Run(c, conninfo, GeneralFiles(), "schema_migrations", Dir::kUp, o));
}

commerr::Error MboxMigrate(const ctx::Context& c, const std::string& conninfo,
                           std::string_view prefix, const ::migrate::Options& o) {
  return commerr::Trace(RunMbox(c, conninfo, prefix, Dir::kUp, o));
}

commerr::Error MboxUnMigrate(const ctx::Context& c, const std::string& conninfo,
                             std::string_view prefix, const ::migrate::Options& o) {
  return commerr::Trace(RunMbox(c, conninfo, prefix, Dir::kDown, o));
}

}  // namespace plugins::modules::mailstorage::pgsql2::migrate
