// The storage side: Open and Close, the guard with its reconnect rule, and the typed reads
// and writes of the settings table.
#include <charconv>
#include <cmath>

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

// The trigger that tells every listening node which row changed, made once per database
// (under a lock, as nodes may open at the same moment). A key too long for a notice is sent
// as "" ("any"). The notices go out at the writer's commit.
constexpr const char* kCreateNotices = R"sql(
do $do$
begin
  perform pg_advisory_xact_lock(hashtext('settings_changed'), 0);
  if exists (select 1 from pg_trigger
             where tgrelid = 'settings'::regclass and tgname = 'settings_changed') then
    return;
  end if;
  create or replace function settings_changed() returns trigger language plpgsql as $fn$
  begin
    if tg_op = 'TRUNCATE' then
      perform pg_notify('settings_changed', '');
      return null;
    end if;
    if tg_op <> 'INSERT' then
      perform pg_notify('settings_changed',
                        case when octet_length(old.name) < 4000 then old.name else '' end);
    end if;
    if tg_op <> 'DELETE' then
      perform pg_notify('settings_changed',
                        case when octet_length(new.name) < 4000 then new.name else '' end);
    end if;
    return null;
  end
  $fn$;
  create trigger settings_changed after insert or update or delete on settings
    for each row execute function settings_changed();
  create trigger settings_truncated after truncate on settings
    for each statement execute function settings_changed();
end
$do$)sql";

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
    // The collision shows as a duplicate key in the catalog, a duplicate table, or a
    // duplicate of the table's row type.
    if (attempt > 0 || (state != "23505" && state != "42P07" && state != "42710")) return r.error();
  }
}

// The change notices of the table; a server that refuses them (a table of another owner)
// leaves every read to the table.
Error CreateNotices(const Context& c, ::pgsql::Pool& pool) {
  auto conn = pool.Acquire(c);
  if (!conn) return conn.error();
  return (*conn)->ExecScript(c, kCreateNotices);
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

std::shared_ptr<RowCache> PgsqlSettingsDb::Cache() const {
  std::lock_guard lk(mu_);
  return cache_;
}

bool PgsqlSettingsDb::Caching() const {
  auto cache = Cache();
  return cache && cache->Listening();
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
  std::shared_ptr<RowCache> cache;
  if (Error err = CreateNotices(c, **pool)) {
    journal::Debug(c, Trace(err));
  } else {
    RowCache::Options o;
    o.relisten_after = timing_.relisten_after;
    o.check_every = timing_.keeper_tick;
    o.on_change = timing_.on_cache_change;
    cache = std::make_shared<RowCache>(c, conninfo, std::move(o));
  }
  std::shared_ptr<::pgsql::Pool> old;
  {
    std::lock_guard lk(mu_);
    connString_ = conninfo;
    old = std::exchange(pool_, *pool);
    std::swap(cache_, cache);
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
  std::shared_ptr<RowCache> cache;
  {
    std::lock_guard lk(mu_);
    pool = std::exchange(pool_, nullptr);
    cache = std::exchange(cache_, nullptr);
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

Error PgsqlSettingsDb::Write(const Context& c, const std::string& key, std::string_view sql,
                            const Params& params) {
  auto conn = Conn(c);
  if (!conn) return conn.error();
  // This node's own readers see the write at once, committed or not: a failed commit may
  // still have taken effect.
  struct Dropper {
    std::shared_ptr<RowCache> cache;
    const std::string& key;
    ~Dropper() {
      if (cache) cache->Drop(key);
    }
  } dropper{Cache(), key};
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
  return std::visit([&](const auto& l) { return Write(c, key, kSql[v.index()], {key, l}); }, v);
}
Error PgsqlSettingsDb::WriteBool(const Context& c, const std::string& key, bool v) {
  return Write(c, key, kSetBool, {key, v});
}
Error PgsqlSettingsDb::AppendValue(const Context& c, const std::string& key,
                                   const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kAppendInt, kAppendFloat, kAppendStr};
  return std::visit([&](const auto& x) { return Write(c, key, kSql[v.index()], {key, x}); }, v);
}
Error PgsqlSettingsDb::ExcludeValue(const Context& c, const std::string& key,
                                    const osteltypes::DbValue& v) {
  static constexpr const char* kSql[] = {kExcludeInt, kExcludeFloat, kExcludeStr};
  return std::visit([&](const auto& x) { return Write(c, key, kSql[v.index()], {key, x}); }, v);
}

Error PgsqlSettingsDb::DelKey(const Context& c, const std::string& key) {
  return Write(c, key, kDel, {key});
}

// ---- reads ----

Result<RowPtr> PgsqlSettingsDb::ReadRow(const Context& c, const std::string& key) {
  if (c.Done()) return Err(c.Err());
  auto cache = Cache();
  if (cache) {
    if (auto row = cache->Find(key)) return row;
  }
  uint64_t ticket = cache ? cache->Ticket() : 0;
  auto conn = Conn(c);
  if (!conn) return commerr::Unexpected(conn.error());
  auto r = (*conn)->ExecPrepared(c, kReadRow, {key});
  if (!r) return Err(r.error());
  auto row = std::make_shared<const SettingsRow>(*r);
  if (cache) cache->Keep(ticket, key, row);
  return row;
}

namespace {

// The column of T of a row; the result is copied, as the row is shared.
template <class T>
const Result<std::vector<T>>& Column(const SettingsRow& row);
template <>
const Result<std::vector<int64_t>>& Column(const SettingsRow& row) {
  return row.ints;
}
template <>
const Result<std::vector<double>>& Column(const SettingsRow& row) {
  return row.floats;
}
template <>
const Result<std::vector<std::string>>& Column(const SettingsRow& row) {
  return row.strs;
}

template <class T>
Result<osteltypes::DbValues> Values(const Result<RowPtr>& row) {
  if (!row) return commerr::Unexpected(row.error());
  const auto& col = Column<T>(**row);
  if (!col) return Err(col.error());
  return osteltypes::DbValues(*col);
}

// Equality as the server's = any(...) has it: NaN equals NaN.
template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>)
    if (std::isnan(a) && std::isnan(b)) return true;
  return a == b;
}

}  // namespace

// A key's values are one array: reading it whole costs the same as reading its first.
Result<osteltypes::DbValues> PgsqlSettingsDb::ReadValues(const Context& c, const std::string& key,
                                                        osteltypes::DbType t, bool) {
  auto row = ReadRow(c, key);
  switch (t) {
    case osteltypes::DbType::kInt:
      return Values<int64_t>(row);
    case osteltypes::DbType::kFloat:
      return Values<double>(row);
    case osteltypes::DbType::kString:
      break;
  }
  return Values<std::string>(row);
}

Result<bool> PgsqlSettingsDb::ReadBool(const Context& c, const std::string& key) {
  auto row = ReadRow(c, key);
  if (!row) return commerr::Unexpected(row.error());
  if (!(*row)->present) return false;
  if (!(*row)->boolean) return Err((*row)->boolean.error());
  return *(*row)->boolean;
}

bool PgsqlSettingsDb::ContainsValue(const Context& c, const std::string& key,
                                   const osteltypes::DbValue& v) {
  auto row = ReadRow(c, key);
  if (!row) {
    journal::Debug(c, row.error());
    return false;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& col = Column<T>(**row);
        if (!col) {
          journal::Debug(c, Trace(col.error()));
          return false;
        }
        for (const auto& have : *col)
          if (Same(have, x)) return true;
        return false;
      },
      v);
}

}  // namespace plugins::modules::settingsdb::pgsql
