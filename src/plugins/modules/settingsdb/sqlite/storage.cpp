// The storage operations: the file and its schema, the daily compaction, and the typed
// reads and writes of value rows. Every operation that reaches the file runs the vacuum
// rule first; reads answered from memory leave it to the check of their view.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libs/journal/journal.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::settingsdb::sqlite {

// Open returns this one untraced when the parameter map has no "DatabaseDir" entry, so callers can
// compare its text directly.
const commerr::Error ErrGlobalParamNotSet = commerr::New("global plugin parameter not set");
// A reference to the pool library's own error, so commerr::Is matches both the errors the pool
// returns and the ones Conn returns when there is no pool or Take yields nothing.
const commerr::Error& EmptyPoolErr = ::sqlite::ErrPoolEmpty;
const commerr::Error ErrNotImplemented = commerr::New("not implemented");
// Open returns this traced when the directory string holds a NUL byte.
const commerr::Error ErrInvalidDatabaseDir = commerr::New("invalid database directory");

using commerr::Err;
using commerr::Trace;
using ::sqlite::Db;
using ::sqlite::Stmt;
using ::sqlite::Tx;

namespace {

// Schema statements, run in order inside one savepoint when the database is opened.
constexpr const char* kCreateSystem =
    "create table if not exists system ("
    "vacuum_time integer default (strftime('%s', 'now')))";
// This count and the insert after it seed the single system row only while the table is empty.
// Reopening a file therefore keeps its stored vacuum time instead of adding a second row.
constexpr const char* kCountSystem = "select count() from system";
constexpr const char* kInsertSystem = "insert into system(vacuum_time) values(?)";
// Each key gets one id here. The unique index on name keeps one row per key, which both the lookup
// in Append and RecreateName's delete-then-insert rely on.
constexpr const char* kCreateNames =
    "create table if not exists names (id integer primary key, name text not null)";
constexpr const char* kCreateNamesIndex =
    "create unique index if not exists idx_names_name on names(name)";
// Each insert in this file fills only one typed column and leaves the others NULL. The seq column
// orders a key's rows across all types, and deleting a names row takes its value rows with it
// through the cascade.
constexpr const char* kCreateValues =
    "create table if not exists param_values ("
    "id integer primary key, "
    "name_id integer, "
    "seq integer not null, "
    "int_value integer, "
    "float_value real, "
    "str_value text, "
    "bool_value integer, "
    "constraint fk_names foreign key (name_id) references names(id) on delete cascade)";
// Every read and the cascade look value rows up by key; without it each is a full scan.
constexpr const char* kCreateValuesIndex =
    "create index if not exists idx_param_values_name_id on param_values(name_id, seq)";
// Text membership (StrListContains: the ban check of every client, address lists) is a
// seek instead of a walk over every row of the key.
constexpr const char* kCreateValuesStrIndex =
    "create index if not exists idx_param_values_name_str on param_values(name_id, str_value)";

// The single system row records the last compaction. Vacuum reads it to learn of one done by
// another connection or process, and RunVacuum writes it.
constexpr const char* kSelectVacuumTime = "select vacuum_time from system limit 1";
constexpr const char* kUpdateVacuumTime = "update system set vacuum_time = ?";

// Removes the key's name row; the cascade removes its value rows.
constexpr const char* kDeleteName = "delete from names where name = ?";
constexpr const char* kInsertName = "insert into names(name) values(?)";
constexpr const char* kSelectNameId = "select id from names where name = ? limit 1";
// Gives one past the key's largest seq, or 0 when it has no rows. For example, seqs 0 and 2 give
// 3, so the gaps an exclude leaves are never filled.
constexpr const char* kNextSeq =
    "select coalesce(max(seq) + 1, 0) from param_values where name_id = ?";

// Each insert takes name id, seq and value, bound in that order by SetList and Append.
constexpr const char* kInsertStr =
    "insert into param_values(name_id, seq, str_value) values(?, ?, ?)";
constexpr const char* kInsertInt =
    "insert into param_values(name_id, seq, int_value) values(?, ?, ?)";
constexpr const char* kInsertFloat =
    "insert into param_values(name_id, seq, float_value) values(?, ?, ?)";
constexpr const char* kInsertBool =
    "insert into param_values(name_id, seq, bool_value) values(?, ?, ?)";
// By value type, in the order of osteltypes::DbType.
constexpr const char* kInsertOf[] = {kInsertInt, kInsertFloat, kInsertStr};

// The list reads walk every row of the key in seq order. A row written in another type yields NULL
// in the column asked for.
constexpr const char* kGetStrs =
    "select param_values.str_value from names join param_values "
    "on param_values.name_id = names.id where names.name = ? order by param_values.seq";
constexpr const char* kGetInts =
    "select param_values.int_value from names join param_values "
    "on param_values.name_id = names.id where names.name = ? order by param_values.seq";
constexpr const char* kGetFloats =
    "select param_values.float_value from names join param_values "
    "on param_values.name_id = names.id where names.name = ? order by param_values.seq";
// Only the first row in seq order decides a boolean read; a key with no rows gives no row at all.
constexpr const char* kGetBool =
    "select param_values.bool_value from names join param_values "
    "on param_values.name_id = names.id where names.name = ? order by param_values.seq limit 1";

// Each exclude deletes every row of the key whose column equals the value. A missing key matches
// nothing, and no name row is created for it.
constexpr const char* kExcludeStr =
    "delete from param_values where name_id in (select id from names where name = ?) "
    "and str_value = ?";
constexpr const char* kExcludeInt =
    "delete from param_values where name_id in (select id from names where name = ?) "
    "and int_value = ?";
constexpr const char* kExcludeFloat =
    "delete from param_values where name_id in (select id from names where name = ?) "
    "and float_value = ?";

// Contains counts matching rows; the caller treats any count above zero as present.
constexpr const char* kContainsStr =
    "select count() from names join param_values on param_values.name_id = names.id "
    "where names.name = ? and param_values.str_value = ?";
constexpr const char* kContainsInt =
    "select count() from names join param_values on param_values.name_id = names.id "
    "where names.name = ? and param_values.int_value = ?";
constexpr const char* kContainsFloat =
    "select count() from names join param_values on param_values.name_id = names.id "
    "where names.name = ? and param_values.float_value = ?";

// Column picks the Stmt accessor for each element type GetList reads. Only string, int64_t and
// double are specialised, so GetList can be used with those three types only.
template <class T>
T Column(const Stmt& st, int col);
template <>
std::string Column<std::string>(const Stmt& st, int col) {
  return st.Text(col);
}
template <>
int64_t Column<int64_t>(const Stmt& st, int col) {
  return st.Int(col);
}
template <>
double Column<double>(const Stmt& st, int col) {
  return st.Double(col);
}

// Runs a cached statement with binds to its end.
template <class... A>
Error Run(Db& db, const char* sql, const A&... args) {
  // Preparing, binding and executing errors come back untraced; the callers that report them wrap
  // them in Trace.
  auto st = db.Cached(sql);
  if (!st) return st.error();
  if (Error err = st->BindAll(args...)) return err;
  return st->Exec();
}

// The first column of the first row of a cached statement; nullopt without rows.
template <class... A>
Result<std::optional<int64_t>> QueryInt(Db& db, const char* sql, const A&... args) {
  auto st = db.Cached(sql);
  if (!st) return commerr::Unexpected(st.error());
  if (Error err = st->BindAll(args...)) return commerr::Unexpected(err);
  // Step fails, yields false when there are no more rows, or yields true with a row to read.
  auto row = st->Step();
  if (!row) return commerr::Unexpected(row.error());
  // With no row the result is an empty optional; callers read it with value_or(0).
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->Int(0));
}

// All schema statements run inside the settingsdb_schema savepoint, which is released only after
// every one of them succeeds. The time given seeds the system row of a new file.
Error CreateSchema(Db& db, int64_t now) {
  auto sp = ::sqlite::Savepoint::Begin(db, "settingsdb_schema");
  if (!sp) return sp.error();
  if (Error err = Run(db, kCreateSystem)) return err;
  auto rows = QueryInt(db, kCountSystem);
  if (!rows) return rows.error();
  // value_or(0) covers a count query that returns no row, treating it as an empty table.
  if (rows->value_or(0) == 0) {
    if (Error err = Run(db, kInsertSystem, now)) return err;
  }
  // names is created before param_values because the foreign key refers to it, and each index is
  // created after its table.
  for (const char* sql :
       {kCreateNames, kCreateNamesIndex, kCreateValues, kCreateValuesIndex, kCreateValuesStrIndex})
    if (Error err = Run(db, sql)) return err;
  return sp->Release();
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// Whole seconds since the Unix epoch, taken from the system clock.
int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Normalises the joined path lexically. For example, "/d/./" and "f" give "/d/f", so the test's
// "/./" suffix reaches the same file. An empty dir leaves a bare relative file name in the working
// folder, and "." is returned only when the join comes out empty.
std::string JoinClean(const std::string& dir, const std::string& file) {
  namespace fs = std::filesystem;
  std::string joined = (fs::path(dir) / file).lexically_normal().generic_string();
  return joined.empty() ? std::string(".") : joined;
}

// Never fewer than kPoolSize connections. hardware_concurrency may report 0, and the max then
// still leaves kPoolSize.
int PoolSize() {
  return std::max<int>(kPoolSize, static_cast<int>(std::thread::hardware_concurrency()));
}

// Allows kPoolConnectionsPerCpu connections per hardware thread, counting one thread when none is
// reported. For example, 4 threads give 4 * kPoolConnectionsPerCpu.
int PoolBound() {
  return kPoolConnectionsPerCpu *
         std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Copies the shared pointer under mu_, so a caller keeps its pool alive even if Open or Close
// swaps pool_ meanwhile.
std::shared_ptr<::sqlite::Pool> SqliteSettingsDb::CurrentPool() const {
  std::lock_guard lk(mu_);
  return pool_;
}

std::shared_ptr<ReadCache> SqliteSettingsDb::CurrentCache() const {
  std::lock_guard lk(mu_);
  return cache_;
}

// Built from the directory that Open last stored in cfg_.
std::string SqliteSettingsDb::DbPath() const {
  std::lock_guard lk(mu_);
  return JoinClean(cfg_.DatabaseDir, kDbFileName);
}

// The time is taken before the VACUUM and stored both in the file and in vacuum_time_. Conn runs
// this before its caller begins any transaction, as SQLite refuses VACUUM inside one.
Error SqliteSettingsDb::RunVacuum(Db& db) {
  int64_t now = now_();
  if (Error err = db.Exec("vacuum")) return Trace(err);
  if (Error err = Run(db, kUpdateVacuumTime, now)) return Trace(err);
  vacuum_time_ = now;
  return {};
}

// First a cheap check on the time kept in memory. Then the stored time is read, since another
// connection or process may have compacted already. With last time t and the daily interval the
// tests use, now t+86400 skips and t+86401 compacts.
Error SqliteSettingsDb::Vacuum(Db& db) {
  // Compacted only when strictly more than a day has passed.
  if (vacuum_time_.load(std::memory_order_relaxed) + kVacuumIntervalSec >= now_()) return {};
  auto last = QueryInt(db, kSelectVacuumTime);
  if (!last) return Trace(last.error());
  // A missing system row counts as time 0, which makes the compaction due.
  int64_t stored = last->value_or(0);
  // The kept time only moves forward, so an older stored value never undoes a newer one.
  if (stored > vacuum_time_.load()) vacuum_time_ = stored;
  if (stored + kVacuumIntervalSec >= now_()) return {};
  return RunVacuum(db);
}

// Loads the stored time over whatever an earlier file left in vacuum_time_. The rule then runs, so
// opening a file that is overdue compacts it straight away.
Error SqliteSettingsDb::PrepareFile(Db& db) {
  if (Error err = CreateSchema(db, now_())) return Trace(err);
  auto last = QueryInt(db, kSelectVacuumTime);
  if (!last) return Trace(last.error());
  vacuum_time_ = last->value_or(0);
  return Vacuum(db);
}

// Every operation that reaches the file takes its connection here, which is what applies the
// vacuum rule to all of them. A missing pool (before Open or after Close) and a failed Take (such
// as on an ended context) both give EmptyPoolErr, and a vacuum failure is returned in place of the
// lease.
Result<SqliteSettingsDb::Lease> SqliteSettingsDb::Conn(const Context& c) {
  auto pool = CurrentPool();
  if (!pool) return Err(EmptyPoolErr);
  auto lease = pool->Take(c);
  if (!lease) return Err(EmptyPoolErr);
  if (Error err = Vacuum(**lease)) return commerr::Unexpected(err);
  return std::move(*lease);
}

// The new pool and read cache are fully built before anything is swapped. On any failure the new
// pool is closed and the previous pool and cache stay in use, and on success a second Open
// switches files.
Error SqliteSettingsDb::Open(const Context& c, const std::map<std::string, std::string>& params) {
  auto it = params.find("DatabaseDir");
  if (it == params.end()) return ErrGlobalParamNotSet;
  {
    std::lock_guard lk(mu_);
    cfg_ = SqliteSettingsDbParams{it->second};
  }
  // A NUL byte would silently cut the path short on its way to the file system.
  if (HasNul(it->second)) return Trace(ErrInvalidDatabaseDir);
  std::string path = JoinClean(it->second, kDbFileName);
  auto pool = ::sqlite::Pool::Open(path, PoolSize(), {}, {}, PoolBound());
  if (!pool) return Trace(pool.error());
  Error err;
  {
    auto lease = (*pool)->Take(c);
    if (!lease)
      err = Trace(EmptyPoolErr);
    else
      err = PrepareFile(**lease);
  }
  std::shared_ptr<ReadCache> cache;
  if (!err) {
    // The cache gets its own connection outside the pool, so it sees commits from the pool's
    // connections as well as from other processes.
    auto watch = Db::Open(path);
    if (watch)
      cache = std::make_shared<ReadCache>(std::move(*watch));
    else
      err = Trace(watch.error());
  }
  if (err) {
    if (Error closed = (*pool)->Close()) journal::Debug(c, Trace(closed));
    return err;
  }
  // The swap happens under mu_; the old pool and cache are closed only after the lock is released.
  std::shared_ptr<::sqlite::Pool> old;
  std::shared_ptr<ReadCache> old_cache;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(pool_, *pool);
    old_cache = std::exchange(cache_, cache);
  }
  if (old_cache) (void)old_cache->Close();  // it only asked; nothing of it to lose
  if (old)
    if (Error closed = old->Close()) journal::Debug(c, Trace(closed));
  return {};
}

// Detaches both under the lock, so a second Close finds nulls and returns no error. An error from
// closing the cache is ignored.
Error SqliteSettingsDb::Close(const Context&) {
  std::shared_ptr<::sqlite::Pool> pool;
  std::shared_ptr<ReadCache> cache;
  {
    std::lock_guard lk(mu_);
    pool = std::exchange(pool_, nullptr);
    cache = std::exchange(cache_, nullptr);
  }
  if (cache) (void)cache->Close();
  if (!pool) return {};
  if (Error err = pool->Close()) return Trace(err);
  return {};
}

// ---- reads ----

template <class V>
Result<V> SqliteSettingsDb::Kept(
    const Context& c, const std::function<std::optional<V>(const osteltypes::SettingsReads&)>& find,
    const std::function<Result<V>()>& read,
    const std::function<void(osteltypes::SettingsReads&, const V&)>& keep) {
  // Without a view in the context, or without an open cache, the read goes straight to the file
  // and nothing is kept.
  osteltypes::SettingsReads* view = osteltypes::SettingsReads::Of(c);
  std::shared_ptr<ReadCache> cache = view ? CurrentCache() : nullptr;
  if (!cache) return read();
  bool hold = view->SharedAnswersHold([&] {
    // Answered from memory, reads would never reach the compaction rule: a view runs it
    // when it is due.
    if (vacuum_time_.load(std::memory_order_relaxed) + kVacuumIntervalSec < now_()) (void)Conn(c);
    return cache->Check();
  });
  // If the shared answers do not hold, the read goes to the file.
  if (!hold) return read();
  // The generation is taken before the read. If a commit or a Drop moves it while the read is
  // running, Keep refuses to store the stale answer.
  ReadCache::Answers answers = cache->Current();
  if (std::optional<V> found = find(*answers.kept)) return std::move(*found);
  Result<V> r = read();
  // Only successful reads are kept, so errors are never answered from memory.
  if (r) cache->Keep(answers.generation, [&](osteltypes::SettingsReads& k) { keep(k, *r); });
  return r;
}

template <class T>
Result<std::vector<T>> SqliteSettingsDb::GetList(const Context& c, const std::string& key,
                                                 const char* sql, bool first_only) {
  // first_only stops after the first row; the single-value reads use it.
  auto rc = Conn(c);
  if (!rc) return commerr::Unexpected(rc.error());
  auto st = (*rc)->Cached(sql);
  if (!st) return Err(st.error());
  if (Error err = st->Bind(1, key)) return Err(err);
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    // A key with no rows yields an empty vector; the tests read it as the zero value.
    if (!*row) return out;
    out.push_back(Column<T>(*st, 0));  // a row of another type reads as the zero value
    if (first_only) return out;
  }
}

// Kept answers are indexed by key, type and first_only, so a list read and a single-value read of
// the same key do not share an answer.
Result<osteltypes::DbValues> SqliteSettingsDb::ReadValues(const Context& c, const std::string& key,
                                                          osteltypes::DbType t, bool first_only) {
  using osteltypes::DbValues;
  int type = static_cast<int>(t);
  return Kept<DbValues>(
      c, [&](const auto& k) { return k.FindValues(key, type, first_only); },
      [&]() -> Result<DbValues> {
        switch (t) {
          case osteltypes::DbType::kInt:
            return osteltypes::ToDbValues(GetList<int64_t>(c, key, kGetInts, first_only));
          case osteltypes::DbType::kFloat:
            return osteltypes::ToDbValues(GetList<double>(c, key, kGetFloats, first_only));
          case osteltypes::DbType::kString:
            // kString breaks out of the switch, so the string query after it serves strings and
            // any type not listed.
            break;
        }
        return osteltypes::ToDbValues(GetList<std::string>(c, key, kGetStrs, first_only));
      },
      [&](auto& k, const DbValues& v) { k.KeepValues(key, type, first_only, v); });
}

// Reads only the first row's boolean column. A missing key or a NULL column gives 0, which is
// false; any value above 0 is true.
Result<bool> SqliteSettingsDb::ReadBool(const Context& c, const std::string& key) {
  return Kept<bool>(
      c, [&](const auto& k) { return k.FindBool(key); },
      [&]() -> Result<bool> {
        auto rc = Conn(c);
        if (!rc) return commerr::Unexpected(rc.error());
        auto v = QueryInt(**rc, kGetBool, key);
        if (!v) return Err(v.error());
        return v->value_or(0) > 0;
      },
      [&](auto& k, bool v) { k.KeepBool(key, v); });
}

// ---- writes ----

namespace {

// Replaces the key's rows by a fresh name row; returns its id.
Result<int64_t> RecreateName(Db& db, const std::string& key) {
  // Deleting first lets the cascade clear the key's rows of every type. The insert then gives a
  // fresh id, even for an empty list, which still leaves a name row.
  if (Error err = Run(db, kDeleteName, key)) return commerr::Unexpected(err);
  if (Error err = Run(db, kInsertName, key)) return commerr::Unexpected(err);
  return db.LastInsertRowId();
}

}  // namespace

template <class T>
Error SqliteSettingsDb::SetList(const Context& c, const std::string& key,
                                const std::vector<T>& values, const char* insert_sql) {
  // Conn runs before the transaction begins, so any compaction happens outside it.
  auto db = Conn(c);
  if (!db) return db.error();
  // IMMEDIATE takes the write lock up front, so a busy file is waited for, not failed.
  auto tx = Tx::Begin(**db);
  if (!tx) return Trace(tx.error());
  auto id = RecreateName(**db, key);
  if (!id) return Trace(id.error());
  // A replaced list always numbers its rows from 0 upward.
  int64_t seq = 0;
  for (const T& v : values)
    if (Error err = Run(**db, insert_sql, *id, seq++, v)) return Trace(err);
  if (Error err = tx->Commit()) return Trace(err);
  return {};
}

// The cache is dropped whatever the outcome, failed writes included.
Error SqliteSettingsDb::Wrote(Error err) {
  // After the commit: a read that began before it and ends after the drop is not kept.
  if (auto cache = CurrentCache()) cache->Drop();
  return err;
}

Error SqliteSettingsDb::WriteValues(const Context& c, const std::string& key,
                                    const osteltypes::DbValues& v, bool) {
  // The variant's index selects the insert, so the order of DbValues alternatives must match
  // kInsertOf (int, float, string).
  return Wrote(
      std::visit([&](const auto& l) { return SetList(c, key, l, kInsertOf[v.index()]); }, v));
}
Error SqliteSettingsDb::WriteBool(const Context& c, const std::string& key, bool v) {
  // A boolean is stored as 1 or 0 in bool_value, under a fresh name row like any other set.
  return Wrote(SetList(c, key, std::vector<int64_t>{v ? 1 : 0}, kInsertBool));
}

template <class T>
Error SqliteSettingsDb::Append(const Context& c, const std::string& key, const T& v,
                               const char* insert_sql) {
  // The lookup or creation of the name, the next seq and the insert all happen in one transaction.
  // This is how concurrent appenders get distinct seqs and a failed insert leaves no new name row.
  auto db = Conn(c);
  if (!db) return db.error();
  auto tx = Tx::Begin(**db);
  if (!tx) return Trace(tx.error());
  auto id = QueryInt(**db, kSelectNameId, key);
  if (!id) return Trace(id.error());
  int64_t name_id;
  if (id->has_value()) {
    name_id = **id;
  } else {
    if (Error err = Run(**db, kInsertName, key)) return Trace(err);
    name_id = (*db)->LastInsertRowId();
  }
  auto seq = QueryInt(**db, kNextSeq, name_id);
  if (!seq) return Trace(seq.error());
  if (Error err = Run(**db, insert_sql, name_id, seq->value_or(0), v)) return Trace(err);
  if (Error err = tx->Commit()) return Trace(err);
  return {};
}

Error SqliteSettingsDb::AppendValue(const Context& c, const std::string& key,
                                    const osteltypes::DbValue& v) {
  return Wrote(
      std::visit([&](const auto& x) { return Append(c, key, x, kInsertOf[v.index()]); }, v));
}

// One statement, atomic on its own.
template <class T>
Error SqliteSettingsDb::Exclude(const Context& c, const std::string& key, const T& v,
                                const char* sql) {
  auto db = Conn(c);
  if (!db) return db.error();
  // A key or value with no match deletes nothing and is not an error.
  if (Error err = Run(**db, sql, key, v)) return Trace(err);
  return {};
}

Error SqliteSettingsDb::ExcludeValue(const Context& c, const std::string& key,
                                     const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kExcludeInt, kExcludeFloat, kExcludeStr};
  return Wrote(std::visit([&](const auto& x) { return Exclude(c, key, x, kSql[v.index()]); }, v));
}

Error SqliteSettingsDb::DelKey(const Context& c, const std::string& key) {
  // The lambda runs immediately, so Wrote drops the cache after the delete, and also when it
  // fails.
  return Wrote([&]() -> Error {
    auto db = Conn(c);
    if (!db) return db.error();
    // The cascade removes the value rows of every type.
    if (Error err = Run(**db, kDeleteName, key)) return Trace(err);
    return {};
  }());
}

// ---- contains ----

template <class T>
Result<bool> SqliteSettingsDb::Contains(const Context& c, const std::string& key, const T& v,
                                        const char* sql) {
  auto rc = Conn(c);
  if (!rc) {
    // Getting no connection is logged; a failure of the vacuum rule is not.
    if (commerr::Is(rc.error(), EmptyPoolErr)) journal::Debug(c, rc.error());
    return commerr::Unexpected(rc.error());
  }
  auto n = QueryInt(**rc, sql, key, v);
  if (!n) {
    // A failed query is logged, then returned.
    journal::Debug(c, Trace(n.error()));
    return commerr::Unexpected(n.error());
  }
  return n->value_or(0) > 0;
}

bool SqliteSettingsDb::ContainsValue(const Context& c, const std::string& key,
                                     const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kContainsInt, kContainsFloat, kContainsStr};
  // A failed test answers false and is not kept.
  auto in = Kept<bool>(
      c, [&](const auto& k) { return k.FindContains(key, v); },
      [&] {
        return std::visit([&](const auto& x) { return Contains(c, key, x, kSql[v.index()]); }, v);
      },
      [&](auto& k, bool r) { k.KeepContains(key, v, r); });
  // Any failure answers false, and Kept does not store it.
  return in && *in;
}

}  // namespace plugins::modules::settingsdb::sqlite
