// The storage side: Open and Close, the guard with its reconnect rule, and the typed reads
// and writes of the settings table.
#include <charconv>

#include "libs/journal/journal.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"

namespace plugins::modules::settingsdb::pgsql {

const commerr::Error ErrEmptyHost = commerr::New("empty pgsql host");
const commerr::Error ErrInvalidPort = commerr::New("invalid pgsql port");
const commerr::Error ErrEmptyDbName = commerr::New("empty pgsql db name");
const commerr::Error ErrEmptyUserName = commerr::New("empty pgsql user name");
const commerr::Error ErrEmptyPassword = commerr::New("empty pgsql password");
const commerr::Error ErrInvalidMaxConn = commerr::New("invalid pgsql max conn number");
const commerr::Error ErrWaitingReconnect =
    commerr::New("previous reconnect attempt failed. waiting reconnect timeout");
const commerr::Error ErrNotOpen = commerr::New("settings database is not open");
const commerr::Error ErrNotImplemented = commerr::New("not implemented");

using commerr::Err;
using commerr::Trace;
using ::pgsql::Params;

namespace {

constexpr const char* kCreateTable =
    "create table if not exists settings ("
    "name text primary key, "
    "int_value bigint[], "
    "float_value float8[], "
    "str_value text[], "
    "bool_value boolean)";

constexpr const char* kSetStrs =
    "insert into settings(name, str_value) values($1, $2) "
    "on conflict (name) do update set str_value = excluded.str_value";
constexpr const char* kSetInts =
    "insert into settings(name, int_value) values($1, $2) "
    "on conflict (name) do update set int_value = excluded.int_value";
constexpr const char* kSetFloats =
    "insert into settings(name, float_value) values($1, $2) "
    "on conflict (name) do update set float_value = excluded.float_value";
constexpr const char* kSetBool =
    "insert into settings(name, bool_value) values($1, $2) "
    "on conflict (name) do update set bool_value = excluded.bool_value";

constexpr const char* kAppendStr =
    "insert into settings(name, str_value) values($1, array[$2::text]) "
    "on conflict (name) do update set str_value = array_append(settings.str_value, $2::text)";
constexpr const char* kAppendInt =
    "insert into settings(name, int_value) values($1, array[$2::bigint]) "
    "on conflict (name) do update set int_value = array_append(settings.int_value, $2::bigint)";
constexpr const char* kAppendFloat =
    "insert into settings(name, float_value) values($1, array[$2::float8]) "
    "on conflict (name) do update set float_value = "
    "array_append(settings.float_value, $2::float8)";

constexpr const char* kExcludeStr =
    "update settings set str_value = array_remove(settings.str_value, $2::text) where name = $1";
constexpr const char* kExcludeInt =
    "update settings set int_value = array_remove(settings.int_value, $2::bigint) where name = $1";
constexpr const char* kExcludeFloat =
    "update settings set float_value = array_remove(settings.float_value, $2::float8) "
    "where name = $1";

constexpr const char* kDel = "delete from settings where name = $1";

constexpr const char* kGetStrs = "select str_value from settings where name = $1";
constexpr const char* kGetInts = "select int_value from settings where name = $1";
constexpr const char* kGetFloats = "select float_value from settings where name = $1";
constexpr const char* kGetBool = "select bool_value from settings where name = $1";

constexpr const char* kContainsStr =
    "select count(*) from settings where name = $1 and $2::text = any(str_value)";
constexpr const char* kContainsInt =
    "select count(*) from settings where name = $1 and $2::bigint = any(int_value)";
constexpr const char* kContainsFloat =
    "select count(*) from settings where name = $1 and $2::float8 = any(float_value)";

bool IsCancellation(const Error& err) {
  return commerr::Is(err, ctx::ErrCanceled) || commerr::Is(err, ctx::ErrDeadlineExceeded);
}

// A failure after which no reconnect is tried: the caller's context, or a time-out.
bool NoReconnect(const Error& err) {
  return IsCancellation(err) || commerr::Is(err, ::pgsql::ErrConnectTimeout);
}

// createTables. Two nodes that create the table at the same moment may collide on the
// catalog; the loser finds the table made.
Error CreateTables(const Context& c, ::pgsql::Pool& pool) {
  for (int attempt = 0;; ++attempt) {
    auto conn = pool.Acquire(c);
    if (!conn) return conn.error();
    auto r = (*conn)->Exec(c, kCreateTable);
    if (r) return {};
    std::string state = ::pgsql::SqlState(r.error());
    if (attempt > 0 || (state != "23505" && state != "42P07")) return r.error();
  }
}

// A decimal integer as Go's strconv.Atoi reads it: optional sign, digits, nothing else.
std::optional<int> Atoi(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v[0] == '-') return std::nullopt;
  }
  if (v.empty() || v[0] == '+') return std::nullopt;
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

Timing DefaultTiming() {
  Timing t;
  t.unix_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  t.mono_now = [] { return std::chrono::steady_clock::now(); };
  return t;
}

std::string ConnString(const ConnParams& p) {
  ::pgsql::ConnParams cp;
  cp.host = p.Host;
  cp.port = p.Port;
  cp.default_port_when_unset = false;  // a port of 0 is tried (and refused), as given
  cp.dbname = p.Db;
  cp.user = p.User;
  cp.password = p.Pass;
  cp.sslmode = "allow";
  return ::pgsql::ConnUrl(cp);
}

std::shared_ptr<::pgsql::Pool> PgsqlSettingsDb::CurrentPool() const {
  std::lock_guard lk(mu_);
  return pool_;
}

ConnParams PgsqlSettingsDb::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool PgsqlSettingsDb::BadConnection() const {
  std::lock_guard lk(reconnect_mu_);
  return badConnection_;
}

Result<std::shared_ptr<::pgsql::Pool>> PgsqlSettingsDb::NewPool(const std::string& conninfo,
                                                                int max_conns) const {
  ::pgsql::PoolOptions o;
  o.max_conns = max_conns;
  o.max_idle_time = timing_.max_idle_time;
  o.health_check_period = timing_.health_check_period;
  return ::pgsql::Pool::New(conninfo, o);
}

Error PgsqlSettingsDb::Open(const Context& c, const std::map<std::string, std::string>& params) {
  auto get = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  // Filled in order: after a refusal the record holds the fields read before it.
  auto step = [&](auto&& fill) {
    std::lock_guard lk(mu_);
    fill(cfg_);
  };
  step([](ConnParams& p) { p = ConnParams{}; });
  std::string host = get("Host");
  step([&](ConnParams& p) { p.Host = host; });
  if (host.empty()) return Trace(ErrEmptyHost);
  auto port = Atoi(get("Port"));
  if (!port || *port == 0) return Trace(ErrInvalidPort);
  step([&](ConnParams& p) { p.Port = *port; });
  std::string db = get("Db");
  step([&](ConnParams& p) { p.Db = db; });
  if (db.empty()) return Trace(ErrEmptyDbName);
  std::string user = get("User");
  step([&](ConnParams& p) { p.User = user; });
  if (user.empty()) return Trace(ErrEmptyUserName);
  std::string pass = get("Pass");
  step([&](ConnParams& p) { p.Pass = pass; });
  if (pass.empty()) return Trace(ErrEmptyPassword);
  auto max_conn = Atoi(get("MaxConn"));
  if (!max_conn || *max_conn == 0) return Trace(ErrInvalidMaxConn);
  ConnParams cfg;
  step([&](ConnParams& p) {
    p.MaxConn = *max_conn;
    cfg = p;
  });

  std::string conninfo = ConnString(cfg);
  auto pool = NewPool(conninfo, cfg.MaxConn);
  if (!pool) return Trace(pool.error());
  // The first statement: an unreachable server or a refused login fails Open here.
  if (Error err = CreateTables(c, **pool)) {
    (*pool)->Close();
    return Trace(err);
  }
  std::shared_ptr<::pgsql::Pool> old;
  {
    std::lock_guard lk(mu_);
    connString_ = conninfo;
    old = std::exchange(pool_, *pool);
    heartbeats_.emplace_back([this, c](std::stop_token st) { HeartbeatLoop(st, c); });
  }
  if (old) old->Close();
  return {};
}

Error PgsqlSettingsDb::Close(const Context&) {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(heartbeats_);
  }
  // The heartbeat ends with Open's context; asking it to stop keeps Close from hanging on a
  // context that its owner forgot to end.
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
  std::shared_ptr<::pgsql::Pool> pool;
  {
    std::lock_guard lk(mu_);
    pool = std::exchange(pool_, nullptr);
    // Operations after Close fail rather than build a pool or a lock connection that
    // nothing would close.
    connString_.clear();
  }
  // No task of this object outlives Close: held locks are released too.
  if (auto locks = Locks()) locks->ReleaseAll();
  if (pool) pool->Close();
  return {};
}

// ---- the guard ----

Error PgsqlSettingsDb::Reconnect(const Context& c) {
  std::string conninfo;
  int max_conns = 0;
  {
    std::lock_guard lk(mu_);
    conninfo = connString_;
    max_conns = cfg_.MaxConn;
  }
  if (conninfo.empty()) return ErrNotOpen;
  std::lock_guard rl(reconnect_mu_);
  auto now = timing_.mono_now();
  // The pause runs from the last failed attempt; a refusal does not move it.
  if (badConnection_ && now - badConnectionLastTime_ < timing_.reconnect_after)
    return ErrWaitingReconnect;
  auto attempt = [&]() -> Error {
    // Another caller may have reconnected while this one waited for the lock.
    if (auto pool = CurrentPool()) {
      if (!pool->Ping(c)) return {};
      pool->Close();
    }
    auto pool = NewPool(conninfo, max_conns);
    if (!pool) return pool.error();
    {
      std::lock_guard lk(mu_);
      if (connString_ == conninfo) pool_ = *pool;
    }
    if (Error err = (*pool)->Ping(c)) return err;
    return CreateTables(c, **pool);
  };
  if (Error err = attempt()) {
    badConnection_ = true;
    badConnectionLastTime_ = timing_.mono_now();
    return err;
  }
  badConnection_ = false;
  return {};
}

Result<PgsqlSettingsDb::Lease> PgsqlSettingsDb::Conn(const Context& c) {
  if (c.Done()) return Err(c.Err());
  if (auto pool = CurrentPool()) {
    auto lease = pool->Acquire(c);
    if (lease) return std::move(*lease);
    if (NoReconnect(lease.error())) return Err(lease.error());
  }
  if (Error err = Reconnect(c)) return Err(err);
  auto pool = CurrentPool();
  if (!pool) return Err(ErrNotOpen);
  auto lease = pool->Acquire(c);
  if (!lease) return Err(lease.error());
  return std::move(*lease);
}

// ---- writes ----

Error PgsqlSettingsDb::Write(const Context& c, std::string_view sql, const Params& params) {
  auto conn = Conn(c);
  if (!conn) return conn.error();
  auto tx = ::pgsql::Tx::Begin(c, **conn);
  if (!tx) return Trace(tx.error());
  auto fail = [&](Error err) {
    Error rb = tx->Rollback(c);
    if (rb && !commerr::Is(rb, ::pgsql::ErrTxClosed)) journal::Debug(c, Trace(rb));
    return Trace(err);
  };
  if (auto r = (*conn)->ExecPrepared(c, sql, params); !r) return fail(r.error());
  if (Error err = tx->Commit(c)) return fail(err);
  return {};
}

Error PgsqlSettingsDb::WriteValues(const Context& c, const std::string& key,
                                   const osteltypes::DbValues& v, bool) {
  static constexpr const char* kSql[] = {kSetInts, kSetFloats, kSetStrs};
  return std::visit([&](const auto& l) { return Write(c, kSql[v.index()], {key, l}); }, v);
}
Error PgsqlSettingsDb::WriteBool(const Context& c, const std::string& key, bool v) {
  return Write(c, kSetBool, {key, v});
}
Error PgsqlSettingsDb::AppendValue(const Context& c, const std::string& key,
                                   const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kAppendInt, kAppendFloat, kAppendStr};
  return std::visit([&](const auto& x) { return Write(c, kSql[v.index()], {key, x}); }, v);
}
Error PgsqlSettingsDb::ExcludeValue(const Context& c, const std::string& key,
                                    const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kExcludeInt, kExcludeFloat, kExcludeStr};
  return std::visit([&](const auto& x) { return Write(c, kSql[v.index()], {key, x}); }, v);
}

Error PgsqlSettingsDb::Del(const Context& c, const std::string& key) {
  return Write(c, kDel, {key});
}

// ---- reads ----

namespace {

template <class T>
Result<std::vector<T>> ReadArray(const ::pgsql::Result& r);
template <>
Result<std::vector<std::string>> ReadArray(const ::pgsql::Result& r) {
  return r.StringArray(0, 0);
}
template <>
Result<std::vector<int64_t>> ReadArray(const ::pgsql::Result& r) {
  return r.IntArray(0, 0);
}
template <>
Result<std::vector<double>> ReadArray(const ::pgsql::Result& r) {
  return r.FloatArray(0, 0);
}

}  // namespace

template <class T>
Result<std::vector<T>> PgsqlSettingsDb::GetList(const Context& c, const std::string& key,
                                                const char* sql) {
  auto conn = Conn(c);
  if (!conn) return commerr::Unexpected(conn.error());
  auto r = (*conn)->ExecPrepared(c, sql, {key});
  if (!r) return Err(r.error());
  // No row, or a column never written: an empty list.
  if (r->Rows() == 0 || r->IsNull(0, 0)) return std::vector<T>();
  auto v = ReadArray<T>(*r);
  if (!v) return Err(v.error());
  return std::move(*v);
}

// A key's values are one array: reading it whole costs the same as reading its first.
Result<osteltypes::DbValues> PgsqlSettingsDb::ReadValues(const Context& c, const std::string& key,
                                                         osteltypes::DbType t, bool) {
  switch (t) {
    case osteltypes::DbType::kInt:
      return osteltypes::ToDbValues(GetList<int64_t>(c, key, kGetInts));
    case osteltypes::DbType::kFloat:
      return osteltypes::ToDbValues(GetList<double>(c, key, kGetFloats));
    case osteltypes::DbType::kString:
      break;
  }
  return osteltypes::ToDbValues(GetList<std::string>(c, key, kGetStrs));
}

Result<bool> PgsqlSettingsDb::ReadBool(const Context& c, const std::string& key) {
  auto conn = Conn(c);
  if (!conn) return commerr::Unexpected(conn.error());
  auto r = (*conn)->ExecPrepared(c, kGetBool, {key});
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return false;
  // A row without a boolean (the key holds values of other types) is an error.
  auto b = r->Bool(0, 0);
  if (!b) return Err(b.error());
  return *b;
}

template <class T>
bool PgsqlSettingsDb::Contains(const Context& c, const std::string& key, const T& v,
                               const char* sql, bool log_failure) {
  auto conn = Conn(c);
  if (!conn) {
    journal::Debug(c, conn.error());
    return false;
  }
  auto r = (*conn)->ExecPrepared(c, sql, {key, v});
  if (!r) {
    if (log_failure) journal::Debug(c, Trace(r.error()));
    return false;
  }
  auto n = r->Int(0, 0);
  if (!n) {
    if (log_failure) journal::Debug(c, Trace(n.error()));
    return false;
  }
  return *n > 0;
}

bool PgsqlSettingsDb::ContainsValue(const Context& c, const std::string& key,
                                    const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kContainsInt, kContainsFloat, kContainsStr};
  // As it has always been: the float form does not log its statement's failure.
  bool log_failure = osteltypes::TypeOf(v) != osteltypes::DbType::kFloat;
  return std::visit(
      [&](const auto& x) { return Contains(c, key, x, kSql[v.index()], log_failure); }, v);
}

}  // namespace plugins::modules::settingsdb::pgsql
