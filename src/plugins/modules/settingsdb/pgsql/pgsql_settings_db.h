// The PostgreSQL settings database: every setting and all small shared state as flat
// text keys holding typed values (a text, integer or float list, a boolean) in one table,
// shared by every node that uses the same database. Plugin type 4, name "pgsqlSettingsDB".
// Besides the storage operations it keeps this node's heartbeat key fresh and offers
// advisory locks that bind every node of the database. Rows read are kept in a RowCache
// while the node listens for the table's change notices, so that the settings read at every
// use cost no round trip and a change made on any node still holds everywhere at once.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libs/osteltypes/settings_db_typed.h"
#include "libs/pgsql/pool.h"
#include "plugins/modules/settingsdb/pgsql/locks.h"
#include "plugins/modules/settingsdb/pgsql/row_cache.h"

namespace plugins::modules::settingsdb::pgsql {

using commerr::Error;
using commerr::Result;
using ctx::Context;

// The parameters of the last Open; "get_config" answers them as JSON without Pass.
struct ConnParams {
  std::string Host;
  int Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  int MaxConn = 0;
};

extern const commerr::Error ErrEmptyHost;         // "empty pgsql host"
extern const commerr::Error ErrInvalidPort;       // "invalid pgsql port"
extern const commerr::Error ErrEmptyDbName;       // "empty pgsql db name"
extern const commerr::Error ErrEmptyUserName;     // "empty pgsql user name"
extern const commerr::Error ErrEmptyPassword;     // "empty pgsql password"
extern const commerr::Error ErrInvalidMaxConn;    // "invalid pgsql max conn number"
extern const commerr::Error ErrWaitingReconnect;  // "previous reconnect attempt failed. ..."
extern const commerr::Error ErrNotOpen;           // "settings database is not open"
extern const commerr::Error ErrNotImplemented;    // "not implemented"

inline constexpr const char* kPluginName = "pgsqlSettingsDB";
inline constexpr const char* kHeartbeatKeyPrefix = "node|lastSeen|";

// Times and clocks of the object; tests shorten them.
struct Timing {
  // Between two heartbeat writes.
  std::chrono::milliseconds heartbeat_period{180000};
  // The pause after a failed reconnect attempt.
  std::chrono::milliseconds reconnect_after{5000};
  // How often a lock keeper checks its connection.
  std::chrono::milliseconds keeper_tick{5000};
  // Pool settings: idle connections are closed after max_idle_time, the pool looks at its
  // connections every health_check_period.
  std::chrono::milliseconds max_idle_time{10000};
  std::chrono::milliseconds health_check_period{5000};
  // Between two attempts to listen for the table's changes again after the listening
  // connection was lost (rows are read from the table meanwhile).
  std::chrono::milliseconds relisten_after{1000};
  // Told when the kept rows change: notices taken in, listening started or stopped, with
  // whether the node listens (tests).
  std::function<void(bool listening)> on_cache_change;
  // The heartbeat's value: the current time in Unix seconds.
  std::function<int64_t()> unix_now;
  // The clock of the reconnect pause.
  std::function<std::chrono::steady_clock::time_point()> mono_now;
};
Timing DefaultTiming();

// The connection URL of a parameter set: every component percent-encoded, sslmode=allow.
std::string ConnString(const ConnParams& p);

class PgsqlSettingsDb final : public osteltypes::TypedSettingsDb {
 public:
  explicit PgsqlSettingsDb(Timing t = DefaultTiming());
  ~PgsqlSettingsDb() override;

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

  using ActionFn =
      std::function<Result<std::any>(PgsqlSettingsDb&, const Context&, const osteltypes::DoArgs&)>;
  // The named actions of Do besides "get_config".
  static const std::unordered_map<std::string_view, ActionFn>& ActionMap();

  // The parameters of the last Open.
  ConnParams Config() const;
  // Whether the last reconnect attempt failed (tests).
  bool BadConnection() const;
  // Whether rows read are kept: the node listens for the table's changes (tests).
  bool Caching() const;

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
  using Lease = ::pgsql::Pool::Lease;

  // The guard of every operation: the caller's context, then a checked connection of the
  // pool, through the reconnect rule when the pool cannot give one.
  Result<Lease> Conn(const Context& c);
  Error Reconnect(const Context& c);
  std::shared_ptr<::pgsql::Pool> CurrentPool() const;
  Result<std::shared_ptr<::pgsql::Pool>> NewPool(const std::string& conninfo, int max_conns) const;
  std::shared_ptr<AdvisoryLocks> Locks() const;

  std::shared_ptr<RowCache> Cache() const;
  // One statement on key ($1) in a transaction of its own.
  Error Write(const Context& c, const std::string& key, std::string_view sql,
              const ::pgsql::Params& params);
  // The key's row, kept or read from the table.
  Result<RowPtr> ReadRow(const Context& c, const std::string& key);

  void HeartbeatLoop(std::stop_token st, Context c);
  void SetLastSeen(const Context& c);

  const Timing timing_;
  mutable std::mutex mu_;  // guards the fields below up to reconnect_mu_
  ConnParams cfg_;
  std::string connString_;
  std::string nodeId_;
  std::shared_ptr<::pgsql::Pool> pool_;
  std::shared_ptr<AdvisoryLocks> locks_;
  std::shared_ptr<RowCache> cache_;
  std::vector<std::jthread> heartbeats_;

  mutable std::mutex reconnect_mu_;  // serialises reconnects; guards the two below
  bool badConnection_ = false;
  std::chrono::steady_clock::time_point badConnectionLastTime_;
};

// The plugin object of the static registry.
std::shared_ptr<osteltypes::SettingsDbPlugin> New();
// The same with shorter times or other clocks (tests).
std::shared_ptr<PgsqlSettingsDb> NewWithTiming(Timing t);

}  // namespace plugins::modules::settingsdb::pgsql
