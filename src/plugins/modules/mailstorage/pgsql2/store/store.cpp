#include "plugins/modules/mailstorage/pgsql2/store/store.h"

#include <fmt/format.h>

#include <algorithm>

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

class storeFlagsIter final : public ImapStoreFlagsIter {
 public:
  storeFlagsIter() = default;
  storeFlagsIter(sql::HeldTx tx, ::pgsql::Result rows, bool uid, bool silent)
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
  return {std::make_shared<storeFlagsIter>(), std::move(err)};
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

  // The new flags of a row as an expression of its old ones (op is one of three known words).
  auto change = [&](const std::string& old) {
    if (op.empty()) return std::string("sort_asc($2::integer[])");
    return fmt::format("sort_asc(coalesce({}, '{{}}') {} $2::integer[])", old, op == "+" ? "|" : "-");
  };
  auto stmt = sql::Stmt(
      // A plain update of the rows that change, their new flags computed from the row itself
      // so that a concurrent STORE on the same message is built upon, not overwritten; an
      // upsert over the set cost half as much again. A message without a flag row gets one.
      fmt::format(
          "with m as (select num, id from (select (row_number() over (order by id))::bigint as "
          "num, id from \"{{p}}_message\" where folder_id = (select id from \"{{p}}_folder\" "
          "where name = $1)) as m where ({cond})), "
          "u as (update \"{{p}}_message_flag\" mf set flags = {upd} from m where mf.message_id "
          "= m.id and coalesce(mf.flags, '{{}}') <> {upd} returning mf.message_id, mf.flags), "
          "i as (insert into \"{{p}}_message_flag\" as mf(message_id, flags) select m.id, {ins} "
          "from m where {ins} <> '{{}}' and not exists (select from \"{{p}}_message_flag\" x "
          "where x.message_id = m.id) on conflict (message_id) do update set flags = {upd} "
          "returning mf.message_id, mf.flags), "
          "ch as (select * from u union all select * from i), "
          // The names once per distinct new set: a STORE over a folder gives few of them.
          "n as (select d.flags, coalesce((select array_agg(name order by name collate \"C\") "
          "from \"{{p}}_flag\" where id = any(d.flags)), '{{}}') as names from (select distinct "
          "flags from ch) d) "
          "select m.num, m.id, case when ch.message_id is null then array[''] else array['*'] || "
          "n.names end from m left join ch on ch.message_id = m.id left join n on n.flags = "
          "ch.flags order by m.id",
          fmt::arg("cond", *cond), fmt::arg("upd", change("mf.flags")),
          fmt::arg("ins", change("'{}'::integer[]"))),
      f.prefix);
  if (!stmt) return {nullptr, Trace(stmt.error())};
  auto lease = sql::internal::Lease(c, *f.pools, f.domain);
  if (!lease) return Empty(Trace(lease.error()));
  auto tx = ::pgsql::Tx::Begin(c, **lease);
  if (!tx) return Empty(Trace(tx.error()));
  auto fail = [&](const Error& err) -> ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> {
    Error rb = tx->Rollback(c);
    if (rb && !commerr::Is(rb, ::pgsql::ErrTxClosed)) return {nullptr, Trace(rb)};
    return Empty(Trace(err));
  };

  std::vector<std::string> ids;
  for (size_t start = 0; start < flags.size();) {
    size_t end = flags.find(' ', start);
    if (end == std::string::npos) end = flags.size();
    std::string name = flags.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    auto id = FlagId(c, tx->conn(), f.prefix, name);
    if (!id) return fail(id.error());
    // A name given twice (in any letter case) is one flag.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  auto rows = tx->conn().Exec(c, *stmt, {f.name, fmt::format("{{{}}}", fmt::join(ids, ","))});
  if (!rows) return fail(rows.error());
  return {std::make_shared<storeFlagsIter>(sql::HeldTx(std::move(*lease), std::move(*tx)),
                                           std::move(*rows), uid, silent),
          {}};
}

}  // namespace plugins::modules::mailstorage::pgsql2::store
