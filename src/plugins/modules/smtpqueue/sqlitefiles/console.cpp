/*
 * Implements the console's operations on the SQLite queue database. Every function opens a
 * connection of its own through Connect, held in OwnDb so it is closed on return, and the calls
 * that run more than one statement do so inside one transaction via WithTx. Listing and searching
 * read rows in receive order through kColumns and ReadItems. Clearing deletes rows first and
 * removes their spool files after the commit. The page and bulk search operations hand
 * getSearchItemsChunk, clearItem and retryItem to the shared common helpers through Ops, and
 * StoreOps exposes the whole set to the web pages.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/console.h"

#include "libs/journal/journal.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Err;
using commerr::Trace;
using osteltypes::QueueItem;

namespace {

// ReadItems reads these columns by position, so their order here must match the order of the
// QueueItem fields it fills; tls, at index 6, becomes a bool.
constexpr const char* kColumns =
    "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
    "rcpt_email from queue";

// A connection of the call's own, closed when dropped (a failed close is logged).
struct OwnDb {
  // Holds the context by reference, so an OwnDb must not outlive the context it was made with.
  OwnDb(const Context& c, std::unique_ptr<sqlite::Db> db) : c(c), db(std::move(db)) {}
  // The move leaves the source's db empty, so only the moved-to OwnDb closes the connection.
  OwnDb(OwnDb&& o) noexcept : c(o.c), db(std::move(o.db)) {}
  const Context& c;
  std::unique_ptr<sqlite::Db> db;
  ~OwnDb() {
    if (db)
      if (Error err = db->Close()) journal::Debug(c, Trace(err));
  }
};

Result<OwnDb> Connect(const Context& c) {
  auto db = OpenQueueDb(c);
  if (!db) return Err(db.error());
  return OwnDb(c, std::move(*db));
}

// Runs fn on a connection of the call's own inside one transaction.
template <class Fn>
Error WithTx(const Context& c, Fn&& fn) {
  // The transaction is declared after the connection, so it is destroyed first; when fn fails,
  // Commit is never reached.
  auto own = Connect(c);
  if (!own) return Trace(own.error());
  auto tx = sqlite::Tx::Begin(*own->db);
  if (!tx) return Trace(tx.error());
  if (Error err = fn(*own->db)) return Trace(err);
  if (Error err = tx->Commit()) return Trace(err);
  return {};
}

// Reads the first column of the first row, and a query that yields no row counts as 0. When a
// pattern is given, it is bound to both placeholders, as the sender-or-recipient search needs.
Result<int64_t> Count(sqlite::Db& db, const char* sql, const std::string* pattern = nullptr) {
  auto st = db.Prepare(sql);
  if (!st) return Err(st.error());
  if (pattern)
    if (Error e = st->BindAll(*pattern, *pattern)) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row ? st->Int(0) : 0;
}

// Appends rows to out until Step reports no more; rows appended before a failed step stay in out.
Error ReadItems(sqlite::Stmt& st, std::vector<QueueItem>& out) {
  for (;;) {
    auto row = st.Step();
    if (!row) return row.error();
    if (!*row) return {};
    out.push_back(QueueItem{st.Text(0), st.Int(1), st.Int(2), st.Text(3), st.Text(4), st.Text(5),
                            st.Int(6) != 0, st.Int(7), st.Text(8), st.Text(9)});
  }
}

// Rows first (one transaction), then their spool files; missing files are passed over.
Error ClearWhere(const Context& c, const std::string& where, const std::string* qid) {
  std::vector<std::string> names;
  Error err = WithTx(c, [&](sqlite::Db& db) -> Error {
    auto sel = db.Prepare("select file_name from queue" + where);
    if (!sel) return sel.error();
    if (qid)
      if (Error e = sel->BindAll(*qid)) return e;
    for (;;) {
      auto row = sel->Step();
      if (!row) return row.error();
      if (!*row) break;
      names.push_back(sel->Text(0));
    }
    auto del = db.Prepare("delete from queue" + where);
    if (!del) return del.error();
    if (qid)
      if (Error e = del->BindAll(*qid)) return e;
    return del->Exec();
  });
  if (err) return Trace(err);
  // When no row matched, the queue folder is not looked up and no file call is made.
  if (names.empty()) return {};
  auto dir = QueueDir(c, Root());
  if (!dir) return Trace(dir.error());
  if (Error e = RemoveSpoolFiles(SpoolDir(*dir), names)) return Trace(e);
  return {};
}

// The lambdas capture c by reference, so the returned EntryOps must not outlive c; each of them
// opens a new connection per call.
common::EntryOps Ops(const Context& c) {
  return {[&c](const std::string& s, uint64_t off, uint64_t lim) {
            return getSearchItemsChunk(c, s, off, lim);
          },
          [&c](const std::string& qid) { return clearItem(c, qid); },
          [&c](const std::string& qid) { return retryItem(c, qid); }};
}

}  // namespace

// The three counts are read in one transaction so they agree with each other: rows at retry 0, 3
// and 1 give all 3, fresh 1, waiting 2.
std::pair<QueueCounts, Error> queueStatus(const Context& c) {
  QueueCounts n;
  Error err = WithTx(c, [&](sqlite::Db& db) -> Error {
    auto all = Count(db, "select count() from queue");
    if (!all) return all.error();
    auto fresh = Count(db, "select count() from queue where retry_count = 0");
    if (!fresh) return fresh.error();
    auto waiting = Count(db, "select count() from queue where retry_count > 0");
    if (!waiting) return waiting.error();
    n = {*all, *fresh, *waiting};
    return {};
  });
  // The defaults of QueueCounts are -1, which is what the caller sees on failure.
  if (err) return {QueueCounts{}, Trace(err)};
  return {n, {}};
}

Result<uint64_t> itemsCount(const Context& c) {
  auto own = Connect(c);
  if (!own) return Err(own.error());
  auto n = Count(*own->db, "select count() from queue");
  if (!n) return Err(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::vector<QueueItem>> getItemsChunk(const Context& c, uint64_t offset, uint64_t limit) {
  auto own = Connect(c);
  if (!own) return Err(own.error());
  // Ordering by recv_time and then id keeps pages stable when entries share a receive time; limit
  // and offset are bound as int64.
  auto st = own->db->Prepare(std::string(kColumns) + " order by recv_time, id limit ? offset ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(static_cast<int64_t>(limit), static_cast<int64_t>(offset)))
    return Err(e);
  std::vector<QueueItem> items;
  if (Error e = ReadItems(*st, items)) return Err(e);
  return items;
}

Result<uint64_t> searchItemsCount(const Context& c, const std::string& search) {
  auto own = Connect(c);
  if (!own) return Err(own.error());
  // SearchPattern turns the search text into one LIKE pattern (the tests show "  Alice \t billing
  // " becoming "%Alice%billing%"), so the words must appear in that order within one column.
  std::string pattern = common::SearchPattern(search);
  auto n =
      Count(*own->db, "select count() from queue where sender_email like ? or rcpt_email like ?",
            &pattern);
  if (!n) return Err(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::vector<QueueItem>> getSearchItemsChunk(const Context& c, const std::string& search,
                                                   uint64_t offset, uint64_t limit) {
  auto own = Connect(c);
  if (!own) return Err(own.error());
  auto st = own->db->Prepare(std::string(kColumns) +
                             " where sender_email like ? or rcpt_email like ? "
                             "order by recv_time, id limit ? offset ?");
  if (!st) return Err(st.error());
  std::string pattern = common::SearchPattern(search);
  if (Error e =
          st->BindAll(pattern, pattern, static_cast<int64_t>(limit), static_cast<int64_t>(offset)))
    return Err(e);
  std::vector<QueueItem> items;
  if (Error e = ReadItems(*st, items)) return Err(e);
  return items;
}

Error retryAll(const Context& c) {
  // Entries with retry_count 0 are left alone; the others drop one step, and last_try_time 0 makes
  // them due at once (3 becomes 2).
  return WithTx(c, [](sqlite::Db& db) {
    return db.Exec(
        "update queue set retry_count = retry_count - 1, last_try_time = 0 where retry_count > 0");
  });
}

Error retryItem(const Context& c, const std::string& qid) {
  return WithTx(c, [&](sqlite::Db& db) -> Error {
    // The retry_count > 0 condition makes an untried entry, or an unknown id, a no-op that still
    // succeeds.
    auto st = db.Prepare(
        "update queue set retry_count = retry_count - 1, last_try_time = 0 where id = ? and "
        "retry_count > 0");
    if (!st) return st.error();
    if (Error e = st->BindAll(qid)) return e;
    return st->Exec();
  });
}

Error clearQueue(const Context& c, bool all) {
  // An empty where clears every entry; otherwise only those tried at least once.
  return ClearWhere(c, all ? "" : " where retry_count > 0", nullptr);
}

Error clearItem(const Context& c, const std::string& qid) {
  return ClearWhere(c, " where id = ?", &qid);
}

Error clearPageSearchItems(const Context& c, const std::string& search, uint64_t page) {
  return common::ClearPage(Ops(c), search, page);
}

Error retryPageSearchItems(const Context& c, const std::string& search, uint64_t page) {
  return common::RetryPage(Ops(c), search, page);
}

void clearAllSearchItems(const Context& c, const std::string& search, uint64_t count) {
  common::ClearAllMatches(c, Ops(c), search, count);
}

void retryAllSearchItems(const Context& c, const std::string& search, uint64_t count) {
  common::RetryAllMatches(c, Ops(c), search, count);
}

namespace {

// Forwards each web::QueueOps call to the free function of the same name, qualified with
// sqlitefiles:: so that the member does not call itself.
class StoreOps final : public web::QueueOps {
 public:
  Result<web::Counts> queueStatus(const Context& c) override {
    // Turns the pair result of queueStatus into the Result the pages take.
    auto [n, err] = sqlitefiles::queueStatus(c);
    if (err) return Err(err);
    return web::Counts{n.all, n.fresh, n.waiting};
  }
  Result<uint64_t> itemsCount(const Context& c) override { return sqlitefiles::itemsCount(c); }
  Result<uint64_t> searchItemsCount(const Context& c, const std::string& search) override {
    return sqlitefiles::searchItemsCount(c, search);
  }
  Result<std::vector<QueueItem>> getItemsChunk(const Context& c, uint64_t offset,
                                               uint64_t limit) override {
    return sqlitefiles::getItemsChunk(c, offset, limit);
  }
  Result<std::vector<QueueItem>> getSearchItemsChunk(const Context& c, const std::string& search,
                                                     uint64_t offset, uint64_t limit) override {
    return sqlitefiles::getSearchItemsChunk(c, search, offset, limit);
  }
  Error retryAll(const Context& c) override { return sqlitefiles::retryAll(c); }
  Error retryItem(const Context& c, const std::string& qid) override {
    return sqlitefiles::retryItem(c, qid);
  }
  Error clearQueue(const Context& c, bool all) override { return sqlitefiles::clearQueue(c, all); }
  Error clearItem(const Context& c, const std::string& qid) override {
    return sqlitefiles::clearItem(c, qid);
  }
  Error retryPageSearchItems(const Context& c, const std::string& search, uint64_t page) override {
    return sqlitefiles::retryPageSearchItems(c, search, page);
  }
  Error clearPageSearchItems(const Context& c, const std::string& search, uint64_t page) override {
    return sqlitefiles::clearPageSearchItems(c, search, page);
  }
  void retryAllSearchItems(const Context& c, const std::string& search, uint64_t count) override {
    sqlitefiles::retryAllSearchItems(c, search, count);
  }
  void clearAllSearchItems(const Context& c, const std::string& search, uint64_t count) override {
    sqlitefiles::clearAllSearchItems(c, search, count);
  }
};

}  // namespace

// A new StoreOps for each caller; it holds no state of its own.
std::unique_ptr<web::QueueOps> PageOps() { return std::make_unique<StoreOps>(); }

}  // namespace plugins::modules::smtpqueue::sqlitefiles
