// The FETCH result iterator. The statement is declared as a cursor inside the iterator's
// transaction and read a batch at a time, so a FETCH of every body of a large folder holds
// only one batch in memory; the batch is smaller when the payload is among the columns.
// Without the payload a row is a few hundred bytes, and a batch of a thousand spares the
// round trips that smaller ones cost an envelope FETCH of a large folder.
#include <fmt/format.h>

#include <algorithm>

#include "libs/journal/journal.h"
#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/sql/held_tx.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::fetch {

using commerr::Error;
using commerr::Trace;
using imapgrammar::FetchItem;
using imapgrammar::FetchKind;
using osteltypes::ImapFetchIter;
using osteltypes::ValueAndError;

const Error errFetchIterMsgError = commerr::New("fetch iter. msg errro");

namespace {

constexpr const char* kCursor = "ostel_fetch";
constexpr int kBatch = 1024;
constexpr int kPayloadBatch = 16;

class fetchResIter final : public ImapFetchIter {
 public:
  fetchResIter() = default;
  fetchResIter(std::vector<FetchItem> chain, bool flagsVar, bool payload, sql::HeldTx tx)
      : chain_(std::move(chain)),
        flagsVar_(flagsVar),
        batch_(payload ? kPayloadBatch : kBatch),
        tx_(std::move(tx)) {}

  bool Next(const ctx::Context& c) override {
    if (!tx_.open() || done_) return false;
    if (++row_ < rows_.Rows()) return true;
    auto r = tx_.conn().ExecBinary(c, fmt::format("fetch forward {} from {}", batch_, kCursor));
    if (!r) {
      journal::Debug(c, Trace(r.error()));
      failed_ = true;
      done_ = true;
      return false;
    }
    rows_ = std::move(*r);
    row_ = 0;
    if (rows_.Rows() == 0) {
      done_ = true;
      return false;
    }
    return true;
  }

  commerr::Result<osteltypes::ImapNumText> Val(const ctx::Context& c) override {
    if (!tx_.open() || row_ >= rows_.Rows()) return commerr::Err(errFetchIterMsgError);
    auto num = ::pgsql::ParseInt(rows_.Text(row_, 0));
    auto uid = ::pgsql::ParseInt(rows_.Text(row_, 1));
    if (!num || !uid || rows_.Cols() < Columns()) {
      journal::Debug(c, Trace(num ? uid ? errFetchIterMsgError : uid.error() : num.error()));
      return commerr::Err(errFetchIterMsgError);
    }
    std::string text;
    size_t size = 32;
    for (int col = 2; col < Columns(); ++col) size += rows_.Text(row_, col).size() + 24;
    text.reserve(size);
    for (size_t i = 0; i < chain_.size(); ++i) {
      int col = static_cast<int>(i) + 2;
      if (!text.empty()) text += ' ';
      AppendItemResult(text, c, chain_[i], rows_.Text(row_, col), rows_.IsNull(row_, col));
    }
    int last = Columns() - 1;
    if (flagsVar_ && !rows_.IsNull(row_, last)) {
      auto names = ::pgsql::ParseTextArray(rows_.Text(row_, last));
      if (names && !names->empty()) text += fmt::format(" FLAGS ({})", fmt::join(*names, " "));
    }
    return osteltypes::ImapNumText{uint64_t(*num), uint64_t(*uid), std::move(text)};
  }

  Error Close(const ctx::Context& c) override {
    rows_ = {};
    chain_.clear();
    return tx_.Commit(c);
  }

  // A reading failure after the statement started (the connection lost).
  bool failed() const { return failed_; }

 private:
  int Columns() const { return static_cast<int>(chain_.size()) + 2 + (flagsVar_ ? 1 : 0); }

  std::vector<FetchItem> chain_;
  bool flagsVar_ = false;
  int batch_ = kBatch;
  sql::HeldTx tx_;
  ::pgsql::Result rows_;
  int row_ = -1;
  bool done_ = false, failed_ = false;
};

ValueAndError<std::shared_ptr<ImapFetchIter>> Empty(Error err = {}) {
  return {std::make_shared<fetchResIter>(), std::move(err)};
}

}  // namespace

ValueAndError<std::shared_ptr<ImapFetchIter>> NewFetchResIter(const ctx::Context& c,
                                                              const Folder& f,
                                                              const osteltypes::ImapMsgSet& set,
                                                              const std::string& items, bool uid) {
  auto setCond = sql::SetCondition(c, *f.pools, f.domain, f.prefix, f.name, set);
  if (!setCond) return {nullptr, Trace(setCond.error())};
  const std::string& cond = *setCond;
  if (cond == set::kEmptyCondition) return Empty();

  auto parsed = imapgrammar::ParseFetchRequest(items, uid);
  if (!parsed) return {nullptr, Trace(parsed.error())};
  std::vector<FetchItem> chain = std::move(parsed->items);
  const bool flags = parsed->flags;
  bool setSeen = parsed->set_seen, payload = false;
  // An examined folder changes nothing: BODY[] there acts as BODY.PEEK[].
  if (f.readOnly) setSeen = false;

  // Every column but the payload's as text, so the rows can come in the binary format and
  // the payload as its raw bytes. The folder is one row (names are unique), so its messages
  // come numbered straight from the index on (folder_id, id), without a sort.
  std::vector<std::string> columns = {"m.num::text", "m.id::text"};
  std::vector<std::string> joins;
  ::pgsql::Params params = {f.name};
  const std::string fetchFlags = fmt::format("\"{}_imap_fetch_flags\"", f.prefix);
  for (const auto& it : chain) {
    QueryPart q = ItemQueryPart(it, f.prefix, static_cast<int>(params.size()) + 1);
    if (setSeen && it.kind == FetchKind::kFlags)
      q.column = fmt::format("{}(m.id, 't', 't', '\\Seen')::text", fetchFlags);
    payload |= q.column == "mp.data";
    columns.push_back(std::move(q.column));
    if (!q.join.empty() && std::find(joins.begin(), joins.end(), q.join) == joins.end())
      joins.push_back(std::move(q.join));
    for (auto& p : q.params) params.push_back(std::move(p));
  }
  bool flagsVar = setSeen && !flags;
  if (flagsVar) columns.push_back(fmt::format("{}(m.id, 't', 'f', '\\Seen')::text", fetchFlags));

  auto stmt = sql::Stmt(
      fmt::format("declare {} no scroll cursor for select {} from (select (row_number() over "
                  "(order by \"{{p}}_message\".id))::bigint as num, \"{{p}}_message\".id as id, "
                  "date, size from \"{{p}}_message\" where folder_id = (select id from "
                  "\"{{p}}_folder\" where name = $1)) as m {} where ({})",
                  kCursor, fmt::join(columns, ", "), fmt::join(joins, "\n"), cond),
      f.prefix);
  if (!stmt) return {nullptr, Trace(stmt.error())};
  auto lease = sql::internal::Lease(c, *f.pools, f.domain);
  if (!lease) return Empty(Trace(lease.error()));
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Empty(Trace(tx.error()));
  auto r = tx->conn().Exec(c, *stmt, params);
  if (!r) {
    Error rb = tx->Rollback(c);
    if (rb && !commerr::Is(rb, ::pgsql::ErrTxClosed)) return {nullptr, Trace(rb)};
    return Empty(Trace(r.error()));
  }
  return {std::make_shared<fetchResIter>(std::move(chain), flagsVar, payload,
                                         sql::HeldTx(std::move(*lease), std::move(*tx))),
          {}};
}

}  // namespace plugins::modules::mailstorage::pgsql2::fetch
