// Thin RAII wrapper over SQLite: a connection opened by URI with WAL and foreign keys,
// prepared statements with positional binds (one-off or kept per connection for hot
// paths), transactions and savepoints that roll back unless finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

using commerr::Error;
using commerr::Result;

struct Options {
  bool read_only = false;
  // Create the file when missing (with file_mode, before SQLite touches it).
  bool create = true;
  mode_t file_mode = 0600;
  bool wal = true;
  bool foreign_keys = true;
  // Longest total wait for a lock held by another connection; the context given with
  // SetContext ends the wait earlier.
  std::chrono::milliseconds busy_timeout{60000};
  // Told each time a caller is about to wait: before each pause for a lock held by another
  // connection and, in a Pool, before waiting for a free connection. Tests wait on it
  // rather than sleeping; it must return at once.
  std::function<void()> on_wait;
  // In a Pool that grows: a connection opened beyond its first ones is closed as it comes
  // back once no caller has found every connection leased for this long.
  std::chrono::milliseconds shrink_after{30000};
};

// "file:" URI of a file-system path; every byte outside the unreserved set and "/" is
// percent-encoded, so "?", "#" and "%" in a path stay part of the name.
std::string FileUri(std::string_view path);

class Db;

// A prepared statement. One-off statements are finalised when dropped; statements kept by
// their connection (Db::Cached) are only reset and unbound, ready for the next use.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Positional binds, 1-based as in SQL ("?").
  Error Bind(int idx, int64_t v);
  Error Bind(int idx, int v) { return Bind(idx, int64_t{v}); }
  Error Bind(int idx, double v);
  Error Bind(int idx, bool v) { return Bind(idx, int64_t{v ? 1 : 0}); }
  Error Bind(int idx, std::string_view v);
  Error Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Error Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Error Bind(int idx, std::nullopt_t);
  // Binds every argument in order from position 1.
  template <class... A>
  Error BindAll(const A&... args) {
    int idx = 0;
    Error err;
    ((err = err ? err : Bind(++idx, args)), ...);
    return err;
  }

  // Runs one step: true with a row to read, false when done.
  Result<bool> Step();
  // Steps to the end, for statements without rows.
  Error Exec();
  // Clears the state and the binds for running again.
  void Reset();

  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  // NULL reads as the empty text.
  std::string Text(int col) const;
  int Columns() const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Db;
  Stmt(const Db* db, sqlite3_stmt* s, bool* in_use) : db_(db), stmt_(s), in_use_(in_use) {}
  void Drop();
  Error Check(int rc) const;

  const Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set for a statement kept by its connection: cleared when this handle lets it go.
  bool* in_use_ = nullptr;
};

class Db {
 public:
  // Opens path (a file-system path, not a URI) through its "file:" URI.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, const Options& o = {});
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();
  // Finalises the kept statements and closes the connection; later calls fail.
  Error Close();

  // Runs one or more statements without binds.
  Error Exec(std::string_view sql);
  // A statement of its own, finalised when the Stmt is dropped.
  Result<Stmt> Prepare(std::string_view sql);
  // The statement kept by this connection for this SQL text, prepared on first use. The
  // returned handle resets it when dropped. While a handle of the text is out, a second
  // request gets a one-off statement instead.
  Result<Stmt> Cached(std::string_view sql);

  int64_t LastInsertRowId() const;
  int64_t Changes() const;
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

  // The context whose end stops waits for locks of other connections (nullptr: none).
  // The context must outlive its use here; pool leases set and clear it.
  void SetContext(const ctx::Context* c) { ctx_ = c; }
  const ctx::Context* context() const { return ctx_; }

  // The error of a failed call on this connection, with SQLite's message.
  Error LastError(int rc) const;

 private:
  Db() = default;
  static int BusyHandler(void* self, int count);

  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::milliseconds busy_timeout_{0};
  std::function<void()> on_wait_;
  const ctx::Context* ctx_ = nullptr;
  std::unordered_map<std::string, CachedStmt> cache_;
};

// BEGIN ... COMMIT. Dropping an unfinished transaction rolls it back.
class Tx {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };
  static Result<Tx> Begin(Db& db, Mode mode = Mode::kImmediate);
  Tx(Tx&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Error Commit();
  Error Rollback();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// SAVEPOINT name ... RELEASE name; dropping an unreleased savepoint rolls back to it and
// releases it. name must be a plain identifier.
class Savepoint {
 public:
  static Result<Savepoint> Begin(Db& db, std::string name = "sp");
  Savepoint(Savepoint&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), name_(std::move(o.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Error Release();
  Error Rollback();

 private:
  Savepoint(Db* db, std::string name) : db_(db), name_(std::move(name)) {}
  Db* db_ = nullptr;
  std::string name_;
};

}  // namespace sqlite
