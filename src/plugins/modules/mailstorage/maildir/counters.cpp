#include "plugins/modules/mailstorage/maildir/counters.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <map>
#include <list>
#include <mutex>

#include "libs/durable/durable.h"
#include "plugins/modules/mailstorage/maildir/idle_dbs.h"
#include "plugins/modules/mailstorage/maildir/migrate.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

const Error ErrUnknownCountType = commerr::New("unknown count type");

namespace {

Result<std::unique_ptr<sqlite::Db>> OpenDb(const std::string& path, bool foreign_keys) {
  sqlite::Options o;
  o.foreign_keys = foreign_keys;
  o.busy_timeout = std::chrono::seconds(30);
  auto db = sqlite::Db::Open(path, o);
  if (!db) return Err(db.error());
  KeepLogFile(**db);
  return db;
}

// One statement with binds inside a savepoint of its own.
template <class... A>
Error Run(sqlite::Db& db, std::string_view sql, const A&... args) {
  auto sp = sqlite::Savepoint::Begin(db, "dsmc");
  if (!sp) return Trace(sp.error());
  auto st = db.Cached(sql);
  if (!st) return Trace(st.error());
  if (Error e = st->BindAll(args...)) return Trace(e);
  if (Error e = st->Exec()) return Trace(e);
  *st = sqlite::Stmt();
  if (Error e = sp->Release()) return Trace(e);
  return {};
}

}  // namespace

namespace {

// Subscription connections that closed mailboxes handed back.
IdleDbs& IdleSubscriptions() {
  static IdleDbs conns(64, std::chrono::seconds(60));
  return conns;
}

}  // namespace

Result<SubscriptionDb> getSubscriptionDB(const ctx::Context& c, const std::string& inbox_dir) {
  SubscriptionDb out;
  const std::string path = Join(inbox_dir, kSubscriptionFile);
  struct stat before{};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed)
    if (auto db = IdleSubscriptions().Take(path, before)) {
      out.db = std::move(db);
      out.path = path;
      out.dev = before.st_dev;
      out.ino = before.st_ino;
      out.reusable = true;
      return out;
    }
  auto db = OpenDb(path, true);
  if (!db) return Err(db.error());
  if (Error e = Migrate(c, **db, Schema::kSubscription)) return Err(e);
  out.db = std::move(*db);
  struct stat after{};
  // A file made by this open gets its identity at the next open, which finds it there.
  if (existed && ::stat(path.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
      after.st_ino == before.st_ino) {
    out.path = path;
    out.dev = after.st_dev;
    out.ino = after.st_ino;
    out.reusable = true;
  }
  return out;
}

Error putSubscriptionDB(SubscriptionDb conn) {
  if (!conn.db) return {};
  if (!conn.reusable || !Quiet(*conn.db)) {
    Error err = conn.db->Close();
    return err ? Trace(err) : Error();
  }
  IdleSubscriptions().Put(std::move(conn.path), conn.dev, conn.ino, std::move(conn.db));
  return {};
}

Error subscribeFolder(sqlite::Db& db, const std::string& name) {
  return Run(db, "insert into subscription(folder) values(?)", name);
}

Error unsubscribeFolder(sqlite::Db& db, const std::string& name) {
  return Run(db, "delete from subscription where folder = ?", name);
}

Result<std::vector<std::string>> getSubscribedFolders(sqlite::Db& db) {
  auto st = db.Cached("select folder from subscription");
  if (!st) return Err(st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Err(row.error());
    if (!*row) break;
    out.push_back(st->Text(0));
  }
  return out;
}

Result<std::unique_ptr<sqlite::Db>> getDailySentMsgCountDB(const ctx::Context& c,
                                                          const std::string& inbox_dir) {
  auto db = OpenDb(Join(inbox_dir, kDailyCountFile), false);
  if (!db) return Err(db.error());
  if (Error e = Migrate(c, **db, Schema::kDailyCount)) return Err(e);
  // The single row comes back if something removed it.
  if (Error e = Run(**db,
                    "insert into daily_sent_msg_count(internal_count, external_count) select 0, "
                    "0 where not exists (select 1 from daily_sent_msg_count)"))
    return Err(e);
  return db;
}

namespace {

struct KeptCounterDb {
  std::mutex mu;  // the connection and what was committed
  std::unique_ptr<sqlite::Db> db;
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::steady_clock::time_point used;
  uint64_t committed = 0;  // the last ticket whose amounts are committed (or failed)
  Error result;            // of that commit
  // Amounts of callers waiting for the connection: whoever takes it next commits them all
  // in one transaction.
  std::mutex pending_mu;
  uint64_t drawn = 0;
  int64_t internal = 0;
  int64_t external = 0;
};

constexpr auto kKeepIdle = std::chrono::minutes(1);

std::mutex kept_mu;
std::map<std::string, std::shared_ptr<KeptCounterDb>>& KeptCounterDbs() {
  static std::map<std::string, std::shared_ptr<KeptCounterDb>> kept;
  return kept;
}

// The entry of the file, after letting go of the entries idle too long.
std::shared_ptr<KeptCounterDb> KeptEntry(const std::string& path) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(kept_mu);
  auto& kept = KeptCounterDbs();
  for (auto it = kept.begin(); it != kept.end();) {
    // An entry in use is held by its caller too; it is idle only when the map alone has it.
    bool idle = it->second.use_count() == 1 && now - it->second->used > kKeepIdle;
    it = idle ? kept.erase(it) : std::next(it);
  }
  auto& e = kept[path];
  if (!e) e = std::make_shared<KeptCounterDb>();
  e->used = now;
  return e;
}

}  // namespace

Error incKeptDSMC(const ctx::Context& c, const std::string& inbox_dir, int64_t internal_count,
                  int64_t external_count) {
  if (Error e = durable::MakeDirs(inbox_dir)) return Trace(e);
  const std::string path = Join(inbox_dir, kDailyCountFile);
  auto kept = KeptEntry(path);
  uint64_t ticket = 0;
  {
    std::lock_guard lk(kept->pending_mu);
    kept->internal += internal_count;
    kept->external += external_count;
    ticket = ++kept->drawn;
  }
  std::lock_guard lk(kept->mu);
  // Another caller committed these amounts with its own meanwhile.
  if (kept->committed >= ticket) return kept->result;
  int64_t internal = 0, external = 0;
  uint64_t covers = 0;
  {
    std::lock_guard plk(kept->pending_mu);
    std::swap(internal, kept->internal);
    std::swap(external, kept->external);
    covers = kept->drawn;
  }
  kept->committed = covers;
  kept->result = [&]() -> Error {
    struct stat st{};
    bool same = kept->db && ::stat(path.c_str(), &st) == 0 && st.st_dev == kept->dev &&
                st.st_ino == kept->ino;
    if (!same) {
      // A file replaced already: nothing of it is wanted.
      if (kept->db) (void)kept->db->Close();
      kept->db.reset();
      auto db = getDailySentMsgCountDB(c, inbox_dir);
      if (!db) return Trace(db.error());
      if (::stat(path.c_str(), &st) != 0) return Trace(commerr::New("counter file vanished"));
      // The counts are a daily tally, not mail: a commit need not wait for the log's sync
      // (one per accepted message of a local sender). The log stays consistent; a power
      // cut may take back the last few counts, a crashed process none.
      if (Error e = (*db)->Exec("PRAGMA synchronous = NORMAL")) return Trace(e);
      kept->db = std::move(*db);
      kept->dev = st.st_dev;
      kept->ino = st.st_ino;
    }
    if (Error e = incDSMC(*kept->db, internal, external)) {
      // The next call starts from a fresh connection; the increment's failure is the one told.
      (void)kept->db->Close();
      kept->db.reset();
      return Trace(e);
    }
    return {};
  }();
  return kept->result;
}

Error resetDSMC(sqlite::Db& db) {
  return Run(db, "update daily_sent_msg_count set internal_count = 0, external_count = 0");
}

Error incDSMC(sqlite::Db& db, int64_t internal_count, int64_t external_count) {
  return Run(db,
             "update daily_sent_msg_count set internal_count = ? + internal_count, "
             "external_count = ? + external_count",
             internal_count, external_count);
}

Result<int64_t> getDSMC(sqlite::Db& db, const std::string& count_type) {
  // The column name comes from outside; only the two known names reach the statement.
  const char* sql = nullptr;
  if (count_type == "internal_count")
    sql = "select internal_count from daily_sent_msg_count limit 1";
  else if (count_type == "external_count")
    sql = "select external_count from daily_sent_msg_count limit 1";
  else
    return Err(ErrUnknownCountType);
  auto st = db.Cached(sql);
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return int64_t{0};
  std::string text = st->Text(0);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) v = 0;
  return v;
}

}  // namespace plugins::modules::mailstorage::maildir
