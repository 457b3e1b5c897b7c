/*
 * Chooses the embedded migration set for one of the three schemas and brings a connection's file
 * up to its newest version. A quick check of the version row comes first, so a current file is
 * never given to the migration runner. It also sets the connection options that keep the
 * write-ahead log file in place.
 */
#include "plugins/modules/mailstorage/maildir/migrate.h"

#include <sqlite3.h>

#include <span>

#include "libs/migrate/migrate.h"

namespace plugins::modules::mailstorage::maildir {

// The files of migrations/<set>/, built into the program.
std::span<const migrate::EmbeddedFile> IndexMigrations();
std::span<const migrate::EmbeddedFile> SubscriptionMigrations();
std::span<const migrate::EmbeddedFile> DailyCountMigrations();

namespace {

constexpr const char* kVersionTable = "schema_migrations";

// Each set is parsed once, on the first call, through static locals, whose initialization C++
// makes thread-safe. A set that fails to parse stays null for the rest of the process, and Migrate
// then reports that error on every call.
const migrate::Source* SourceOf(Schema schema) {
  auto parse = [](std::span<const migrate::EmbeddedFile> files) {
    auto src = migrate::Source::Parse(files);
    return src ? std::make_unique<migrate::Source>(std::move(*src)) : nullptr;
  };
  static const auto index = parse(IndexMigrations());
  static const auto subscription = parse(SubscriptionMigrations());
  static const auto daily = parse(DailyCountMigrations());
  switch (schema) {
    case Schema::kIndex: return index.get();
    case Schema::kSubscription: return subscription.get();
    case Schema::kDailyCount: return daily.get();
  }
  return nullptr;
}

// Any failure counts as "not current" and sends the file to the full runner. That includes a
// missing table, a prepare error or an empty table. A dirty flag, or a version other than the last
// migration's, does the same.
bool IsCurrent(sqlite::Db& db, const migrate::Source& src) {
  auto st = db.Prepare("select version, dirty from schema_migrations limit 1");
  if (!st) return false;
  auto row = st->Step();
  return row && *row && !src.migrations().empty() &&
         st->Int(0) == src.migrations().back().version && st->Int(1) == 0;
}

}  // namespace

commerr::Error Migrate(const ctx::Context& c, sqlite::Db& db, Schema schema) {
  const migrate::Source* src = SourceOf(schema);
  if (!src) return commerr::Trace(commerr::New("embedded schema does not parse"));
  if (IsCurrent(db, *src)) return {};
  auto driver = migrate::SqliteDriver(db, kVersionTable);
  if (commerr::Error err = migrate::IgnoreNoChange(migrate::Up(c, *src, *driver)))
    return commerr::Trace(err);
  return {};
}

// SQLITE_FCNTL_PERSIST_WAL with 1 leaves the -wal file on disk when the last connection closes.
void KeepLogFile(sqlite::Db& db) {
  int keep = 1;
  // Both best effort: without them a log is only made again, or kept at its size.
  (void)sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  // Emptied at each checkpoint, so that a kept log takes no room.
  (void)db.Exec("PRAGMA journal_size_limit = 0");
}

}  // namespace plugins::modules::mailstorage::maildir
