/*
 * Turns query rows into QueueItem values by column position, in kItemColumns order, and runs one
 * prepared statement on a connection leased from the pool, passing any error on as it came.
 */
#include "plugins/modules/smtpqueue/pgsql/rows.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Err;

commerr::Result<osteltypes::QueueItem> ReadItem(const ::pgsql::Result& r, int i) {
  osteltypes::QueueItem it;
  auto retry = r.Int(i, 1), last_try = r.Int(i, 2), recv = r.Int(i, 7);
  auto tls = r.Bool(i, 6);
  // The four typed reads are all made first; the first one that failed, in the order retry,
  // last_try, recv, tls, is the error returned.
  if (!retry) return Err(retry.error());
  if (!last_try) return Err(last_try.error());
  if (!recv) return Err(recv.error());
  if (!tls) return Err(tls.error());
  // Text columns are taken without a check.
  it.QId = r.Text(i, 0);
  it.RetryCount = *retry;
  it.LastTryTimestamp = *last_try;
  it.MessageId = r.Text(i, 3);
  it.Helo = r.Text(i, 4);
  it.Ip = r.Text(i, 5);
  it.Tls = *tls;
  it.RecvTimestamp = *recv;
  it.SenderEmail = r.Text(i, 8);
  it.RcptEmail = r.Text(i, 9);
  return it;
}

commerr::Result<std::vector<osteltypes::QueueItem>> ReadItems(const ::pgsql::Result& r) {
  std::vector<osteltypes::QueueItem> out;
  for (int i = 0; i < r.Rows(); ++i) {
    auto it = ReadItem(r, i);
    // One bad row fails the whole call, and the rows already read are dropped.
    if (!it) return Err(it.error());
    out.push_back(std::move(*it));
  }
  return out;
}

commerr::Result<::pgsql::Result> ExecOn(const ctx::Context& c, ::pgsql::Pool& pool,
                                        std::string_view sql, const ::pgsql::Params& params) {
  auto lease = pool.Acquire(c);
  if (!lease) return Err(lease.error());
  auto r = (*lease)->ExecPrepared(c, sql, params);
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::modules::smtpqueue::pgsql
