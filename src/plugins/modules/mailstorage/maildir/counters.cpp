#include "plugins/modules/mailstorage/maildir/counters.h"

#include <charconv>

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

Result<std::unique_ptr<sqlite::Db>> getSubscriptionDB(const ctx::Context& c,
                                                     const std::string& inbox_dir) {
  auto db = OpenDb(Join(inbox_dir, kSubscriptionFile), true);
  if (!db) return Err(db.error());
  if (Error e = Migrate(c, **db, Schema::kSubscription)) return Err(e);
  return db;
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
