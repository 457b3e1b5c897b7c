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

  // The dirty row is written before the file runs: all of it is in the run's transaction.
  commerr::Error Apply(const ctx::Context& c, int64_t version, std::string_view sql,
                       int64_t record_after) override {
    if (auto e = SetVersion(c, version, true)) return commerr::Trace(e);
    auto sp = sqlite::Savepoint::Begin(db_, "ostel_migration");
    if (!sp) return commerr::Trace(sp.error());
    if (auto e = db_.Exec(sql)) return commerr::Trace(e);  // the savepoint rolls back
    if (auto e = sp->Release()) return commerr::Trace(e);
    return commerr::Trace(SetVersion(c, record_after, false));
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
