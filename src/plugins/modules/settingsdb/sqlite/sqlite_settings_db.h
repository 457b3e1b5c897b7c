// The SQLite settings database: every setting and all small shared state of a single
// node, as flat text keys holding ordered sequences of typed value rows, in one local
// file compacted once a day. Plugin type 4, name "sqliteSettingsDB".
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/osteltypes/settings_db_typed.h"
#include "libs/sqlite/pool.h"
#include "plugins/modules/settingsdb/sqlite/locks.h"
#include "plugins/modules/settingsdb/sqlite/read_cache.h"

namespace plugins::modules::settingsdb::sqlite {

using commerr::Error;
using commerr::Result;
using ctx::Context;

// The parameters of the last Open; "get_config" answers them as JSON.
struct SqliteSettingsDbParams {
  std::string DatabaseDir;
};

// "global plugin parameter not set": Open or the check without DatabaseDir.
extern const commerr::Error ErrGlobalParamNotSet;
// "pool is empty": no connection could be had.
extern const commerr::Error& EmptyPoolErr;
// "not implemented": DelSettings and Web.
extern const commerr::Error ErrNotImplemented;
// "invalid database directory": a DatabaseDir holding a NUL byte; the check and the save
// also refuse one that is relative or holds ".." or a control character, saying which.
extern const commerr::Error ErrInvalidDatabaseDir;

inline constexpr const char* kPluginName = "sqliteSettingsDB";
inline constexpr const char* kDbFileName = "settingsdb.sqlite3";
inline constexpr const char* kCheckFileName = "temp.sqlite3";
// Connections of the pool: at least this many, and one per processor where there are more,
// so that reads on every core run at once.
inline constexpr int kPoolSize = 5;
int PoolSize();
// Connections the pool may grow to while every one is leased: a hundred SMTP sessions and
// the queue's runners read settings dozens of times per message each, and waiting in turn
// for a few connections made them queue behind each other.
inline constexpr int kPoolConnectionsPerCpu = 8;
int PoolBound();
// The file is compacted when more than this many seconds have passed since the last time.
inline constexpr int64_t kVacuumIntervalSec = 86400;

// The current time in Unix seconds; injectable so tests need not wait a day.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixNow();

// DatabaseDir joined with a file name, cleaned, "/"-separated.
std::string JoinClean(const std::string& dir, const std::string& file);

class SqliteSettingsDb final : public osteltypes::TypedSettingsDb {
 public:
  explicit SqliteSettingsDb(UnixClock now = SystemUnixNow);
  ~SqliteSettingsDb() override;

  // --- Plugin ---
  Error DelSettings(const Context& c, const std::string& instance) override;
  Result<std::any> Do(const Context& c, std::string_view action, osteltypes::DoArgs args) override;
  Result<std::string> GetDesc(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context& c) override;
  Result<std::string> GetName(const Context& c) override;
  Result<int> GetPType(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context& c,
                                                     const std::string& instance) override;
  Result<std::string> GetVersion(const Context& c) override;
  bool Init(const Context& c) override;
  bool IsShared(const Context& c) override;
  Error SetSettings(const Context& c, const std::string& instance,
                    const osteltypes::FormValues& values) override;
  Result<std::any> Web(const Context& c, const std::string& instance, const std::string& action,
                       const osteltypes::FormValues& params) override;
  bool WebExists(const Context& c) override;

  // --- SettingsDbPlugin ---
  Error Open(const Context& c, const std::map<std::string, std::string>& params) override;
  Error Close(const Context& c) override;

  void Lock(const Context& c, int64_t lock_type) override;
  bool TryLock(const Context& c, int64_t lock_type) override;
  void Unlock(const Context& c, int64_t lock_type) override;

  // The path of the database file of the last Open.
  std::string DbPath() const;

  using ActionFn =
      std::function<Result<std::any>(SqliteSettingsDb&, const Context&, const osteltypes::DoArgs&)>;
  // The named actions of Do besides "get_config".
  static const std::unordered_map<std::string_view, ActionFn>& DoActions();

 protected:
  // --- TypedSettingsDb ---
  Result<osteltypes::DbValues> ReadValues(const Context& c, const std::string& key,
                                          osteltypes::DbType t, bool first_only) override;
  Result<bool> ReadBool(const Context& c, const std::string& key) override;
  Error WriteValues(const Context& c, const std::string& key, const osteltypes::DbValues& v,
                    bool scalar) override;
  Error WriteBool(const Context& c, const std::string& key, bool v) override;
  Error AppendValue(const Context& c, const std::string& key,
                    const osteltypes::DbValue& v) override;
  Error ExcludeValue(const Context& c, const std::string& key,
                     const osteltypes::DbValue& v) override;
  bool ContainsValue(const Context& c, const std::string& key,
                     const osteltypes::DbValue& v) override;
  Error DelKey(const Context& c, const std::string& key) override;

 private:
  using Lease = ::sqlite::Pool::Lease;

  // A connection of the open pool, the vacuum rule already applied on it. A read then runs
  // one statement, which is its own read transaction.
  Result<Lease> Conn(const Context& c);
  // The vacuum rule. The time of the last compaction is kept in memory, so the rule costs
  // no query until a day has passed; then the stored time is read again (another process
  // may have compacted the file) before "vacuum" runs.
  Error Vacuum(::sqlite::Db& db);
  Error RunVacuum(::sqlite::Db& db);
  // The schema, the stored compaction time, and the vacuum rule, at Open.
  Error PrepareFile(::sqlite::Db& db);
  std::shared_ptr<::sqlite::Pool> CurrentPool() const;
  std::shared_ptr<ReadCache> CurrentCache() const;
  // A read with a view in c: answered from the process's kept answers (find) when the view
  // found the file unchanged, read (read) and kept (keep) otherwise. Without a view: read.
  template <class V>
  Result<V> Kept(const Context& c,
                 const std::function<std::optional<V>(const osteltypes::SettingsReads&)>& find,
                 const std::function<Result<V>()>& read,
                 const std::function<void(osteltypes::SettingsReads&, const V&)>& keep);
  // A write's end: the kept answers go whether it succeeded or not.
  Error Wrote(Error err);
  std::shared_ptr<LockRegistry> Locks() const;

  template <class T>
  Result<std::vector<T>> GetList(const Context& c, const std::string& key, const char* sql,
                                 bool first_only);
  template <class T>
  Error SetList(const Context& c, const std::string& key, const std::vector<T>& values,
                const char* insert_sql);
  template <class T>
  Error Append(const Context& c, const std::string& key, const T& v, const char* insert_sql);
  template <class T>
  Error Exclude(const Context& c, const std::string& key, const T& v, const char* sql);
  template <class T>
  Result<bool> Contains(const Context& c, const std::string& key, const T& v, const char* sql);

  const UnixClock now_;
  mutable std::mutex mu_;  // guards cfg_, pool_, cache_ and locks_ (the pointers)
  SqliteSettingsDbParams cfg_;
  std::shared_ptr<::sqlite::Pool> pool_;
  std::shared_ptr<ReadCache> cache_;  // of the file pool_ reads
  std::shared_ptr<LockRegistry> locks_;
  std::atomic<int64_t> vacuum_time_{0};  // of the open file, Unix seconds
};

// The plugin object of the static registry.
std::shared_ptr<osteltypes::SettingsDbPlugin> New();
// The same with a clock of the caller's (tests).
std::shared_ptr<SqliteSettingsDb> NewWithClock(UnixClock now);

}  // namespace plugins::modules::settingsdb::sqlite
