// A mailbox's rules, the domain's global rules and the daily counters of sent mail.
#include <functional>

#include "libs/journal/journal.h"
#include "libs/osteltypes/rules_json.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Query;
using osteltypes::RuleStruct;

// Returned by GetDailySentMsgCount for any count type other than the two column names.
const Error ErrBadCountType = commerr::New("unknown counter type");

namespace {

// The rules of column col, NULLs skipped, of the rows take keeps (every row without it).
std::vector<RuleStruct> Decode(const Context& c, const ::pgsql::Result& r, int col = 0,
                               const std::function<bool(int)>& take = {}) {
  std::vector<RuleStruct> out;
  for (int i = 0; i < r.Rows(); ++i) {
    if (r.IsNull(i, col) || (take && !take(i))) continue;
    // A rule whose JSON fails to parse is logged at debug level and dropped, so the result can
    // hold fewer rules than rows and the caller gets no error.
    auto rule = osteltypes::RuleFromJSON(r.Text(i, col));
    if (!rule) {
      journal::Debug(c, Trace(rule.error()));
      continue;
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Only these two names pass. The callers splice the table name into the SQL text, so any other
// name is refused before a query is built.
bool GlobalTable(const std::string& table) {
  return table == "global_rules" || table == "outgoing_global_rules";
}

}  // namespace

Result<std::vector<RuleStruct>> GetRules(const Context& c, Pool& p, const std::string& domain,
                                         const std::string& prefix) {
  auto r = Query(c, p, domain, "select rule from \"{p}_message_rules\" order by id", prefix);
  if (!r) return Err(r.error());
  return Decode(c, *r);
}

Result<RulesReading> GetRegisteredRules(const Context& c, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& email) {
  // One row per rule, each saying the mailbox is registered; one row with no rule when it has
  // none or is not registered.
  auto r = internal::QueryPrepared(
      c, p, domain,
      "select reg.ok, r.rule from (select exists(select 1 from mailboxes where email = $1) as ok) "
      "reg left join \"{p}_message_rules\" r on reg.ok order by r.id",
      prefix, {email});
  if (!r) return Err(r.error());
  // The outer select over one exists() row always gives at least one row, so an empty result is
  // reported as an error.
  if (r->Rows() < 1) return Err(::pgsql::ErrNoRows);
  // Every row carries the same ok, so row 0 answers for all of them.
  auto ok = r->Bool(0, 0);
  if (!ok) return Err(ok.error());
  // Column 1 is NULL in the single row of the no-rule case; Decode skips it.
  return RulesReading{*ok, Decode(c, *r, 1)};
}

Result<DeliveryReading> GetDeliveryLookups(const Context& c, Pool& p, const std::string& domain,
                                           const std::string& prefix,
                                           const std::string& recoveryName,
                                           const std::string& email,
                                           const std::string& mailDomain) {
  // The usage as GetMailboxUsage reads it, then one row per rule (the mailbox's first), each
  // saying the mailbox is registered; one row with no rule when there are none or it is not.
  auto r = internal::QueryPrepared(
      c, p, domain,
      "with reg as (select exists(select 1 from mailboxes where email = $2) as ok) "
      "select reg.ok, (select coalesce(sum(bytes), 0) from \"{p}_folder\" "
      "where not hide and name <> $1), l.own, l.rule from reg left join "
      "(select true as own, id, rule from \"{p}_message_rules\" union all "
      "select false, id, rule from global_rules where domain = $3) l on reg.ok "
      "order by l.own desc, l.id",
      prefix, {recoveryName, email, mailDomain});
  if (!r) return Err(r.error());
  if (r->Rows() < 1) return Err(::pgsql::ErrNoRows);
  auto ok = r->Bool(0, 0);
  if (!ok) return Err(ok.error());
  // The usage sum is the same in every row; row 0 is read.
  auto bytes = r->Int(0, 1);
  if (!bytes) return Err(bytes.error());
  // A NULL or unreadable own column counts as false. Decode tests for a NULL rule before calling
  // take, so the ruleless row never reaches this. For example, rows (true, 1), (true, 2), (false,
  // 7) give two mailbox rules and one global rule.
  auto own = [&](int row) {
    auto b = r->Bool(row, 2);
    return b && *b;
  };
  return DeliveryReading{*ok, *bytes, Decode(c, *r, 3, own),
                         Decode(c, *r, 3, [&](int row) { return !own(row); })};
}

Error SaveRules(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::vector<RuleStruct>& rules) {
  auto del = Stmt("delete from \"{p}_message_rules\"", prefix);
  auto ins = Stmt("insert into \"{p}_message_rules\"(rule) values ($1)", prefix);
  // Both statements are built from the prefix before any connection is leased, and a bad prefix
  // ends here.
  if (!del || !ins) return Trace(ErrBadPrefix);
  std::vector<std::string> texts;
  // Encoding every rule first keeps the transaction free of work that is not SQL.
  for (const auto& rule : rules) texts.push_back(osteltypes::RuleToJSON(rule));
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  auto tx = ::pgsql::Tx::Begin(c, **l);
  if (!tx) return Trace(tx.error());
  // The delete and the inserts share one transaction, so a failure before the commit leaves the
  // old rules in place. Rules are inserted one at a time, in the vector's order.
  auto run = [&]() -> Error {
    if (auto r = (*l)->Exec(c, *del); !r) return Trace(r.error());
    for (const auto& t : texts)
      if (auto r = (*l)->Exec(c, *ins, {t}); !r) return Trace(r.error());
    return Trace(tx->Commit(c));
  };
  Error err = run();
  // Runs on every path out of run, whether the commit happened or an earlier step returned.
  internal::EndTx(c, *tx);
  return err;
}

Result<std::vector<RuleStruct>> GetGlobalRules(const Context& c, Pool& p, const std::string& domain,
                                               const std::string& table) {
  // The name is checked before a connection is leased.
  if (!GlobalTable(table)) return Err(commerr::New("unknown rules table"));
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  // Read for every delivery (and every sent message): prepared, as its text is one per table.
  auto r = (*l)->ExecPrepared(c, "select rule from " + table + " where domain = $1 order by id",
                              {domain});
  if (!r) return Err(r.error());
  return Decode(c, *r);
}

Error SaveGlobalRules(const Context& c, Pool& p, const std::string& domain,
                      const std::string& table, const std::vector<RuleStruct>& rules) {
  if (!GlobalTable(table)) return Trace(commerr::New("unknown rules table"));
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  auto tx = ::pgsql::Tx::Begin(c, **l);
  if (!tx) return Trace(tx.error());
  auto run = [&]() -> Error {
    // Only the rows of this domain are replaced; other domains in the same table are left as they
    // are.
    if (auto r = (*l)->Exec(c, "delete from " + table + " where domain = $1", {domain}); !r)
      return Trace(r.error());
    const std::string ins = "insert into " + table + "(rule, domain) values ($1, $2)";
    for (const auto& rule : rules)
      // A failed insert ends the block; the commit below then reports it and nothing changes.
      if (auto r = (*l)->Exec(c, ins, {osteltypes::RuleToJSON(rule), domain}); !r)
        journal::Debug(c, Trace(r.error()));
    return Trace(tx->Commit(c));
  };
  Error err = run();
  internal::EndTx(c, *tx);
  return err;
}

Error IncDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                           const std::string& prefix, int64_t internalCount, int64_t externalCount) {
  // There is no where clause, so the counts are added to every row of the table, and an empty
  // table is left unchanged without error.
  auto r = Query(c, p, domain,
                 "update \"{p}_daily_sent_msg_count\" set internal_count = internal_count + $1, "
                 "external_count = external_count + $2",
                 prefix, {internalCount, externalCount});
  return r ? Error() : Trace(r.error());
}

Error ResetDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix) {
  // A prefix whose counter table does not exist resets nothing and reports success. The match is
  // on table_name alone, in any schema.
  auto exists = Query(c, p, domain,
                      "select exists(select 1 from information_schema.tables "
                      "where table_name = $1)",
                      prefix, {prefix + "_daily_sent_msg_count"});
  if (!exists) return Trace(exists.error());
  auto yes = exists->Bool(0, 0);
  if (!yes) return Trace(yes.error());
  if (!*yes) return {};
  auto r = Query(c, p, domain,
                 "update \"{p}_daily_sent_msg_count\" set internal_count = 0, external_count = 0",
                 prefix);
  return r ? Error() : Trace(r.error());
}

Result<int64_t> GetDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& countType) {
  // The type is spliced into the SQL as a column name, so only the two known columns are accepted.
  if (countType != "internal_count" && countType != "external_count")
    return Err(ErrBadCountType);
  auto r = Query(c, p, domain, "select " + countType + " from \"{p}_daily_sent_msg_count\"", prefix);
  if (!r) return Err(r.error());
  // Only the first row is read.
  auto v = r->Int(0, 0);
  if (!v) return Err(v.error());
  return v;
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
