/*
 * Runs the queue console's queries against the smtp_queue table of a PostgreSQL pool: counts,
 * ordered pages, case-insensitive search, retrying and clearing. Writes go through InTx, which
 * leases one connection and runs the given statements in a single transaction. The per-page and
 * bulk search loops are the shared ones from common, fed by Ops, which binds each call to this
 * pool. StoreOps wraps a shared pool as web::QueueOps and forwards each method to the free
 * function of the same name; PageOps is the only way to build one.
 */
#include "plugins/modules/smtpqueue/pgsql/console.h"

#include <fmt/format.h>

#include "libs/pgsql/tx.h"
#include "plugins/modules/smtpqueue/pgsql/rows.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Err;
using commerr::Trace;
using osteltypes::QueueItem;

namespace {

Result<int64_t> Count(const Context& c, Pool& pool, const char* sql,
                      const ::pgsql::Params& params = {}) {
  // The statement must return a row; its first column of row 0 is read as the integer.
  auto r = ExecOn(c, pool, sql, params);
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(n.error());
  return *n;
}

// Runs statements of one transaction on a pooled connection.
template <class Fn>
Error InTx(const Context& c, Pool& pool, Fn&& fn) {
  // Lease, begin, run fn on the leased connection, then commit. Any failure returns before Commit,
  // so fn's statements are never committed partly.
  auto lease = pool.Acquire(c);
  if (!lease) return Trace(lease.error());
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Trace(tx.error());
  if (Error err = fn(**lease)) return Trace(err);
  if (Error err = tx->Commit(c)) return Trace(err);
  return {};
}

Error ExecIn(const Context& c, ::pgsql::Conn& conn, std::string_view sql,
             const ::pgsql::Params& params = {}) {
  // The result rows are discarded; only the error matters.
  auto r = conn.ExecPrepared(c, sql, params);
  if (!r) return r.error();
  return {};
}

common::EntryOps Ops(const Context& c, Pool& pool) {
  // The lambdas capture c and pool by reference, so the EntryOps is used only within the call that
  // built it.
  return {[&c, &pool](const std::string& s, uint64_t off, uint64_t lim) {
            return getSearchItemsChunk(c, pool, s, off, lim);
          },
          [&c, &pool](const std::string& qid) { return clearItem(c, pool, qid); },
          [&c, &pool](const std::string& qid) { return retryItem(c, pool, qid); }};
}

}  // namespace

std::pair<QueueCounts, Error> queueStatus(const Context& c, Pool& pool) {
  // Three separate statements, so the totals come from three reads, not one snapshot.
  auto all = Count(c, pool, "select count(*) from smtp_queue;");
  if (!all) return {QueueCounts{}, Trace(all.error())};
  auto fresh = Count(c, pool, "select count(*) from smtp_queue where retry_count = 0;");
  if (!fresh) return {QueueCounts{}, Trace(fresh.error())};
  auto waiting = Count(c, pool, "select count(*) from smtp_queue where retry_count > 0;");
  if (!waiting) return {QueueCounts{}, Trace(waiting.error())};
  return {QueueCounts{*all, *fresh, *waiting}, {}};
}

Result<uint64_t> itemsCount(const Context& c, Pool& pool) {
  auto n = Count(c, pool, "select count(*) from smtp_queue");
  if (!n) return Err(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::vector<QueueItem>> getItemsChunk(const Context& c, Pool& pool, uint64_t offset,
                                             uint64_t limit) {
  // Ordering by recv_time and then id gives a fixed order, so offset 100 and limit 50 return rows
  // 101–150 without overlap between pages.
  auto r = ExecOn(c, pool,
                  fmt::format("select {} from smtp_queue order by recv_time, id limit $1 offset $2",
                              kItemColumns),
                  {static_cast<int64_t>(limit), static_cast<int64_t>(offset)});
  if (!r) return Err(r.error());
  auto items = ReadItems(*r);
  if (!items) return Err(items.error());
  return items;
}

Result<uint64_t> searchItemsCount(const Context& c, Pool& pool, const std::string& search) {
  // The one pattern $1 is matched against both the sender and the recipient, case-insensitively.
  auto n = Count(c, pool,
                 "select count(*) from smtp_queue where sender_email ilike $1 or rcpt_email "
                 "ilike $1",
                 {common::SearchPattern(search)});
  if (!n) return Err(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::vector<QueueItem>> getSearchItemsChunk(const Context& c, Pool& pool,
                                                   const std::string& search, uint64_t offset,
                                                   uint64_t limit) {
  auto r = ExecOn(
      c, pool,
      fmt::format("select {} from smtp_queue where sender_email ilike $1 or "
                  "rcpt_email ilike $1 order by recv_time, id limit $2 offset $3",
                  kItemColumns),
      {common::SearchPattern(search), static_cast<int64_t>(limit), static_cast<int64_t>(offset)});
  if (!r) return Err(r.error());
  auto items = ReadItems(*r);
  if (!items) return Err(items.error());
  return items;
}

Error retryAll(const Context& c, Pool& pool) {
  return InTx(c, pool, [&](::pgsql::Conn& conn) {
    // Every waiting entry loses one retry and gets last_try_time 0: retry_count 3 becomes 2.
    // Entries at 0 are left alone.
    return ExecIn(c, conn,
                  "update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 where "
                  "retry_count > 0;");
  });
}

Error retryItem(const Context& c, Pool& pool, const std::string& qid) {
  return InTx(c, pool, [&](::pgsql::Conn& conn) {
    // An unknown id, or an entry at retry_count 0, matches no row and is not an error.
    return ExecIn(c, conn,
                  "update smtp_queue set retry_count = retry_count - 1, last_try_time = 0 where "
                  "id = $1 and retry_count > 0;",
                  {qid});
  });
}

Error clearQueue(const Context& c, Pool& pool, bool all) {
  // Each statement deletes up to kClearBatch ids and returns how many it deleted. With all false,
  // only entries with retry_count above 0 are deleted.
  std::string sql = fmt::format(
      "with deleted as (delete from smtp_queue where id in (select id from smtp_queue{} limit "
      "{}) returning id) select count(*) from deleted;",
      all ? "" : " where retry_count > 0", kClearBatch);
  return InTx(c, pool, [&](::pgsql::Conn& conn) -> Error {
    for (;;) {
      auto r = conn.ExecPrepared(c, sql);
      if (!r) return r.error();
      auto n = r->Int(0, 0);
      if (!n) return n.error();
      // The loop ends at the first batch that deletes nothing. Every batch is committed together
      // or, on error, not at all.
      if (*n == 0) return {};
    }
  });
}

Error clearItem(const Context& c, Pool& pool, const std::string& qid) {
  return InTx(c, pool, [&](::pgsql::Conn& conn) {
    // Deleting an id that is not there is not an error.
    return ExecIn(c, conn, "delete from smtp_queue where id = $1", {qid});
  });
}

Error clearPageSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t page) {
  return common::ClearPage(Ops(c, pool), search, page);
}

Error retryPageSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t page) {
  return common::RetryPage(Ops(c, pool), search, page);
}

void clearAllSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t count) {
  common::ClearAllMatches(c, Ops(c, pool), search, count);
}

void retryAllSearchItems(const Context& c, Pool& pool, const std::string& search, uint64_t count) {
  common::RetryAllMatches(c, Ops(c, pool), search, count);
}

namespace {

class StoreOps final : public web::QueueOps {
 public:
  explicit StoreOps(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Result<web::Counts> queueStatus(const Context& c) override {
    // The pair returned by the free function is turned into a Result; on error the counts are
    // dropped.
    auto [n, err] = pgsql::queueStatus(c, *pool_);
    if (err) return Err(err);
    return web::Counts{n.all, n.fresh, n.waiting};
  }
  Result<uint64_t> itemsCount(const Context& c) override { return pgsql::itemsCount(c, *pool_); }
  Result<uint64_t> searchItemsCount(const Context& c, const std::string& search) override {
    return pgsql::searchItemsCount(c, *pool_, search);
  }
  Result<std::vector<QueueItem>> getItemsChunk(const Context& c, uint64_t offset,
                                               uint64_t limit) override {
    return pgsql::getItemsChunk(c, *pool_, offset, limit);
  }
  Result<std::vector<QueueItem>> getSearchItemsChunk(const Context& c, const std::string& search,
                                                     uint64_t offset, uint64_t limit) override {
    return pgsql::getSearchItemsChunk(c, *pool_, search, offset, limit);
  }
  Error retryAll(const Context& c) override { return pgsql::retryAll(c, *pool_); }
  Error retryItem(const Context& c, const std::string& qid) override {
    return pgsql::retryItem(c, *pool_, qid);
  }
  Error clearQueue(const Context& c, bool all) override {
    return pgsql::clearQueue(c, *pool_, all);
  }
  Error clearItem(const Context& c, const std::string& qid) override {
    return pgsql::clearItem(c, *pool_, qid);
  }
  Error retryPageSearchItems(const Context& c, const std::string& search, uint64_t page) override {
    return pgsql::retryPageSearchItems(c, *pool_, search, page);
  }
  Error clearPageSearchItems(const Context& c, const std::string& search, uint64_t page) override {
    return pgsql::clearPageSearchItems(c, *pool_, search, page);
  }
  void retryAllSearchItems(const Context& c, const std::string& search, uint64_t count) override {
    pgsql::retryAllSearchItems(c, *pool_, search, count);
  }
  void clearAllSearchItems(const Context& c, const std::string& search, uint64_t count) override {
    pgsql::clearAllSearchItems(c, *pool_, search, count);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

// The returned ops share ownership of the pool, so the pool lives as long as they do.
std::unique_ptr<web::QueueOps> PageOps(std::shared_ptr<Pool> pool) {
  return std::make_unique<StoreOps>(std::move(pool));
}

}  // namespace plugins::modules::smtpqueue::pgsql
