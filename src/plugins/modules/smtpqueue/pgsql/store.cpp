#include "plugins/modules/smtpqueue/pgsql/store.h"

#include <fmt/format.h>

#include <ctime>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelsettings/queue.h"
#include "libs/ostelsettings/settings.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/smtpqueue/pgsql/rows.h"

namespace plugins::modules::smtpqueue::pgsql {

using commerr::Err;
using commerr::Trace;
using osteltypes::QueueItem;
using ::pgsql::Params;

const std::string& Root() {
  static const std::string root = common::SettingsRoot(kPluginName);
  return root;
}

namespace {

// A mark counts until it expires, whether or not a taking has deleted it yet.
constexpr const char* kCheckDup =
    "select count(*) from id_rcpt_map where id = $1 and rcpt = $2 and time >= $3;";
// A mark that expired but is still there starts its period again.
constexpr const char* kInsertMark =
    "insert into id_rcpt_map(id, rcpt) values($1, $2) "
    "on conflict (id, rcpt) do update set time = excluded.time;";
constexpr const char* kDeleteExpired = "delete from id_rcpt_map where time < $1;";
constexpr const char* kDeleteEntry = "delete from smtp_queue where id = $1;";

int64_t MarksExpireBefore() {
  return static_cast<int64_t>(std::time(nullptr)) - common::kMarkTtlSec;
}

// The statements of a pipeline up to its end run as one transaction. Those sent at every
// message are marked to be prepared once per connection: parsing and planning them each
// time cost the server more than running them.
commerr::Result<std::vector<::pgsql::Result>> Together(
    const Context& c, Pool& pool, const std::vector<::pgsql::Conn::Statement>& stmts) {
  auto lease = pool.Acquire(c);
  if (!lease) return Err(lease.error());
  return ::pgsql::RetryTx(c, [&] { return (*lease)->Pipeline(c, stmts); });
}

}  // namespace

Result<std::vector<QueueItem>> getQueueItems(const Context& c, Pool& pool) {
  auto cv = ctx_funcs::GetCtxValues(c);
  auto schedule = cv->Settings->GetIntList(c, "SMTPRetryStrategy");
  if (!schedule) return Err(schedule.error());
  auto batch = cv->Settings->GetInt(c, Root() + "|MaxQueueItems");
  if (!batch) return Err(batch.error());
  auto ttl = ctx_funcs::GetCtxParams(c)->Queue->JobTtlMinutes.Get(c);
  if (!ttl) return Err(ttl.error());
  // 0 would hand a taken entry to the next tick of every node; it means the default.
  int64_t minutes = *ttl == 0 ? kDefaultTakingMinutes : *ttl;
  // Element k+1 is the wait after the k-th failed try; element 1 serves new entries.
  std::vector<int64_t> waits{0};
  waits.insert(waits.end(), schedule->begin(), schedule->end());

  // One round trip and one commit: the old marks expire, and the due entries are locked
  // (others skip them), marked taken and read. Whether an entry was ever taken is read from
  // the row as locked, before this taking marks it, so a row that a taking of any node
  // committed earlier never counts as never held.
  auto r = Together(
      c, pool,
      {{kDeleteExpired, {MarksExpireBefore()}},
       {fmt::format("with due as (select id as due_id, check_time as due_check, "
                    "last_taken = timestamptz 'epoch' as never_held from smtp_queue "
                    "where last_taken < (now() - interval '{} minutes') "
                    "and (last_try_time + ($1::integer[])[retry_count + 1]) <= "
                    "extract(epoch from now())::integer order by recv_time, check_time asc "
                    "limit $2 for update skip locked), "
                    "taken as (update smtp_queue set check_time = $3, last_taken = now() from due "
                    "where id = due_id returning {}, never_held, due_check) "
                    "select {}, never_held from taken order by recv_time, due_check",
                    minutes, kItemColumns, kItemColumns),
        {waits, *batch, static_cast<int64_t>(std::time(nullptr))}}});
  if (!r) return Err(r.error());
  const ::pgsql::Result& rows = r->back();
  std::vector<QueueItem> items;
  for (int i = 0; i < rows.Rows(); ++i) {
    auto item = ReadItem(rows, i);
    if (!item) return Err(item.error());
    auto never = rows.Bool(i, kItemColumnCount);
    if (!never) return Err(never.error());
    item->NeverHeld = *never;
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> getQueueItemRW(const Context& c,
                                                                        Pool& pool,
                                                                        const std::string& qid) {
  auto lease = pool.Acquire(c);
  if (!lease) return Err(lease.error());
  // The payload's raw bytes, not their hex text of twice the size.
  auto r =
      (*lease)->ExecBinary(c, "select data from message_payload where smtp_queue_id = $1;", {qid});
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return std::shared_ptr<osteltypes::MessageReaderWriter>();
  auto data = r->Bytes(0, 0);
  if (!data) return Err(data.error());
  return helpers::NewBytesReaderWriter(c, std::move(*data));
}

Error deleteQueueItem(const Context& c, Pool& pool, const std::string& qid) {
  auto r = ExecOn(c, pool, kDeleteEntry, {qid});
  if (!r) return Trace(r.error());
  return {};
}

Error updateQueueRetry(const Context& c, Pool& pool, const std::string& node_id,
                       const std::string& qid, int64_t retry_count, int64_t last_try) {
  auto r = ExecOn(c, pool,
                  "update smtp_queue set nodeid = $1, retry_count = $2, last_try_time = $3 "
                  "where id = $4;",
                  {node_id, retry_count, last_try, qid});
  if (!r) return Trace(r.error());
  return {};
}

Result<bool> checkDup(const Context& c, Pool& pool, const std::string& message_id,
                      const std::string& rcpt) {
  auto r = ExecOn(c, pool, kCheckDup, {message_id, rcpt, MarksExpireBefore()});
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(n.error());
  return *n > 0;
}

Error insertMidRcptMap(const Context& c, Pool& pool, const std::string& message_id,
                       const std::string& rcpt) {
  auto r = ExecOn(c, pool, kInsertMark, {message_id, rcpt});
  if (!r) return Trace(r.error());
  return {};
}

Error deleteExpiredMidRcptMaps(const Context& c, Pool& pool) {
  auto r = ExecOn(c, pool, kDeleteExpired, {MarksExpireBefore()});
  if (!r) return Trace(r.error());
  return {};
}

Error markAndDelete(const Context& c, Pool& pool, const std::string& message_id,
                    const std::string& rcpt, const std::string& qid, bool wait_for_disk) {
  std::vector<::pgsql::Conn::Statement> stmts{{kInsertMark, {message_id, rcpt}, true},
                                              {kDeleteEntry, {qid}, true}};
  // Local to the pipeline's transaction: the pooled connection keeps the server's setting.
  if (!wait_for_disk)
    stmts.insert(stmts.begin(),
                 {"select set_config('synchronous_commit', 'off', true);", {}, true});
  auto r = Together(c, pool, stmts);
  if (!r) return Trace(r.error());
  return {};
}

Error AddCopies(const Context& c, Pool& pool, const common::AddArgs& a) {
  if (a.copies.empty()) return {};
  auto& src = *a.message->ReaderWriter;
  if (auto r = src.Seek(0, osteltypes::kSeekStart); !r) return Trace(r.error());
  auto body = src.ReadAll();
  if (!body) return Trace(body.error());
  const auto& m = *a.message;
  // Every copy's entry and payload in one round trip and one commit (a pipeline's
  // statements up to its end are one transaction), the payload as raw bytes. What the
  // copies share is sent once: the server makes each payload from the copy's own header
  // bytes (a slice of prefixes) and the message. A whole payload built here per copy would
  // hold the message once per recipient until the commit.
  std::vector<std::string> ids, rcpts;
  std::vector<int64_t> starts, lengths;
  std::string prefixes;
  for (const auto& copy : a.copies) {
    ids.push_back(common::NewHexId());
    rcpts.push_back(copy.Rcpt);
    const std::string prefix = common::CopyPrefix(copy.Header, m.ListedAt);
    starts.push_back(static_cast<int64_t>(prefixes.size()) + 1);
    lengths.push_back(static_cast<int64_t>(prefix.size()));
    prefixes += prefix;
  }
  // Moved into the list, not copied from a braced one.
  std::vector<::pgsql::Conn::Statement> rows;
  rows.push_back(
      {"insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, "
       "rcpt_email) select u.id, $2::text, $3::text, $4::text, $5::boolean, $6::text, "
       "u.rcpt from unnest($1::text[], $7::text[]) as u(id, rcpt);",
       {ids, m.ID, m.Helo, m.IP, m.TLS, m.SenderEmail, rcpts},
       true});
  rows.push_back(
      {"insert into message_payload(smtp_queue_id, data) select u.id, "
       "substr($2::bytea, u.start::integer, u.length::integer) || $3::bytea "
       "from unnest($1::text[], $4::bigint[], $5::bigint[]) as u(id, start, length);",
       ::pgsql::MakeParams(ids, ::pgsql::Param::Binary(std::move(prefixes)),
                           ::pgsql::Param::Binary(std::move(*body)), starts, lengths),
       true});
  auto r = Together(c, pool, rows);
  if (!r) return Trace(r.error());
  return {};
}

Result<int64_t> AddModerated(const Context& c, Pool& pool, const std::string& sender) {
  int64_t id = common::ModerationId();
  auto r =
      ExecOn(c, pool, "insert into moderated_messages(id, sender) values ($1, $2)", {id, sender});
  if (!r) return Err(r.error());
  return id;
}

Result<std::string> GetModerated(const Context& c, Pool& pool, int64_t id) {
  auto r = ExecOn(c, pool, "select sender from moderated_messages where id = $1 limit 1;", {id});
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return Err(::pgsql::ErrNoRows);
  return std::string(r->Text(0, 0));
}

Error DeleteModerated(const Context& c, Pool& pool, int64_t id) {
  auto r = ExecOn(c, pool, "delete from moderated_messages where id = $1;", {id});
  if (!r) return Trace(r.error());
  return {};
}

}  // namespace plugins::modules::smtpqueue::pgsql
