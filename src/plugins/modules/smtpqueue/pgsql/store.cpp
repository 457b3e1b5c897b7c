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

std::string ByteaLiteral(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + bytes.size() * 2);
  out += "\\x";
  for (unsigned char ch : bytes) {
    out += kHex[ch >> 4];
    out += kHex[ch & 0xf];
  }
  return out;
}

Result<std::string> ParseBytea(std::string_view text) {
  static const Error kBad = commerr::New("bytea value is not in the hex format");
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0)
    return Err(kBad);
  auto nib = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2 - 1);
  for (size_t i = 2; i < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return Err(kBad);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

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

  auto lease = pool.Acquire(c);
  if (!lease) return Err(lease.error());
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Err(tx.error());
  auto rows = (*lease)->ExecPrepared(
      c,
      fmt::format("select {} from smtp_queue where last_taken < (now() - interval '{} minutes') "
                  "and (last_try_time + ($1::integer[])[retry_count + 1]) <= "
                  "extract(epoch from now())::integer order by recv_time,check_time asc "
                  "limit $2 for update skip locked",
                  kItemColumns, minutes),
      {waits, *batch});
  if (!rows) return Err(rows.error());
  std::vector<QueueItem> items;
  std::vector<std::string> ids;
  for (int i = 0; i < rows->Rows(); ++i) {
    auto item = ReadItem(*rows, i);
    if (!item) return Err(item.error());
    ids.push_back(item->QId);
    items.push_back(std::move(*item));
  }
  if (!ids.empty()) {
    auto up = (*lease)->ExecPrepared(
        c, "update smtp_queue set check_time = $1, last_taken = now() where id = any($2);",
        {static_cast<int64_t>(std::time(nullptr)), ids});
    if (!up) return Err(up.error());
  }
  if (Error err = tx->Commit(c)) return Err(err);
  return items;
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> getQueueItemRW(const Context& c,
                                                                        Pool& pool,
                                                                        const std::string& qid) {
  auto r = ExecOn(c, pool, "select data from message_payload where smtp_queue_id = $1;", {qid});
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return std::shared_ptr<osteltypes::MessageReaderWriter>();
  auto data = ParseBytea(r->Text(0, 0));
  if (!data) return Err(data.error());
  return helpers::NewBytesReaderWriter(c, std::move(*data));
}

Error deleteQueueItem(const Context& c, Pool& pool, const std::string& qid) {
  auto r = ExecOn(c, pool, "delete from smtp_queue where id = $1;", {qid});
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
  auto r = ExecOn(c, pool, "select count(*) from id_rcpt_map where id = $1 and rcpt = $2;",
                  {message_id, rcpt});
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(n.error());
  return *n > 0;
}

Error insertMidRcptMap(const Context& c, Pool& pool, const std::string& message_id,
                       const std::string& rcpt) {
  auto r = ExecOn(c, pool,
                  "insert into id_rcpt_map(id, rcpt) values($1, $2) on conflict (id, rcpt) do "
                  "nothing;",
                  {message_id, rcpt});
  if (!r) return Trace(r.error());
  return {};
}

Error deleteExpiredMidRcptMaps(const Context& c, Pool& pool) {
  auto r = ExecOn(c, pool, "delete from id_rcpt_map where time < $1;",
                  {static_cast<int64_t>(std::time(nullptr)) - common::kMarkTtlSec});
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
  auto lease = pool.Acquire(c);
  if (!lease) return Trace(lease.error());
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Trace(tx.error());
  for (const auto& copy : a.copies) {
    auto id = (*lease)->ExecPrepared(
        c,
        "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, rcpt_email) "
        "values($1, $2, $3, $4, $5, $6, $7) returning id",
        {common::NewHexId(), m.ID, m.Helo, m.IP, m.TLS, m.SenderEmail, copy.Rcpt});
    if (!id) return Trace(id.error());
    std::string bytes = common::CopyPrefix(copy.Header, m.ListedAt) + *body;
    auto payload = (*lease)->ExecPrepared(
        c, "insert into message_payload(smtp_queue_id, data) values($1, $2);",
        {std::string(id->Text(0, 0)), ByteaLiteral(bytes)});
    if (!payload) return Trace(payload.error());
  }
  if (Error err = tx->Commit(c)) return Trace(err);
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
