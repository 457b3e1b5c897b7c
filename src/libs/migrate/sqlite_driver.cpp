// The runner on SQLite: the database's write lock is the lock, held from Lock to Unlock in
// one transaction, so the version row and the files applied become visible together.
#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>

#include "libs/migrate/migrate.h"
#include "libs/sqlite/db.h"

namespace migrate {

namespace {

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// An error that says nothing of the file: the disk, the memory, a lock or the caller's
// context ran out, or the file system failed. The next run applies the file again.
bool Transient(const ctx::Context& c, int code) {
  if (c.Done()) return true;
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

class SqliteDriverImpl final : public Driver {
 public:
  SqliteDriverImpl(sqlite::Db& db, std::string table)
      : db_(db), table_(std::move(table)), quoted_(QuoteName(table_)) {}
  ~SqliteDriverImpl() override {
    if (in_tx_) (void)db_.Exec("ROLLBACK");  // nobody to tell: Unlock first to see the error
  }

  commerr::Error Lock(const ctx::Context& c, std::chrono::milliseconds wait) override {
    if (in_tx_) return commerr::Trace(commerr::New("migration lock already held"));
    // The wait for other writers ends with the lock wait or the caller's context, whichever
    // comes first; the connection's own busy timeout may be shorter, hence the loop.
    auto [lc, cancel] = ctx::WithTimeout(c, wait);
    const ctx::Context* before = db_.context();
    db_.SetContext(&lc);
    int rc;
    for (;;) {
      rc = sqlite3_exec(db_.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if ((rc & 0xff) != SQLITE_BUSY || lc.Wait(std::chrono::milliseconds(10))) break;
    }
    db_.SetContext(before);
    cancel();
    if ((rc & 0xff) == SQLITE_BUSY) {
      if (c.Done()) return commerr::Trace(c.Err());
      return commerr::Trace(ErrLockTimeout);
    }
    if (rc != SQLITE_OK) return commerr::Trace(db_.LastError(rc));
    in_tx_ = true;
    if (auto e = db_.Exec(fmt::format(
            "CREATE TABLE IF NOT EXISTS {} (version bigint NOT NULL PRIMARY KEY, dirty boolean "
            "NOT NULL)",
            quoted_)))
      return commerr::Trace(e);
    return {};
  }

  commerr::Error Unlock(const ctx::Context&) override {
    if (!in_tx_) return {};
    in_tx_ = false;
    if (auto e = db_.Exec("COMMIT")) {
      (void)db_.Exec("ROLLBACK");  // e says what went wrong
      return commerr::Trace(e);
    }
    return {};
  }

  commerr::Result<State> Version(const ctx::Context&) override {
    auto st = db_.Prepare(fmt::format("SELECT version, dirty FROM {} LIMIT 1", quoted_));
    if (!st) return commerr::Err(st.error());
    auto row = st->Step();
    if (!row) return commerr::Err(row.error());
    State s;
    if (*row) {
      s.version = st->Int(0);
      s.dirty = st->Int(1) != 0;
    }
    return s;
  }

  commerr::Error SetVersion(const ctx::Context&, int64_t version, bool dirty) override {
    if (auto e = db_.Exec(fmt::format("DELETE FROM {}", quoted_))) return commerr::Trace(e);
    if (version == kNoVersion) return {};
    auto st = db_.Prepare(fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", quoted_));
    if (!st) return commerr::Trace(st.error());
    if (auto e = st->BindAll(version, dirty)) return commerr::Trace(e);
    if (auto e = st->Exec()) return commerr::Trace(e);
    return {};
  }

  // The file and its clean row are written under a savepoint, so a failure leaves neither.
  // The row is marked dirty only when the file failed on its own: a full disk, an I/O error,
  // a lock or short memory says nothing of the file, and the next run applies it again.
  commerr::Error Apply(const ctx::Context& c, int64_t version, std::string_view sql,
                       int64_t record_after) override {
    auto sp = sqlite::Savepoint::Begin(db_, "ostel_migration");
    if (!sp) return commerr::Trace(sp.error());
    commerr::Error err = db_.Exec(sql);
    if (!err) err = SetVersion(c, record_after, false);
    if (!err) err = sp->Release();
    if (!err) return {};
    // Read before the rollback sets the connection's code anew.
    const bool transient = Transient(c, sqlite3_extended_errcode(db_.handle()));
    // SQLite may have ended the run's transaction itself (it does so for some full-disk and
    // I/O errors): then nothing of the run stays, and a row written now would be committed
    // on its own.
    const bool run_gone = sqlite3_get_autocommit(db_.handle()) != 0;
    if (sp->Rollback()) {
      // The file's changes cannot be undone alone: the whole run is, so none of them stay.
      (void)db_.Exec("ROLLBACK");  // Unlock then has nothing to commit and reports that
      return commerr::Trace(err);
    }
    if (transient || run_gone) return commerr::Trace(err);
    if (auto e = SetVersion(c, version, true)) return commerr::Trace(e);
    return commerr::Trace(err);
  }

  bool Atomic() const override { return false; }

  std::string Where() const override {
    const char* file = sqlite3_db_filename(db_.handle(), "main");
    return fmt::format("database {}, table {}", file && *file ? file : "(memory)", quoted_);
  }

 private:
  sqlite::Db& db_;
  std::string table_;
  std::string quoted_;
  bool in_tx_ = false;
};

}  // namespace

std::unique_ptr<Driver> SqliteDriver(sqlite::Db& db, std::string table) {
  return std::make_unique<SqliteDriverImpl>(db, std::move(table));
}

}  // namespace migrate
