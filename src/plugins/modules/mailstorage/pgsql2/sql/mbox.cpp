// Mailbox registry, folders, flags, subscriptions and UIDs.
#include <fmt/format.h>

#include "libs/journal/journal.h"
#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Query;
using internal::QueryPrepared;
using internal::U64;

// Given by Stmt and the callers that check the prefix themselves when the prefix fails
// migrate::ValidPrefix.
const Error ErrBadPrefix = commerr::New("invalid table prefix");

// The prefix is checked before any substitution, because it is placed inside double-quoted table
// names. Each "{p}" is replaced and the rest is copied as it is: "\"{p}_flag\"" with prefix u1
// becomes "\"u1_flag\"". Near the end, fewer than three characters left can never match.
Result<std::string> Stmt(std::string_view tmpl, std::string_view prefix) {
  if (!migrate::ValidPrefix(prefix)) return Err(ErrBadPrefix);
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 3, "{p}") == 0) {
      out += prefix;
      i += 3;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

namespace internal {

// The domain's pool is looked up first, then a connection is acquired from it; either failure is
// returned unchanged.
Result<::pgsql::Pool::Lease> Lease(const Context& c, Pool& p, const std::string& domain) {
  auto pool = p.Get(c, domain);
  if (!pool) return Err(pool.error());
  auto l = (*pool)->Acquire(c);
  if (!l) return Err(l.error());
  return std::move(*l);
}

namespace {

Result<::pgsql::Result> QueryAs(const Context& c, Pool& p, const std::string& domain,
                                std::string_view tmpl, std::string_view prefix,
                                const ::pgsql::Params& args, bool prepared) {
  auto q = Stmt(tmpl, prefix);
  if (!q) return Err(q.error());
  auto l = Lease(c, p, domain);
  if (!l) return Err(l.error());
  // The prepared path runs the same text through ExecPrepared, which is what QueryPrepared
  // promises its callers.
  auto r = prepared ? (*l)->ExecPrepared(c, *q, args) : (*l)->Exec(c, *q, args);
  if (!r) return Err(r.error());
  return std::move(*r);
}

}  // namespace

Result<::pgsql::Result> Query(const Context& c, Pool& p, const std::string& domain,
                              std::string_view tmpl, std::string_view prefix,
                              const ::pgsql::Params& args) {
  return QueryAs(c, p, domain, tmpl, prefix, args, false);
}

Result<::pgsql::Result> QueryPrepared(const Context& c, Pool& p, const std::string& domain,
                                      std::string_view tmpl, std::string_view prefix,
                                      const ::pgsql::Params& args) {
  return QueryAs(c, p, domain, tmpl, prefix, args, true);
}

// Also called after a successful commit, whose rollback then reports ErrTxClosed, which is not
// logged.
void EndTx(const Context& c, ::pgsql::Tx& tx) {
  Error err = tx.Rollback(c);
  if (err && !commerr::Is(err, ::pgsql::ErrTxClosed)) journal::Debug(c, Trace(err));
}

// No rows gives ErrNoRows; a NULL, such as a max over no rows, reads as 0.
Result<uint64_t> U64(const ::pgsql::Result& r) {
  if (r.Rows() < 1) return Err(::pgsql::ErrNoRows);
  if (r.IsNull(0, 0)) return 0;
  auto v = r.Int(0, 0);
  if (!v) return Err(v.error());
  return uint64_t(*v);
}

}  // namespace internal

namespace {

// The shared routines run statements built by the caller; prefix checks are the caller's.
Result<::pgsql::Result> Plain(const Context& c, Pool& p, const std::string& domain,
                              const std::string& query, const ::pgsql::Params& args) {
  // The query text is sent as given, with no prefix substitution.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  auto r = (*l)->Exec(c, query, args);
  if (!r) return Err(r.error());
  return std::move(*r);
}

// Reads column 0 of every row through read; the first failing row fails the whole list. T(*v)
// converts the read value, for example int64 to uint64.
template <class T, class Read>
Result<std::vector<T>> Column(const Result<::pgsql::Result>& r, Read read) {
  if (!r) return Err(r.error());
  std::vector<T> out;
  out.reserve(r->Rows());
  for (int i = 0; i < r->Rows(); ++i) {
    auto v = read(*r, i);
    if (!v) return Err(v.error());
    out.push_back(T(*v));
  }
  return out;
}

Result<std::vector<std::string>> Texts(const Result<::pgsql::Result>& r) {
  return Column<std::string>(r, [](const ::pgsql::Result& x, int i) { return x.String(i, 0); });
}
Result<std::vector<uint64_t>> U64s(const Result<::pgsql::Result>& r) {
  return Column<uint64_t>(r, [](const ::pgsql::Result& x, int i) { return x.Int(i, 0); });
}

}  // namespace

// The rows of the result are dropped; only success or the traced error is given back.
Error ExecQuery(const Context& c, Pool& p, const std::string& domain, const std::string& query,
                const ::pgsql::Params& args) {
  auto r = Plain(c, p, domain, query, args);
  return r ? Error() : Trace(r.error());
}

// Column 0 of each row as an unsigned number, in the order the query returns them.
Result<std::vector<uint64_t>> getSliceU64(const Context& c, Pool& p, const std::string& domain,
                                          const std::string& query, const ::pgsql::Params& args) {
  auto v = U64s(Plain(c, p, domain, query, args));
  if (!v) return Err(v.error());
  return v;
}

// Column 0 of each row as text, in the order the query returns them.
Result<std::vector<std::string>> getSliceText(const Context& c, Pool& p, const std::string& domain,
                                              const std::string& query,
                                              const ::pgsql::Params& args) {
  auto v = Texts(Plain(c, p, domain, query, args));
  if (!v) return Err(v.error());
  return v;
}

// Column 0 of each row as a signed number, in the order the query returns them.
Result<std::vector<int64_t>> getSliceI64(const Context& c, Pool& p, const std::string& domain,
                                         const std::string& query, const ::pgsql::Params& args) {
  auto v = Column<int64_t>(Plain(c, p, domain, query, args),
                           [](const ::pgsql::Result& x, int i) { return x.Int(i, 0); });
  if (!v) return Err(v.error());
  return v;
}

// --- registry -------------------------------------------------------------------------------

Error RegisterMbox(const Context& c, ::pgsql::Pool& conn, const std::string& domain,
                   const std::string& email, const std::string& prefix) {
  // The connection comes straight from the given pool, with no lookup by domain.
  auto l = conn.Acquire(c);
  if (!l) return Trace(l.error());
  // The address is the key: two first opens of one mailbox at once both insert, and the
  // later one waits for the earlier and then finds its row. The table has a second unique
  // key (address, domain, prefix) that such a race meets as well, so the conflict clause
  // names none and covers both. A row of the address kept for another domain or prefix is no
  // registration of this one.
  auto r = (*l)->Exec(c,
                      "insert into mailboxes(email, domain, prefix) values ($1, $2, $3) "
                      "on conflict do nothing",
                      {email, domain, prefix});
  if (!r) return Trace(r.error());
  // One affected row is a new registration; zero means a row with this address, or with this
  // address, domain and prefix, already exists.
  if (r->Affected() == 1) return Error();
  auto same = (*l)->Exec(c,
                         "select exists(select 1 from mailboxes where email = $1 and "
                         "domain = $2 and prefix = $3)",
                         {email, domain, prefix});
  if (!same) return Trace(same.error());
  auto v = same->Bool(0, 0);
  if (!v) return Trace(v.error());
  // The address exists under another domain or prefix, which is reported as an error.
  if (!*v) return Trace(commerr::New("mailbox is registered for another domain"));
  return Error();
}

// Every failure is written to the debug log and reads as false, so callers cannot tell an absent
// mailbox from a failed query.
bool MboxExists(const Context& c, Pool& p, const std::string& domain, const std::string& email) {
  auto v = [&]() -> Result<bool> {
    auto l = internal::Lease(c, p, domain);
    if (!l) return Err(l.error());
    // Asked before most IMAP commands on a mailbox: prepared, its text being the same for all.
    auto r =
        (*l)->ExecPrepared(c, "select exists(select 1 from mailboxes where email = $1)", {email});
    if (!r) return Err(r.error());
    return r->Bool(0, 0);
  }();
  if (!v) {
    journal::Debug(c, Trace(v.error()));
    return false;
  }
  return *v;
}

// NULL cannot come from count(*), so U64 yields the number of mailboxes of the domain.
Result<uint64_t> MboxCount(const Context& c, Pool& p, const std::string& domain) {
  auto r = Plain(c, p, domain, "select count(*) from mailboxes where domain = $1", {domain});
  if (!r) return Err(r.error());
  auto n = U64(*r);
  if (!n) return Err(n.error());
  return n;
}

// count(*) over () is computed before limit and offset, so every row carries the total of all
// matches and Total is taken from the last row. A page past the end has no rows, and Total then
// keeps the value MboxPage starts with.
Result<MboxPage> GetMboxes(const Context& c, Pool& p, const std::string& domain, int64_t pageNum,
                           int64_t pageSize, const std::string& search) {
  std::string q = "select email, prefix, count(*) over () from mailboxes where domain = $1";
  ::pgsql::Params args{domain};
  if (!search.empty()) {
    args.emplace_back("%" + search + "%");
    q += fmt::format(" and email ilike ${}", args.size());
  }
  // Collation "C" orders by bytes, so pages stay stable whatever the database locale is.
  q += " order by email collate \"C\"";
  // The same page arithmetic as internal::Paged: page 2 of size 25 skips 25, and a product past
  // INT64_MAX becomes an offset of INT64_MAX.
  if (pageNum > 0) {
    if (pageSize < 0) pageSize = 0;
    // Far pages are simply empty; the product must not wrap.
    int64_t skip = pageNum - 1 > INT64_MAX / std::max<int64_t>(pageSize, 1)
                       ? INT64_MAX
                       : (pageNum - 1) * pageSize;
    args.emplace_back(pageSize);
    args.emplace_back(skip);
    q += fmt::format(" limit ${} offset ${}", args.size() - 1, args.size());
  }
  auto r = Plain(c, p, domain, q, args);
  if (!r) return Err(r.error());
  MboxPage out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto email = r->String(i, 0);
    auto prefix = r->String(i, 1);
    auto total = r->Int(i, 2);
    if (!email || !prefix || !total)
      return Err(!email ? email.error() : !prefix ? prefix.error() : total.error());
    out.Rows.push_back({*email, *prefix});
    out.Total = *total;
  }
  return out;
}

// Two statements: the count and size of messages outside the recovery folder, then the size inside
// it; coalesce turns the sums over no messages into 0.
Result<MboxInfo> GetMboxInfo(const Context& c, Pool& p, const std::string& domain, const Mbox& mb,
                             const std::string& recoveryName) {
  auto outside = Query(c, p, domain,
                       "select count(*), coalesce(sum(m.size), 0) from \"{p}_message\" m "
                       "join \"{p}_folder\" f on f.id = m.folder_id where f.name <> $1",
                       mb.Prefix, {recoveryName});
  if (!outside) return Err(outside.error());
  auto inside = Query(c, p, domain,
                      "select coalesce(sum(m.size), 0) from \"{p}_message\" m "
                      "join \"{p}_folder\" f on f.id = m.folder_id where f.name = $1",
                      mb.Prefix, {recoveryName});
  if (!inside) return Err(inside.error());
  auto n = outside->Int(0, 0);
  auto size = outside->Int(0, 1);
  auto rec = inside->Int(0, 0);
  if (!n || !size || !rec) return Err(!n ? n.error() : !size ? size.error() : rec.error());
  return MboxInfo{uint64_t(*n), uint64_t(*size), uint64_t(*rec)};
}

// The scalar subquery is null for an unknown folder, and coalesce turns that into 0.
Result<int64_t> GetUsage(const Context& c, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& name) {
  auto r =
      Query(c, p, domain, "select coalesce((select bytes from \"{p}_folder\" where name = $1), 0)",
            prefix, {name});
  if (!r) return Err(r.error());
  auto v = r->Int(0, 0);
  if (!v) return Err(v.error());
  return v;
}

namespace {

// Column 0 is whether the mailbox is registered and column 1 its byte count; both are read from
// row 0.
Result<UsageReading> ReadUsage(const Result<::pgsql::Result>& r) {
  if (!r) return Err(r.error());
  auto registered = r->Bool(0, 0);
  if (!registered) return Err(registered.error());
  auto bytes = r->Int(0, 1);
  if (!bytes) return Err(bytes.error());
  return UsageReading{*registered, *bytes};
}

}  // namespace

// The bytes of every visible folder except the recovery folder; $1 is the recovery name and $2 the
// address, so the order of the parameters must match the text.
Result<UsageReading> GetMailboxUsage(const Context& c, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& recoveryName,
                                     const std::string& email) {
  return ReadUsage(QueryPrepared(c, p, domain,
                                 "select exists(select 1 from mailboxes where email = $2), "
                                 "(select coalesce(sum(bytes), 0) from \"{p}_folder\" "
                                 "where not hide and name <> $1)",
                                 prefix, {recoveryName, email}));
}

// The same pair as GetMailboxUsage, with the bytes of the one named folder, and 0 when that folder
// is missing.
Result<UsageReading> GetRegisteredUsage(const Context& c, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& name,
                                        const std::string& email) {
  return ReadUsage(QueryPrepared(c, p, domain,
                                 "select exists(select 1 from mailboxes where email = $2), "
                                 "coalesce((select bytes from \"{p}_folder\" where name = $1), 0)",
                                 prefix, {name, email}));
}

// --- folders --------------------------------------------------------------------------------

Result<FolderOpening> OpenFolder(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name, bool hide,
                                 const std::string& email) {
  // The insert runs whether or not the rest reads it, and only for a folder that is missing
  // from a registered mailbox: an existing folder's row is read, not written, so that the
  // opening does not wait for a transaction that holds the row (a delivery's group). The
  // row it makes is not seen by the rest (one snapshot), and a new folder holds nothing.
  // The count is the folder's kept total (per-mailbox migration 8).
  auto r =
      QueryPrepared(c, p, domain,
                    "with found as (select messages from \"{p}_folder\" where name = $1), "
                    "reg as (select exists(select 1 from mailboxes where email = $3) as ok), "
                    "made as (insert into \"{p}_folder\"(name, hide) select $1, $2 from reg "
                    "where ok and not exists(select 1 from found) on conflict (name) do nothing) "
                    "select (select ok from reg), coalesce((select messages from found), 0)",
                    prefix, {name, hide, email});
  if (!r) return Err(r.error());
  // False means the mailbox is not registered; then the made step inserts nothing and the count is
  // 0.
  auto registered = r->Bool(0, 0);
  if (!registered) return Err(registered.error());
  auto count = r->Int(0, 1);
  if (!count) return Err(count.error());
  return FolderOpening{*registered, uint64_t(*count)};
}

// Runs on the transaction's connection, so the insert commits or rolls back with the caller's
// other work; an existing name is left as it is.
Error addFolderTx(const Context& c, ::pgsql::Tx& tx, const std::string& prefix,
                  const std::string& name, bool hide) {
  auto q = Stmt(
      "insert into \"{p}_folder\"(name, hide) values ($1, $2) on conflict (name) do nothing",
      prefix);
  if (!q) return Trace(q.error());
  auto r = tx.conn().Exec(c, *q, {name, hide});
  return r ? Error() : Trace(r.error());
}

Error AddFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::string& name, bool hide) {
  // The prefix is checked before a connection is leased, so an invalid prefix costs no round trip.
  if (!migrate::ValidPrefix(prefix)) return Trace(ErrBadPrefix);
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  auto tx = ::pgsql::Tx::Begin(c, **l);
  if (!tx) return Trace(tx.error());
  Error err = addFolderTx(c, *tx, prefix, name, hide);
  // Committed only on success; EndTx then rolls back after a failure and ignores the closed
  // transaction after a commit.
  if (!err) err = tx->Commit(c);
  internal::EndTx(c, *tx);
  return err ? Trace(err) : Error();
}

Error DeleteFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                   const std::string& name) {
  // A name that matches no folder deletes nothing and is not an error.
  auto r = Query(c, p, domain, "delete from \"{p}_folder\" where name = $1", prefix, {name});
  return r ? Error() : Trace(r.error());
}

// A from name that matches no folder updates nothing and is not an error.
Error RenameFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                   const std::string& from, const std::string& to) {
  auto r = Query(c, p, domain, "update \"{p}_folder\" set name = $2 where name = $1", prefix,
                 {from, to});
  return r ? Error() : Trace(r.error());
}

Result<std::vector<std::string>> GetFolderNames(const Context& c, Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix,
                                                const std::string& excludeRecovery) {
  // INBOX and hidden folders are always left out; an empty excludeRecovery leaves out nothing
  // more, since the "$1 = ''" test is then true.
  auto v = Texts(Query(c, p, domain,
                       "select name from \"{p}_folder\" where name <> 'INBOX' and not hide "
                       "and ($1 = '' or name <> $1) order by name collate \"C\"",
                       prefix, {excludeRecovery}));
  if (!v) return Err(v.error());
  return v;
}

// An unknown folder gives no rows and so ErrNoRows from U64; a NULL uidvalidity reads as 0.
Result<uint64_t> GetUidValidity(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name) {
  auto r = Query(c, p, domain, "select uidvalidity from \"{p}_folder\" where name = $1", prefix,
                 {name});
  if (!r) return Err(r.error());
  auto v = U64(*r);
  if (!v) return Err(v.error());
  return v;
}

// --- flags ----------------------------------------------------------------------------------

Error CreateDefaultFlags(const Context& c, Pool& p, const std::string& domain,
                         const std::string& prefix) {
  // One statement per flag, with no shared transaction: a failure stops the loop and keeps the
  // flags inserted before it. The conflict target lower(name) keeps an existing flag that differs
  // only in case.
  for (const char* name : kDefaultFlags) {
    auto r = Query(c, p, domain,
                   "insert into \"{p}_flag\"(name) values ($1) on conflict (lower(name)) do nothing",
                   prefix, {name});
    if (!r) return Trace(r.error());
  }
  return {};
}

Result<std::vector<std::string>> GetFlags(const Context& c, Pool& p, const std::string& domain,
                                          const std::string& prefix) {
  auto v = Texts(
      Query(c, p, domain, "select name from \"{p}_flag\" order by name collate \"C\"", prefix));
  if (!v) return Err(v.error());
  return v;
}

// "returning id" yields a row only when the insert happened; on a conflict it yields none, and the
// select then finds the existing id case-insensitively. Both statements are prepared on conn.
Result<int64_t> FlagId(const Context& c, ::pgsql::Conn& conn, const std::string& prefix,
                       const std::string& name) {
  auto ins = Stmt(
      "insert into \"{p}_flag\"(name) values ($1) on conflict (lower(name)) do nothing returning id",
      prefix);
  auto sel = Stmt("select id from \"{p}_flag\" where lower(name) = lower($1)", prefix);
  // Stmt fails only on an invalid prefix.
  if (!ins || !sel) return Err(ErrBadPrefix);
  auto r = conn.ExecPrepared(c, *ins, {name});
  if (!r) return Err(r.error());
  // A row that another transaction committed meanwhile is seen only by a new statement.
  if (r->Rows() == 0) r = conn.ExecPrepared(c, *sel, {name});
  if (!r) return Err(r.error());
  auto id = r->Int(0, 0);
  if (!id) return Err(id.error());
  return id;
}

// --- subscriptions --------------------------------------------------------------------------

Error Subscribe(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::string& name) {
  // An unknown folder gives the select no row, so nothing is inserted; a folder that is already
  // subscribed is left as it is.
  auto r = Query(c, p, domain,
                 "insert into \"{p}_subscription\"(folder_id) "
                 "select id from \"{p}_folder\" where name = $1 on conflict (folder_id) do nothing",
                 prefix, {name});
  return r ? Error() : Trace(r.error());
}

Error Unsubscribe(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                  const std::string& name) {
  // Removes the subscription of every folder with that name; none is not an error.
  auto r = Query(c, p, domain,
                 "delete from \"{p}_subscription\" "
                 "where folder_id in (select id from \"{p}_folder\" where name = $1)",
                 prefix, {name});
  return r ? Error() : Trace(r.error());
}

Result<std::vector<std::string>> Subscribed(const Context& c, Pool& p, const std::string& domain,
                                            const std::string& prefix) {
  // No order by, so the names come in whatever order the server returns them.
  auto v = Texts(Query(c, p, domain,
                       "select f.name from \"{p}_subscription\" s "
                       "join \"{p}_folder\" f on f.id = s.folder_id",
                       prefix));
  if (!v) return Err(v.error());
  return v;
}

// --- UIDs -----------------------------------------------------------------------------------

Result<uint64_t> GetUidNext(const Context& c, Pool& p, const std::string& domain,
                            const std::string& prefix, const std::string& name) {
  // The highest message id plus one: highest id 41 gives 42, and an empty or unknown folder gives
  // 1.
  auto r = Query(c, p, domain,
                 "select coalesce(max(id), 0) + 1 from \"{p}_message\" "
                 "where folder_id = (select id from \"{p}_folder\" where name = $1)",
                 prefix, {name});
  if (!r) return Err(r.error());
  auto v = U64(*r);
  if (!v) return Err(v.error());
  return v;
}

Result<std::vector<uint64_t>> GetRecentUIDs(const Context& c, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& name,
                                            int64_t recentCheckedAt,
                                            const std::vector<uint64_t>& kept) {
  // A message counts as recent when its date is after recentCheckedAt or its id is in kept. kept
  // is converted to signed numbers and bound as one array literal, and the ids come back in
  // ascending order.
  auto v = U64s(Query(c, p, domain,
                      "select id from \"{p}_message\" "
                      "where folder_id = (select id from \"{p}_folder\" where name = $1) "
                      "and (date > $2::bigint or id = any($3::bigint[])) order by id",
                      prefix,
                      {name, recentCheckedAt,
                       ::pgsql::ArrayLiteral(std::vector<int64_t>(kept.begin(), kept.end()))}));
  if (!v) return Err(v.error());
  return v;
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
