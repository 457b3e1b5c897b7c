/*
 * Implements the PostgreSQL queue plugin: the settings form and its storage, the life of the
 * connection pool, and the queue and duplicate-mark operations, which hand their work to the store
 * functions through Use. Open builds the connection text and pool size from the stored settings,
 * then calls ReplacePool to install a new pool and migrate. Later operations get a pool from Made,
 * which makes one lazily, or from Checked, which pings it and replaces it when the ping fails. mu_
 * guards the pool pointer and the connection fields, and reconnect_mu_ guards the reconnection
 * state. Wherever both are held, reconnect_mu_ is taken first.
 */
#include "plugins/modules/smtpqueue/pgsql/plugin.h"

#include <algorithm>
#include <charconv>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/errors.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/errors.h"
#include "libs/rawmessage/imap_view.h"
#include "plugins/modules/smtpqueue/pgsql/console.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Err;
using commerr::Trace;
using osteltypes::SettingsDescriptor;

const commerr::Error ErrWaitingReconnect =
    commerr::New("previous reconnect attempt failed. waiting reconnect timeout");
const commerr::Error ErrNotOpen = commerr::New("queue store is not open");

std::string ConnString(const std::string& user, const std::string& pass, const std::string& host,
                       int64_t port, const std::string& db) {
  ::pgsql::ConnParams p;
  p.user = user;
  p.password = pass;
  p.host = host;
  p.port = static_cast<int>(port);
  p.dbname = db;
  p.sslmode = "allow";
  p.default_port_when_unset = false;
  return ::pgsql::ConnUrl(p);
}

// Worked numbers: PoolSize(1) is 3, which is what the tests expect after posting MaxConn "1", and
// PoolSize(5) stays 5.
int64_t PoolSize(int64_t max_conn) { return std::max<int64_t>(max_conn, 3); }

// Close has already swapped pool_ to null when it ran, so the destructor closes a pool only if
// Close was never called.
PgsqlQueue::~PgsqlQueue() {
  if (pool_) pool_->Close();
}

// Returns a copy of the shared pointer, so the caller keeps its pool alive even if ReplacePool
// swaps pool_ out in the meantime.
std::shared_ptr<Pool> PgsqlQueue::CurrentPool() const {
  std::lock_guard lk(mu_);
  return pool_;
}

bool PgsqlQueue::BadConnection() const {
  std::lock_guard lk(reconnect_mu_);
  return badConnection_;
}

// Both fields are copied under mu_ and the pool is built outside the lock, so a slow Pool::New
// does not block CurrentPool. An empty connString_ means Open never stored one.
Result<std::shared_ptr<Pool>> PgsqlQueue::NewPool() const {
  std::string conn;
  int64_t size;
  {
    std::lock_guard lk(mu_);
    conn = connString_;
    size = pool_size_;
  }
  if (conn.empty()) return Err(ErrNotOpen);
  ::pgsql::PoolOptions o;
  o.max_conns = static_cast<int>(size);
  o.max_idle_time = std::chrono::seconds(10);
  o.health_check_period = std::chrono::seconds(5);
  auto p = Pool::New(conn, o);
  if (!p) return Err(p.error());
  return p;
}

// Double-checked creation: the first look takes no reconnect_mu_, and the second look under it
// makes sure two racing tasks build only one pool. The lock order is reconnect_mu_ before mu_, the
// same as in Checked.
Result<std::shared_ptr<Pool>> PgsqlQueue::Made() {
  auto pool = CurrentPool();
  if (pool) return pool;
  std::lock_guard lk(reconnect_mu_);
  pool = CurrentPool();
  if (pool) return pool;
  auto p = NewPool();
  if (!p) return Err(p.error());
  std::lock_guard lk2(mu_);
  pool_ = *p;
  return *p;
}

// If the ping succeeds, the pool is kept and the bad flag is cleared. If it fails with a live
// context and no time-out, the pool is replaced under reconnect_mu_, unless a recent failed
// attempt is still pausing reconnection or another task has already fixed the pool.
Result<std::shared_ptr<Pool>> PgsqlQueue::Checked(const Context& c) {
  auto pool = Made();
  if (!pool) return pool;
  Error err = (*pool)->Ping(c);
  if (!err) {
    // The pool dials again by itself: a server that came back ends the waiting.
    std::lock_guard lk(reconnect_mu_);
    badConnection_ = false;
    return pool;
  }
  // The caller gave up, or the server is slow: a new pool would not help.
  if (c.Err() || commerr::Is(err, ::pgsql::ErrConnectTimeout)) return Err(err);
  std::lock_guard lk(reconnect_mu_);
  // Example with reconnect_after at 5000 ms: an attempt fails at t=0. A call at t=4000 gets
  // ErrWaitingReconnect, and a call at t=5001 tries again.
  if (badConnection_ && timing_.mono_now() - badConnectionLastTime_ < timing_.reconnect_after)
    return Err(ErrWaitingReconnect);
  // Another task may have reconnected meanwhile.
  if (auto cur = CurrentPool(); cur && !cur->Ping(c)) {
    badConnection_ = false;
    return cur;
  }
  // The timestamp is refreshed on every failed attempt, so the pause counts from the latest
  // failure, not the first.
  if (Error e = ReplacePool(c, true)) {
    badConnection_ = true;
    badConnectionLastTime_ = timing_.mono_now();
    return Err(e);
  }
  badConnection_ = false;
  return CurrentPool();
}

// The new pool is installed before it is pinged or migrated, so on failure it stays as pool_ and
// the old one is already closed. The old pool is closed outside mu_. Migrate opens its own
// connection from the copied text.
Error PgsqlQueue::ReplacePool(const Context& c, bool ping) {
  auto p = NewPool();
  if (!p) return Trace(p.error());
  std::shared_ptr<Pool> old;
  std::string conn;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(pool_, *p);
    conn = connString_;
  }
  if (old) old->Close();
  if (ping)
    if (Error err = (*p)->Ping(c)) return Trace(err);
  if (Error err = Migrate(c, conn)) return Trace(err);
  return {};
}

Error PgsqlQueue::DelSettings(const Context&, const std::string&) { return {}; }

// The store's settings root is added to the arguments before the action runs. ErrGlobalParamNotSet
// is returned as it stands, so callers can compare it with ==. Other errors are rewrapped with
// Err.
Result<std::any> PgsqlQueue::Do(const Context& c, std::string_view action,
                                osteltypes::DoArgs args) {
  const auto& actions = DoActions();
  if (!actions.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  args["sdb_plugin_root"] = osteltypes::Text(Root());
  auto r = actions.find(action)->second(*this, c, args);
  if (!r) {
    if (r.error() == common::ErrGlobalParamNotSet) return r;
    return Err(r.error());
  }
  return r;
}

Result<std::string> PgsqlQueue::GetDesc(const Context&) {
  return std::string("PostgreSQL smtp queue");
}
Result<std::string> PgsqlQueue::GetName(const Context&) { return std::string(kPluginName); }
Result<int> PgsqlQueue::GetPType(const Context&) { return int{osteltypes::kSmtpQueue}; }
Result<std::string> PgsqlQueue::GetVersion(const Context&) { return std::string("1.3.0"); }
bool PgsqlQueue::IsShared(const Context&) { return true; }
bool PgsqlQueue::WebExists(const Context&) { return true; }

// Records the node id from the context values, or an empty text when there are none. It always
// returns true.
bool PgsqlQueue::Init(const Context& c) {
  auto cv = ctx_funcs::FindCtxValues(c);
  std::lock_guard lk(mu_);
  nodeId_ = cv ? cv->NodeID : std::string();
  return true;
}

namespace {

// Each row holds the type, key, label and current value, and a minimum for the IntMin rows. The
// order is fixed: Host at index 0, Port at 1 and Pass at 4, and the tests index the rows this way.
SettingsDescriptor FormRows(const std::string& host, int64_t port, const std::string& db,
                            const std::string& user, int64_t max_conn, int64_t max_items) {
  return {
      {osteltypes::kSettingText, "Host", "Адрес сервера", host},
      {osteltypes::kSettingInt, "Port", "Порт сервера", port},
      {osteltypes::kSettingText, "Db", "Имя базы данных", db},
      {osteltypes::kSettingText, "User", "Имя пользователя", user},
      // The stored password never enters the form.
      {osteltypes::kSettingPassword, "Pass", "Пароль", ""},
      {osteltypes::kSettingIntMin, "MaxConn", "Максимальное количество одновременных подключений",
       max_conn, 3},
      {osteltypes::kSettingIntMin, "MaxQueueItems", "Количество обрабатываемых писем за проход",
       max_items, 20},
  };
}

}  // namespace

Result<SettingsDescriptor> PgsqlQueue::GetEmptySettings(const Context&) {
  return FormRows("localhost", 5432, "ostel_smtp_queue", "postgres", 5, 20);
}

// Keys are read as Root()+"|Key". The first read that fails ends the call with its error. Keys
// never saved read as empty text or 0, as the tests show.
Result<ConnSettings> ReadConnSettings(const Context& c) {
  auto& db = *ctx_funcs::GetCtxValues(c)->Settings;
  ConnSettings s;
  const std::string& root = Root();
  auto host = db.GetString(c, root + "|Host");
  if (!host) return Err(host.error());
  auto port = db.GetInt(c, root + "|Port");
  if (!port) return Err(port.error());
  auto name = db.GetString(c, root + "|Db");
  if (!name) return Err(name.error());
  auto user = db.GetString(c, root + "|User");
  if (!user) return Err(user.error());
  auto pass = db.GetString(c, root + "|Pass");
  if (!pass) return Err(pass.error());
  auto max_conn = db.GetInt(c, root + "|MaxConn");
  if (!max_conn) return Err(max_conn.error());
  auto max_items = db.GetInt(c, root + "|MaxQueueItems");
  if (!max_items) return Err(max_items.error());
  s.Host = *host;
  s.Port = *port;
  s.Db = *name;
  s.User = *user;
  s.Pass = *pass;
  s.MaxConn = *max_conn;
  s.MaxQueueItems = *max_items;
  return s;
}

Result<SettingsDescriptor> PgsqlQueue::GetSettings(const Context& c, const std::string&) {
  auto s = ReadConnSettings(c);
  if (!s) return Err(s.error());
  return FormRows(s->Host, s->Port, s->Db, s->User, s->MaxConn, s->MaxQueueItems);
}

// Fields are written one at a time in form order. A failure returns at once, leaving earlier
// fields stored and later ones untouched. A key missing from the form counts as empty text.
Error PgsqlQueue::SetSettings(const Context& c, const std::string&,
                              const osteltypes::FormValues& values) {
  auto& db = *ctx_funcs::GetCtxValues(c)->Settings;
  auto val = [&](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  const std::string& root = Root();
  if (Error e = db.SetString(c, root + "|Host", val("Host"))) return Trace(e);
  auto port = common::ParseDecimal(val("Port"));
  if (!port) return Trace(port.error());
  if (Error e = db.SetInt(c, root + "|Port", *port)) return Trace(e);
  if (Error e = db.SetString(c, root + "|Db", val("Db"))) return Trace(e);
  if (Error e = db.SetString(c, root + "|User", val("User"))) return Trace(e);
  // An empty password keeps the stored one: the form never shows it.
  if (std::string pass = val("Pass"); !pass.empty())
    if (Error e = db.SetString(c, root + "|Pass", pass)) return Trace(e);
  auto max_conn = common::ParseDecimal(val("MaxConn"));
  if (!max_conn) return Trace(max_conn.error());
  // MaxConn is stored after PoolSize, so "1" is saved as 3. MaxQueueItems gets no minimum here: 5
  // is stored as 5.
  if (Error e = db.SetInt(c, root + "|MaxConn", PoolSize(*max_conn))) return Trace(e);
  auto max_items = common::ParseDecimal(val("MaxQueueItems"));
  if (!max_items) return Trace(max_items.error());
  if (Error e = db.SetInt(c, root + "|MaxQueueItems", *max_items)) return Trace(e);
  return {};
}

// Each console request pays a full check, not Use's cheaper path, and gets a fresh operations
// object over the checked pool.
Result<std::any> PgsqlQueue::Web(const Context& c, const std::string&, const std::string& action,
                                 const osteltypes::FormValues& params) {
  auto pool = Checked(c);
  if (!pool) return Err(pool.error());
  return web::Web(c, *PageOps(*pool), action, params);
}

// connString_ and pool_size_ are set before ReplacePool because it reads them through NewPool.
// Open neither takes reconnect_mu_ nor resets badConnection_.
Error PgsqlQueue::Open(const Context& c) {
  auto s = ReadConnSettings(c);
  if (!s) return Trace(s.error());
  {
    std::lock_guard lk(mu_);
    connString_ = ConnString(s->User, s->Pass, s->Host, s->Port, s->Db);
    pool_size_ = PoolSize(s->MaxConn);
  }
  // No ping: the first operation's check finds a dead server.
  if (Error err = ReplacePool(c, false)) return Trace(err);
  return {};
}

// connString_ is kept, so after Close the next operation's Made builds a new pool without another
// Open.
Error PgsqlQueue::Close(const Context&) {
  std::shared_ptr<Pool> p;
  {
    std::lock_guard lk(mu_);
    p = std::exchange(pool_, nullptr);
  }
  if (p) p->Close();
  return {};
}

Result<std::vector<osteltypes::QueueItem>> PgsqlQueue::GetQueueItems(const Context& c) {
  auto items = Use(c, [&](Pool& pool) { return getQueueItems(c, pool); });
  if (!items) return Err(items.error());
  return items;
}

// An unknown qid yields a null reader-writer rather than an error, as the tests expect.
Result<std::shared_ptr<osteltypes::MessageReaderWriter>> PgsqlQueue::GetQueueItemReaderWriter(
    const Context& c, const std::string& qid) {
  auto rw = Use(c, [&](Pool& pool) { return getQueueItemRW(c, pool, qid); });
  if (!rw) return Err(rw.error());
  return rw;
}

// Both in-memory reader-writers touch no pool.
Result<std::shared_ptr<osteltypes::MessageReaderWriter>> PgsqlQueue::GetNewMsgReaderWriter(
    const Context& c) {
  return helpers::NewBytesReaderWriter(c);
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> PgsqlQueue::GetTempReaderWriter(
    const Context& c) {
  return helpers::NewBytesReaderWriter(c);
}

Result<std::shared_ptr<osteltypes::ImapMessage>> PgsqlQueue::GetAsImapMessage(
    const Context&, std::shared_ptr<osteltypes::ReadSeeker> source) {
  auto v = rawmessage::NewQueuedMessage(std::move(source));
  if (!v) return Err(v.error());
  return v;
}

// The node id is copied before Use. Use locks the non-recursive mu_ through Made, so holding mu_
// around it would deadlock.
Error PgsqlQueue::UpdateQueueRetry(const Context& c, const std::string& qid, int64_t retry_count,
                                   int64_t last_try) {
  std::string node;
  {
    std::lock_guard lk(mu_);
    node = nodeId_;
  }
  if (Error err = Use(c, [&](Pool& pool) {
        return updateQueueRetry(c, pool, node, qid, retry_count, last_try);
      }))
    return Trace(err);
  return {};
}

Error PgsqlQueue::DeleteQueueItem(const Context& c, const std::string& qid) {
  if (Error err = Use(c, [&](Pool& pool) { return deleteQueueItem(c, pool, qid); }))
    return Trace(err);
  return {};
}

Result<bool> PgsqlQueue::IsSeen(const Context& c, const std::string& message_id,
                                const std::string& rcpt) {
  auto dup = Use(c, [&](Pool& pool) {
    return checkDup(c, pool, message_id, helpers::utf8::AsciiLower(rcpt));
  });
  if (!dup) return Err(dup.error());
  return dup;
}

// Expired marks are deleted first. If that deletion fails, the insert is not tried.
Error PgsqlQueue::MarkAsSeen(const Context& c, const std::string& message_id,
                             const std::string& rcpt) {
  if (Error err = Use(c, [&](Pool& pool) -> Error {
        if (Error e = deleteExpiredMidRcptMaps(c, pool)) return e;
        return insertMidRcptMap(c, pool, message_id, helpers::utf8::AsciiLower(rcpt));
      }))
    return Trace(err);
  return {};
}

Error PgsqlQueue::MarkAsSeenAndDelete(const Context& c, const std::string& message_id,
                                      const std::string& rcpt, const std::string& qid) {
  return settle(c, message_id, rcpt, qid, true);
}

Error PgsqlQueue::SettleMarkedCopy(const Context& c, const std::string& message_id,
                                   const std::string& rcpt, const std::string& qid) {
  return settle(c, message_id, rcpt, qid, false);
}

// wait_for_disk is true for MarkAsSeenAndDelete and false for SettleMarkedCopy.
Error PgsqlQueue::settle(const Context& c, const std::string& message_id, const std::string& rcpt,
                         const std::string& qid, bool wait_for_disk) {
  if (Error err = Use(c, [&](Pool& pool) {
        return markAndDelete(c, pool, message_id, helpers::utf8::AsciiLower(rcpt), qid,
                             wait_for_disk);
      }))
    return Trace(err);
  return {};
}

std::shared_ptr<osteltypes::SmtpQueuePlugin> New() { return std::make_shared<PgsqlQueue>(); }

}  // namespace plugins::modules::smtpqueue::pgsql
