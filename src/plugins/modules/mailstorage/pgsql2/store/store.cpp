#include "plugins/modules/mailstorage/pgsql2/store/store.h"

#include <fmt/format.h>

#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/sql/held_tx.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::store {

using commerr::Error;
using commerr::Trace;
using osteltypes::ImapStoreFlagsIter;
using osteltypes::ValueAndError;

namespace {

const Error errStoreRow = commerr::New("store iter. no row");
const Error errStoreOp = commerr::New("unknown flag operation");

class StoreFlagsIter final : public ImapStoreFlagsIter {
 public:
  StoreFlagsIter() = default;
  StoreFlagsIter(sql::HeldTx tx, ::pgsql::Result rows, bool uid, bool silent)
      : tx_(std::move(tx)), rows_(std::move(rows)), uid_(uid), silent_(silent) {}

  bool Next(const ctx::Context&) override { return tx_.open() && ++row_ < rows_.Rows(); }

  commerr::Result<osteltypes::ImapNumText> Val(const ctx::Context&) override {
    if (!tx_.open() || row_ < 0 || row_ >= rows_.Rows() || rows_.Cols() < 3)
      return commerr::Err(errStoreRow);
    auto num = ::pgsql::ParseInt(rows_.Text(row_, 0));
    auto id = ::pgsql::ParseInt(rows_.Text(row_, 1));
    if (!num) return commerr::Err(Trace(num.error()));
    if (!id) return commerr::Err(Trace(id.error()));
    std::string text;
    if (!silent_) {
      // A STORE over a folder gives the same few name lists row after row: each is read
      // once.
      std::string_view raw = rows_.Text(row_, 2);
      if (!listed_ || raw != raw_) {
        auto names = ::pgsql::ParseTextArray(raw);
        if (!names) return commerr::Err(Trace(names.error()));
        changed_ = !names->empty() && names->front() == "*";
        list_ = changed_ ? fmt::format("{}", fmt::join(names->begin() + 1, names->end(), " ")) : "";
        raw_ = raw;
        listed_ = true;
      }
      if (changed_)
        text = uid_ ? fmt::format("UID {} FLAGS ({})", *id, list_) : "FLAGS (" + list_ + ")";
    }
    return osteltypes::ImapNumText{uint64_t(*num), uint64_t(*id), std::move(text)};
  }

  Error Close(const ctx::Context& c) override {
    rows_ = {};
    return tx_.Commit(c);
  }

 private:
  sql::HeldTx tx_;
  ::pgsql::Result rows_;
  bool uid_ = false, silent_ = false;
  int row_ = -1;
  // The names column last read and what it gave.
  std::string raw_, list_;
  bool listed_ = false, changed_ = false;
};

ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> Empty(Error err = {}) {
  return {std::make_shared<StoreFlagsIter>(), std::move(err)};
}

// The id of the flag named name, matched without regard to case, created with the name's
// own letters when missing. When another transaction creates the same name at once, the
// insert waits for it and does nothing; the name is then read again under a new snapshot.
commerr::Result<std::string> FlagId(const ctx::Context& c, ::pgsql::Conn& conn,
                                    const std::string& prefix, const std::string& name) {
  auto find = sql::Stmt(
      "with new_flag as (insert into \"{p}_flag\"(name) select $1 where not exists(select * "
      "from \"{p}_flag\" where lower(name) = lower($1)) on conflict do nothing returning id) "
      "select id from new_flag union select id from \"{p}_flag\" where lower(name) = lower($1)",
      prefix);
  if (!find) return commerr::Err(Trace(find.error()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = conn.Exec(c, *find, {name});
    if (!r) return commerr::Err(Trace(r.error()));
    if (r->Rows() > 0) return std::string(r->Text(0, 0));
  }
  return commerr::Err(errStoreRow);
}

}  // namespace

ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> NewStoreFlagsIter(
    const ctx::Context& c, const Folder& f, const osteltypes::ImapMsgSet& set,
    const std::string& op, const std::string& flags, bool uid, bool silent) {
  if (op != "" && op != "+" && op != "-") return {nullptr, Trace(errStoreOp)};
  auto cond = sql::SetCondition(c, *f.pools, f.domain, f.prefix, f.name, set);
  if (!cond) return {nullptr, Trace(cond.error())};
  if (*cond == set::kEmptyCondition) return Empty();
  auto stmt = sql::ChangeFlagsStmt(f.prefix, *cond, op, "$2::integer[]");
  if (!stmt) return {nullptr, Trace(stmt.error())};

  std::vector<std::string> names;
  for (size_t start = 0; start < flags.size();) {
    size_t end = flags.find(' ', start);
    if (end == std::string::npos) end = flags.size();
    if (end > start) names.push_back(flags.substr(start, end - start));
    start = end + 1;
  }
  // A name given twice (in any letter case) is one flag.
  names = sql::FlagCreationOrder(std::move(names));

  // The whole transaction runs again when the server ended it to break a deadlock: nothing
  // of it has reached the client before the iterator is handed out.
  auto open = [&]() -> commerr::Result<std::shared_ptr<StoreFlagsIter>> {
    auto lease = sql::internal::Lease(c, *f.pools, f.domain);
    if (!lease) return commerr::Err(lease.error());
    auto tx = ::pgsql::Tx::Begin(c, **lease);
    if (!tx) return commerr::Err(tx.error());
    std::vector<std::string> ids;
    for (const auto& name : names) {
      auto id = FlagId(c, tx->conn(), f.prefix, name);
      if (!id) return commerr::Err(id.error());
      ids.push_back(std::move(*id));
    }
    auto rows = tx->conn().Exec(c, *stmt, {f.name, fmt::format("{{{}}}", fmt::join(ids, ","))});
    if (!rows) return commerr::Err(rows.error());
    return std::make_shared<StoreFlagsIter>(sql::HeldTx(std::move(*lease), std::move(*tx)),
                                            std::move(*rows), uid, silent);
  };
  auto it = ::pgsql::RetryTx(c, open);
  if (!it) return Empty(Trace(it.error()));
  return {std::move(*it), {}};
}

}  // namespace plugins::modules::mailstorage::pgsql2::store
