// Schema migrations: numbered SQL files built into the program, applied in ascending order
// to a database that records the last version applied in a one-row version table.
//
// Files are named "<version>_<title>.up.sql" and "<version>_<title>.down.sql" (the version
// in decimal digits, usually eight; gaps are allowed). ostel_embed_sql() in CMake turns a
// folder of them into a function returning the EmbeddedFile list.
//
// The version table (created when missing, in the connection's current schema) has the
// columns version bigint (primary key) and dirty boolean: the last version applied, and
// whether a file failed. A file that fails on its own leaves the row at its version with dirty
// true, and every later run fails with ErrDirty until an operator has repaired the database and
// the row (on PostgreSQL the runner first tries the file again, see Driver::Atomic). A failure
// that says nothing of the file (a full disk, an I/O error, a lost connection, a lock or memory
// that ran short, a cancelled run) leaves the row as it was, and the next run applies the file
// again; so does a process that stops while a file runs: the file and its row are committed
// together.
// While it works the runner holds a lock (see the drivers), so two runs of one set on one
// database never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace sqlite {
class Db;
}
namespace pgsql {
class Conn;
}

namespace migrate {

// Sentinels, compared with commerr::Is. ErrNoChange: nothing was pending (callers that
// only want the schema current treat it as success; see IgnoreNoChange).
inline const commerr::Error ErrNoChange = commerr::New("no change");
// Wrapped with the text "Dirty database version <v>. Fix and force version."
inline const commerr::Error ErrDirty = commerr::New("dirty database version");
// The lock was not had within the wait (Options::lock_wait).
inline const commerr::Error ErrLockTimeout = commerr::New("timeout: can't acquire database lock");

// One file as the build embedded it: its base name and its content.
struct EmbeddedFile {
  std::string_view name;
  std::string_view text;
};

struct Migration {
  int64_t version = 0;
  std::string title;
  std::optional<std::string_view> up;
  std::optional<std::string_view> down;
};

// The files of one set, by ascending version. The texts point into the embedded files.
class Source {
 public:
  // Fails on a name of another shape or a version given twice in one direction.
  static commerr::Result<Source> Parse(std::span<const EmbeddedFile> files);
  const std::vector<Migration>& migrations() const { return migrations_; }
  // The migration of version v, or nullptr.
  const Migration* Find(int64_t v) const;

 private:
  std::vector<Migration> migrations_;
};

// The recorded state: no version (an empty table) is kNoVersion.
inline constexpr int64_t kNoVersion = -1;
struct State {
  int64_t version = kNoVersion;
  bool dirty = false;
};

// One database binding of the runner. Every call runs on the caller's thread on the
// connection the driver was made with, which must not be used elsewhere meanwhile.
class Driver {
 public:
  virtual ~Driver() = default;
  // Takes the lock of this database and version table, waiting at most wait
  // (ErrLockTimeout); then creates the version table when missing.
  virtual commerr::Error Lock(const ctx::Context& c, std::chrono::milliseconds wait) = 0;
  virtual commerr::Error Unlock(const ctx::Context& c) = 0;
  virtual commerr::Result<State> Version(const ctx::Context& c) = 0;
  // Replaces the row; kNoVersion empties the table.
  virtual commerr::Error SetVersion(const ctx::Context& c, int64_t version, bool dirty) = 0;
  // Runs the file of version (its text sql) and records record_after, clean; when the file
  // itself fails, the row is (version, dirty) and the file's error is returned. A failure that
  // says nothing of the file is returned with the row left as it was.
  virtual commerr::Error Apply(const ctx::Context& c, int64_t version, std::string_view sql,
                               int64_t record_after) = 0;
  // Whether Apply commits the file together with its row, and marks the row dirty only for a
  // file that failed on its own. A dirty row then means a failed file, whose changes were all
  // rolled back, or a file that an older build was stopped in, which ran in a transaction of
  // its own: either way none or all of its changes are there, never a part. So Up runs the
  // file once more with its row: if the changes were missing, they are made; if they were
  // there, the file meets its own objects and fails (a file written to run twice without
  // error, with "or replace" or "if not exists", leaves the same schema again), and the row
  // stays dirty.
  virtual bool Atomic() const = 0;
  // The database and version table, for log lines.
  virtual std::string Where() const = 0;
};

// The driver for a SQLite connection. The lock is the database's write lock (BEGIN
// IMMEDIATE) held for the whole run, so every set of one database file waits for the others; each
// file runs under a savepoint, so a failing file leaves none of its own changes, only the dirty
// row. Files therefore hold no BEGIN/COMMIT. A process that stops leaves the run's transaction
// uncommitted, so the whole run is undone; a dirty row is left only by a file that failed on
// its own (an error of its SQL), never by SQLITE_FULL, SQLITE_IOERR, SQLITE_BUSY and the like.
std::unique_ptr<Driver> SqliteDriver(sqlite::Db& db, std::string table);
// The driver for a PostgreSQL connection. The lock is a session advisory lock whose key is
// derived from the database name, the current schema and the table name, so different
// sets (other version tables) never wait for each other. Each file is sent as one batch in a
// transaction that also writes its version row. A file may open with begin and close with
// commit; one that ends a transaction anywhere else is refused before it runs, since its
// version could not be committed with it.
std::unique_ptr<Driver> PgDriver(pgsql::Conn& conn, std::string table);

struct Options {
  std::chrono::milliseconds lock_wait{15000};
};

// Applies every up file above the recorded version. ErrNoChange when none is pending.
commerr::Error Up(const ctx::Context& c, const Source& src, Driver& d, const Options& o = {});
// Runs the down files from the recorded version down to the first, newest first, and
// leaves the version table empty. ErrNoChange when no version is recorded.
commerr::Error Down(const ctx::Context& c, const Source& src, Driver& d, const Options& o = {});

// err, or no error when err is ErrNoChange.
inline commerr::Error IgnoreNoChange(commerr::Error err) {
  return commerr::Is(err, ErrNoChange) ? commerr::Error() : err;
}

}  // namespace migrate
