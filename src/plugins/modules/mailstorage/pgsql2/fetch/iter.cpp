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
constexpr std::string_view kSeen = "\\Seen";

// A message that this FETCH marks \Seen, and its flags once marked.
struct Marked {
  uint64_t num = 0, uid = 0;
  std::string flags;  // the names, separated by blanks
};

// The rows of the cursor, then, once the transaction is committed, one FLAGS reply for each
// message marked \Seen: a failed commit tells no flag that is not there. Until then a FLAGS
// item of a marked message shows its flags without the \Seen that the commit adds.
class FetchResIter final : public ImapFetchIter {
 public:
  FetchResIter() = default;
  FetchResIter(std::vector<FetchItem> chain, bool uid, bool payload, sql::HeldTx tx,
               std::vector<Marked> marked)
      : chain_(std::move(chain)),
        uid_(uid),
        batch_(payload ? kPayloadBatch : kBatch),
        tx_(std::move(tx)),
        marked_(std::move(marked)) {
    std::sort(marked_.begin(), marked_.end(),
              [](const Marked& a, const Marked& b) { return a.uid < b.uid; });
  }

  bool Next(const ctx::Context& c) override {
    if (committed_) {
      if (commit_ || told_ >= marked_.size()) return false;
      ++told_;
      return true;
    }
    if (!tx_.open() || done_) return false;
    if (++row_ < rows_.Rows()) return true;
    auto r = tx_.conn().ExecBinary(c, fmt::format("fetch forward {} from {}", batch_, kCursor));
    if (!r) {
      // Close finds the transaction failed and says so.
      journal::Debug(c, Trace(r.error()));
      done_ = true;
      return false;
    }
    rows_ = std::move(*r);
    row_ = 0;
    if (rows_.Rows() > 0) return true;
    rows_ = {};
    commit_ = tx_.Commit(c);
    committed_ = true;
    return Next(c);
  }

  commerr::Result<osteltypes::ImapNumText> Val(const ctx::Context& c) override {
    if (committed_) {
      if (commit_ || told_ == 0 || told_ > marked_.size())
        return commerr::Err(errFetchIterMsgError);
      const Marked& m = marked_[told_ - 1];
      return osteltypes::ImapNumText{
          m.num, m.uid,
          uid_ ? fmt::format("UID {} FLAGS ({})", m.uid, m.flags) : "FLAGS (" + m.flags + ")"};
    }
    if (!tx_.open() || row_ >= rows_.Rows()) return commerr::Err(errFetchIterMsgError);
    auto num = ::pgsql::ParseInt(rows_.Text(row_, 0));
    auto uid = ::pgsql::ParseInt(rows_.Text(row_, 1));
    if (!num || !uid || rows_.Cols() < Columns()) {
      journal::Debug(c, Trace(num ? uid ? errFetchIterMsgError : uid.error() : num.error()));
      return commerr::Err(errFetchIterMsgError);
    }
    auto at = std::lower_bound(marked_.begin(), marked_.end(), uint64_t(*uid),
                               [](const Marked& m, uint64_t u) { return m.uid < u; });
    const bool marked = at != marked_.end() && at->uid == uint64_t(*uid);
    std::string text;
    size_t size = 32;
    for (int col = 2; col < Columns(); ++col) size += rows_.Text(row_, col).size() + 24;
    text.reserve(size);
    for (size_t i = 0; i < chain_.size(); ++i) {
      int col = static_cast<int>(i) + 2;
      if (!text.empty()) text += ' ';
      if (marked && chain_[i].kind == FetchKind::kFlags)
        AppendFlagsResult(text, rows_.Text(row_, col), rows_.IsNull(row_, col), kSeen);
      else
        AppendItemResult(text, c, chain_[i], rows_.Text(row_, col), rows_.IsNull(row_, col));
    }
    return osteltypes::ImapNumText{uint64_t(*num), uint64_t(*uid), std::move(text)};
  }

  // Commits unless every row was read (then the commit is done and its error kept).
  Error Close(const ctx::Context& c) override {
    rows_ = {};
    chain_.clear();
    if (committed_) return commit_;
    committed_ = true;
    commit_ = tx_.Commit(c);
    return commit_;
  }

 private:
  int Columns() const { return static_cast<int>(chain_.size()) + 2; }

  std::vector<FetchItem> chain_;
  bool uid_ = false;
  int batch_ = kBatch;
  sql::HeldTx tx_;
  std::vector<Marked> marked_;  // by UID
  ::pgsql::Result rows_;
  int row_ = -1;
  bool done_ = false;
  // Set once the transaction has ended, with its commit's error.
  bool committed_ = false;
  Error commit_;
  size_t told_ = 0;  // the marked messages whose FLAGS were handed out
};

ValueAndError<std::shared_ptr<ImapFetchIter>> Empty(Error err = {}) {
  return {std::make_shared<FetchResIter>(), std::move(err)};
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
  bool setSeen = parsed->set_seen, payload = false;
  // An examined folder changes nothing: BODY[] there acts as BODY.PEEK[].
  if (f.readOnly) setSeen = false;

  // Every column but the payload's as text, so the rows can come in the binary format and
  // the payload as its raw bytes. The folder is one row (names are unique), so its messages
  // come numbered straight from the index on (folder_id, id), without a sort.
  std::vector<std::string> columns = {"m.num::text", "m.id::text"};
  std::vector<std::string> joins;
  ::pgsql::Params params = {f.name};
  auto add = [&](const FetchItem& it) {
    QueryPart q = ItemQueryPart(it, f.prefix, static_cast<int>(params.size()) + 1);
    payload |= q.column == "mp.data";
    columns.push_back(std::move(q.column));
    if (!q.join.empty() && std::find(joins.begin(), joins.end(), q.join) == joins.end())
      joins.push_back(std::move(q.join));
    for (auto& p : q.params) params.push_back(std::move(p));
  };
  for (const auto& it : chain) add(it);

  auto stmt = sql::Stmt(
      fmt::format("declare {} no scroll cursor for select {} from (select (row_number() over "
                  "(order by \"{{p}}_message\".id))::bigint as num, \"{{p}}_message\".id as id, "
                  "date, size from \"{{p}}_message\" where folder_id = (select id from "
                  "\"{{p}}_folder\" where name = $1)) as m {} where ({})",
                  kCursor, fmt::join(columns, ", "), fmt::join(joins, "\n"), cond),
      f.prefix);
  if (!stmt) return {nullptr, Trace(stmt.error())};
  // \Seen is set before the cursor is declared, as STORE sets a flag (the rows locked in
  // message order), so that the cursor reads, like every item, from one snapshot that holds
  // the marks: a message that another session expunges meanwhile is read whole or not at all.
  auto seenStmt = sql::ChangeFlagsStmt(
      f.prefix, cond, "+",
      "(select coalesce(array_agg(id), '{}')::integer[] from \"{p}_flag\" where lower(name) = "
      "lower($2))");
  if (!seenStmt) return {nullptr, Trace(seenStmt.error())};

  struct Opened {
    sql::HeldTx tx;
    std::vector<Marked> marked;
  };
  // The whole transaction runs again when the server ended it to break a deadlock: no row
  // has been read yet.
  auto open = [&]() -> commerr::Result<Opened> {
    auto lease = sql::internal::Lease(c, *f.pools, f.domain);
    if (!lease) return commerr::Err(lease.error());
    auto tx = ::pgsql::Tx::Begin(c, **lease);
    if (!tx) return commerr::Err(tx.error());
    std::vector<Marked> marked;
    if (setSeen) {
      auto rows = tx->conn().Exec(c, *seenStmt, {f.name, std::string(kSeen)});
      if (!rows) return commerr::Err(rows.error());
      for (int i = 0; i < rows->Rows(); ++i) {
        // The new flags after a "*" for a message that this statement changed.
        if (!rows->Text(i, 2).starts_with("{*")) continue;
        auto num = ::pgsql::ParseInt(rows->Text(i, 0));
        if (!num) return commerr::Err(num.error());
        auto id = ::pgsql::ParseInt(rows->Text(i, 1));
        if (!id) return commerr::Err(id.error());
        auto names = ::pgsql::ParseTextArray(rows->Text(i, 2));
        if (!names) return commerr::Err(names.error());
        marked.push_back({uint64_t(*num), uint64_t(*id),
                          fmt::format("{}", fmt::join(names->begin() + 1, names->end(), " "))});
      }
    }
    auto r = tx->conn().Exec(c, *stmt, params);
    if (!r) return commerr::Err(r.error());
    return Opened{sql::HeldTx(std::move(*lease), std::move(*tx)), std::move(marked)};
  };
  auto opened = ::pgsql::RetryTx(c, open);
  if (!opened) return Empty(Trace(opened.error()));
  return {std::make_shared<FetchResIter>(std::move(chain), uid, payload, std::move(opened->tx),
                                         std::move(opened->marked)),
          {}};
}

}  // namespace plugins::modules::mailstorage::pgsql2::fetch
