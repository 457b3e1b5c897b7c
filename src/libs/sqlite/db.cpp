#include "libs/sqlite/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "libs/percent/percent.h"

namespace sqlite {
namespace {

bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The pauses between retries on a locked file, growing like SQLite's own busy timeout.
constexpr std::array<int, 12> kBusyDelaysMs = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// Creates an empty database file with mode when none exists, so that it never exists with
// SQLite's wider default mode (the WAL and shared-memory files take the file's mode).
// The file is made under a temporary name and linked into place: closing any descriptor
// of the database file would drop every POSIX lock this process holds on it, the shared
// locks of open WAL connections included, and the next process to close the file would
// then take the WAL away from them.
Error CreateEmpty(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return commerr::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  int rc = ::fchmod(fd, mode);
  int saved = errno;
  ::close(fd);
  if (rc == 0) {
    rc = ::link(tmp.c_str(), path.c_str());
    saved = errno;
    if (rc != 0 && saved == EEXIST) rc = 0;  // made meanwhile by another opener
  }
  ::unlink(tmp.c_str());
  if (rc != 0) return commerr::New(fmt::format("open {}: {}", path, std::strerror(saved)));
  return {};
}

}  // namespace

std::string FileUri(std::string_view path) {
  std::string out = "file:";
  // An absolute path gets an empty authority, so a path starting with "//" is never read
  // as a host name.
  if (!path.empty() && path.front() == '/') out += "//";
  return out + percent::Encode(path, "/");
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_),
      stmt_(std::exchange(o.stmt_, nullptr)),
      in_use_(std::exchange(o.in_use_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Drop();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    in_use_ = std::exchange(o.in_use_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { Drop(); }

void Stmt::Drop() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Error Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return db_->LastError(rc);
}

Error Stmt::Bind(int idx, int64_t v) { return Check(sqlite3_bind_int64(stmt_, idx, v)); }
Error Stmt::Bind(int idx, double v) { return Check(sqlite3_bind_double(stmt_, idx, v)); }
Error Stmt::Bind(int idx, std::string_view v) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  static const char kEmpty[] = "";
  return Check(sqlite3_bind_text64(stmt_, idx, v.data() ? v.data() : kEmpty, v.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}
Error Stmt::Bind(int idx, std::nullopt_t) { return Check(sqlite3_bind_null(stmt_, idx)); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return commerr::Unexpected(db_->LastError(rc));
}

Error Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}
int Stmt::Columns() const { return sqlite3_column_count(stmt_); }

// ---- Db ----

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, const Options& o) {
  // Memory statistics take one process-wide mutex on every allocation, which serialises
  // all connections; nothing here reads them. Only possible before SQLite initialises.
  [[maybe_unused]] static const bool memstatus_off =
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  if (path.empty() || path.find('\0') != std::string::npos)
    return commerr::Unexpected(commerr::New("invalid database path"));
  if (o.create && !o.read_only) {
    if (Error err = CreateEmpty(path, o.file_mode)) return commerr::Unexpected(err);
  }
  std::unique_ptr<Db> db(new Db());
  db->path_ = path;
  db->busy_timeout_ = o.busy_timeout;
  db->on_wait_ = o.on_wait;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  flags |= o.read_only ? SQLITE_OPEN_READONLY
                       : (SQLITE_OPEN_READWRITE | (o.create ? SQLITE_OPEN_CREATE : 0));
  std::string uri = FileUri(path);
  int rc = sqlite3_open_v2(uri.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db->LastError(rc);
    return commerr::Unexpected(err);
  }
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_handler(db->db_, &Db::BusyHandler, db.get());
  if (o.foreign_keys) {
    if (Error err = db->Exec("PRAGMA foreign_keys = on;")) return commerr::Unexpected(err);
  }
  if (o.wal && !o.read_only) {
    // Several connections switching a new file at once can answer each other "database is
    // locked" without SQLite calling the busy handler, so the switch itself waits out the
    // busy timeout.
    auto switch_mode = [&db]() -> Result<std::string> {
      auto st = db->Prepare("PRAGMA journal_mode = WAL;");
      if (!st) return commerr::Unexpected(st.error());
      auto row = st->Step();
      if (!row) return commerr::Unexpected(row.error());
      return *row ? st->Text(0) : std::string();
    };
    auto switched = switch_mode();
    for (int tries = 0; !switched && (sqlite3_errcode(db->db_) & 0xff) == SQLITE_BUSY &&
                        BusyHandler(db.get(), tries);
         ++tries)
      switched = switch_mode();
    if (!switched) return commerr::Unexpected(switched.error());
    std::string mode = *switched;
    if (mode != "wal")
      return commerr::Unexpected(
          commerr::New(fmt::format("journal mode is \"{}\", not wal", mode)));
  }
  return db;
}

Db::~Db() { (void)Close(); }  // nobody to tell: Close first to see the error

Error Db::Close() {
  if (!db_) return {};
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : LastError(rc);
  db_ = nullptr;
  return err;
}

Error Db::LastError(int rc) const {
  if (db_ && sqlite3_errcode(db_) != SQLITE_OK) return commerr::New(sqlite3_errmsg(db_));
  return commerr::New(sqlite3_errstr(rc));
}

int Db::BusyHandler(void* self, int count) {
  auto* db = static_cast<Db*>(self);
  if (db->ctx_ && db->ctx_->Done()) return 0;
  int64_t waited = 0;
  for (int i = 0; i < count; ++i)
    waited += kBusyDelaysMs[std::min<size_t>(static_cast<size_t>(i), kBusyDelaysMs.size() - 1)];
  if (waited >= db->busy_timeout_.count()) return 0;
  auto pause = std::chrono::milliseconds(
      kBusyDelaysMs[std::min<size_t>(static_cast<size_t>(count), kBusyDelaysMs.size() - 1)]);
  if (db->on_wait_) db->on_wait_();
  if (db->ctx_) return db->ctx_->Wait(pause) ? 0 : 1;
  std::this_thread::sleep_for(pause);
  return 1;
}

Error Db::Exec(std::string_view sql) {
  if (!db_) return commerr::New("database is closed");
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = commerr::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  if (!db_) return commerr::Unexpected(commerr::New("database is closed"));
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return commerr::Unexpected(LastError(rc));
  Stmt st(this, s, nullptr);
  if (!s) return commerr::Unexpected(commerr::New("empty statement"));
  // Text after the first statement would silently not run.
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      return commerr::Unexpected(commerr::New("more than one statement"));
  return st;
}

Result<Stmt> Db::Cached(std::string_view sql) {
  if (!db_) return commerr::Unexpected(commerr::New("database is closed"));
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return commerr::Unexpected(LastError(rc));
    if (!s) return commerr::Unexpected(commerr::New("empty statement"));
    it = cache_.emplace(std::string(sql), CachedStmt{s, false}).first;
  }
  if (it->second.in_use) return Prepare(sql);
  it->second.in_use = true;
  return Stmt(this, it->second.stmt, &it->second.in_use);
}

int64_t Db::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Db::Changes() const { return sqlite3_changes64(db_); }

// ---- Tx ----

namespace {
Error RunCached(Db& db, std::string_view sql) {
  auto st = db.Cached(sql);
  if (!st) return st.error();
  return st->Exec();
}
}  // namespace

Result<Tx> Tx::Begin(Db& db, Mode mode) {
  std::string_view sql = mode == Mode::kImmediate   ? "BEGIN IMMEDIATE"
                         : mode == Mode::kExclusive ? "BEGIN EXCLUSIVE"
                                                    : "BEGIN";
  if (Error err = RunCached(db, sql)) return commerr::Unexpected(err);
  return Tx(&db);
}

Tx::~Tx() { (void)Rollback(); }  // nobody to tell: Rollback first to see the error

Error Tx::Commit() {
  if (!db_) return commerr::New("transaction is finished");
  if (Error err = RunCached(*db_, "COMMIT")) return err;  // still open: dropped = rolled back
  db_ = nullptr;
  return {};
}

Error Tx::Rollback() {
  if (!db_) return {};
  Db* db = std::exchange(db_, nullptr);
  if (!sqlite3_get_autocommit(db->handle())) return RunCached(*db, "ROLLBACK");
  return {};
}

// ---- Savepoint ----

Result<Savepoint> Savepoint::Begin(Db& db, std::string name) {
  if (!PlainIdentifier(name)) return commerr::Unexpected(commerr::New("invalid savepoint name"));
  if (Error err = RunCached(db, "SAVEPOINT " + name)) return commerr::Unexpected(err);
  return Savepoint(&db, std::move(name));
}

Savepoint::~Savepoint() { (void)Rollback(); }  // nobody to tell: Rollback first to see the error

Error Savepoint::Release() {
  if (!db_) return commerr::New("savepoint is finished");
  if (Error err = RunCached(*db_, "RELEASE " + name_)) return err;
  db_ = nullptr;
  return {};
}

Error Savepoint::Rollback() {
  if (!db_) return {};
  Db* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db->handle())) return {};  // already gone with its transaction
  if (Error err = RunCached(*db, "ROLLBACK TO " + name_)) return err;
  return RunCached(*db, "RELEASE " + name_);
}

}  // namespace sqlite
