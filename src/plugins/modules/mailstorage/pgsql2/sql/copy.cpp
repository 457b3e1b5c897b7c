// Copy, expunge and truncate.
#include <fmt/format.h>

#include <cctype>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Query;

// Returned, wrapped, by CheckCondList for any condition outside the grammar; callers and tests
// recognise it with commerr::Is.
const Error ErrBadCondition = commerr::New("invalid message set condition");

namespace {

// Recursive descent over the condition's grammar:
//   expr    := and ("or" and)*
//   and     := primary ("and" primary)*
//   primary := "(" expr ")" | column op number | number op column
//            | column "in" "(" number ("," number)* ")"
class CondParser {
 public:
  // Holds only a view, so the condition's string must outlive Parse.
  explicit CondParser(std::string_view s) : s_(s) {}
  // True only when one whole expression is read and nothing but whitespace follows it, so trailing
  // text such as "m.num = 1)" or "; drop table x" is refused.
  bool Parse() { return Expr(0) && (Skip(), pos_ == s_.size()); }

 private:
  // Bounds parenthesis nesting so the recursion cannot grow without limit; the test's 100 nested
  // groups fail here.
  static constexpr int kMaxDepth = 64;

  // Only space, tab and newline are skipped; any other character must start a token or parsing
  // fails.
  void Skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
  }
  // Moves past the text only on a match; on a miss only the skipped whitespace is consumed, which
  // every later reader skips again anyway.
  bool Punct(std::string_view p) {
    Skip();
    if (s_.substr(pos_, p.size()) != p) return false;
    pos_ += p.size();
    return true;
  }
  // A keyword is a whole word.
  bool Word(std::string_view w) {
    Skip();
    if (s_.substr(pos_, w.size()) != w) return false;
    size_t end = pos_ + w.size();
    // A letter, digit or underscore right after the match means a longer identifier: "m.numx" is
    // no column and "andm.id" holds no "and".
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
      return false;
    pos_ = end;
    return true;
  }
  // Only these two columns exist in the grammar; "m.size" or "m.date" fail.
  bool Column() { return Word("m.num") || Word("m.id"); }
  // Unsigned decimal digits only; a sign, quote or "$1" is not a number.
  bool Number() {
    Skip();
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    size_t n = pos_ - start;
    // Up to 20 digits, so 18446744073709551615 passes and 123456789012345678901 (21 digits) is
    // refused.
    if (n == 0 || n > 20) return false;
    // A letter, dot or underscore right after the digits makes "1e5", "0x10" and "1.5" fail rather
    // than parse as a number followed by junk.
    if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                             s_[pos_] == '_'))
      return false;
    return true;
  }
  // Two-character operators are tried first so that "<=" is not read as "<" with a stray "=".
  bool Op() {
    for (std::string_view op : {"<=", ">=", "<>", "!=", "=", "<", ">"})
      if (Punct(op)) return true;
    return false;
  }
  // Depth grows only at each opening parenthesis, so long "and"/"or" chains are not limited by
  // kMaxDepth.
  bool Primary(int depth) {
    if (depth > kMaxDepth) return false;
    size_t save = pos_;
    if (Punct("(")) return Expr(depth + 1) && Punct(")");
    // Restoring the position undoes the whitespace skipped by the failed "(" test.
    pos_ = save;
    if (Column()) {
      // The list needs at least one number, so "(m.num in ())" and "(m.num in (select 1))" fail.
      if (Word("in")) {
        if (!Punct("(") || !Number()) return false;
        while (Punct(","))
          if (!Number()) return false;
        return Punct(")");
      }
      return Op() && Number();
    }
    // The mirrored form, as in "(5 < m.num)".
    return Number() && Op() && Column();
  }
  // "and" binds tighter than "or"; the parser only accepts or refuses and builds nothing.
  bool And(int depth) {
    if (!Primary(depth)) return false;
    while (Word("and"))
      if (!Primary(depth)) return false;
    return true;
  }
  bool Expr(int depth) {
    if (!And(depth)) return false;
    while (Word("or"))
      if (!And(depth)) return false;
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The condition of a set from which nothing was accepted.
constexpr std::string_view kNoMessages = "()";

}  // namespace

// The condition is pasted into SQL text by ImapCopyMessageSet, so only strings this grammar
// accepts reach it; over 1 MiB (1 << 20 bytes) is refused unparsed.
Error CheckCondList(std::string_view cond) {
  if (cond.size() > (1u << 20) || !CondParser(cond).Parse())
    return commerr::Wrap(ErrBadCondition, "invalid message set condition");
  return {};
}

// Writes the destination's flag row of dstUid from the source's flag names, in their stored array
// order, each turned into a destination id by FlagId; into a recovery folder "\Deleted" is
// dropped, as the test's ";\Seen $Forwarded \Flagged;" shows.
Error CopyMsgFlags(const Context& c, ::pgsql::Tx& tx, const std::string& srcPrefix,
                   const std::string& dstPrefix, int64_t srcUid, int64_t dstUid, bool dstRecovery) {
  auto names = Stmt(
      "select f.name from \"{p}_message_flag\" mf join \"{p}_flag\" f on f.id = any(mf.flags) "
      "where mf.message_id = $1 order by array_position(mf.flags, f.id)",
      srcPrefix);
  auto ins = Stmt("insert into \"{p}_message_flag\"(message_id, flags) values ($1, $2::integer[])",
                  dstPrefix);
  // An invalid prefix makes Stmt fail; either one is reported as ErrBadPrefix.
  if (!names || !ins) return Trace(ErrBadPrefix);
  ::pgsql::Conn& conn = tx.conn();
  auto r = conn.ExecPrepared(c, *names, {srcUid});
  if (!r) return Trace(r.error());
  std::vector<int64_t> ids;
  for (int i = 0; i < r->Rows(); ++i) {
    std::string name(r->Text(i, 0));
    if (dstRecovery && name == "\\Deleted") continue;
    auto id = FlagId(c, conn, dstPrefix, name);
    if (!id) return Trace(id.error());
    ids.push_back(*id);
  }
  // The row is inserted even when no flag is left, holding an empty array.
  auto done = conn.ExecPrepared(c, *ins, {dstUid, ids});
  return done ? Error() : Trace(done.error());
}

// Returns 0 when the set is copied or matches nothing, 1 when the quota refused the whole set, an
// error otherwise; usage and quotas are in KiB, a uQuota below 1 means no limit, and a shared
// destination is never checked.
Result<int> ImapCopyMessageSet(const Context& c, Pool& p, const std::string& domain,
                               const std::string& srcPrefix, const std::string& dstPrefix,
                               const std::string& srcName, const std::string& dstName,
                               int64_t usage, int64_t uQuota, int64_t trashQuota,
                               const std::string& trashName, const std::string& setCondList,
                               bool dstShared, bool dstRecovery) {
  // The set that accepted nothing ends here with 0, before CheckCondList, which would refuse "()".
  if (setCondList == kNoMessages) return 0;
  // Checked before a connection is leased, so a bad condition fails even for an unknown domain.
  if (Error err = CheckCondList(setCondList)) return Err(err);
  // Every statement is built before the transaction, each on the prefix its tuple names.
  struct {
    std::string set, names, folder, lock, msg, insMsg, payload, headers, vectors, body, envelope;
  } q;
  // The destination's row (q.folder) is held to the commit, as a delivery holds it: the
  // copies get their UIDs in the order they become visible. The source messages (q.lock)
  // are locked against deletion, in message order, so that another session's expunge waits
  // for the copy rather than failing it halfway; those it expunged already drop out.
  for (auto [tmpl, prefix, out] :
       {std::tuple{"select m.id from (select row_number() over (order by id) as num, id "
                   "from \"{p}_message\" where folder_id = "
                   "(select id from \"{p}_folder\" where name = $1)) as m where ",
                   &srcPrefix, &q.set},
        {"select distinct f.name from \"{p}_message_flag\" mf join \"{p}_flag\" f on f.id = "
         "any(mf.flags) where mf.message_id = any($1::bigint[])",
         &srcPrefix, &q.names},
        {"update \"{p}_folder\" set version = version + 1, version_xact = pg_current_xact_id() "
         "where name = $1 returning id",
         &dstPrefix, &q.folder},
        {"select id from \"{p}_message\" where id = any($1::bigint[]) order by id for key share",
         &srcPrefix, &q.lock},
        {"select date, size from \"{p}_message\" where id = $1", &srcPrefix, &q.msg},
        {"insert into \"{p}_message\"(folder_id, date, size) values ($1, $2, $3) returning id",
         &dstPrefix, &q.insMsg},
        {"insert into \"{p}_message_payload\"(message_id, data) select $1, data "
         "from \"{s}_message_payload\" where message_id = $2",
         &dstPrefix, &q.payload},
        {"insert into \"{p}_message_header\"(message_id, section, name, raw_value, ts_field) "
         "select $1, section, name, raw_value, ts_field from \"{s}_message_header\" "
         "where message_id = $2 order by id",
         &dstPrefix, &q.headers},
        {"insert into \"{p}_message_part_tsvector\"(message_id, ts_field) "
         "select $1, ts_field from \"{s}_message_part_tsvector\" where message_id = $2 order by id",
         &dstPrefix, &q.vectors},
        {"insert into \"{p}_bodysrtucture\"(message_id, struct, struct_ext) "
         "select $1, struct, struct_ext from \"{s}_bodysrtucture\" where message_id = $2",
         &dstPrefix, &q.body},
        {"insert into \"{p}_envelope\"(message_id, data) "
         "select $1, data from \"{s}_envelope\" where message_id = $2",
         &dstPrefix, &q.envelope}}) {
    // "{s}" names the source set, checked as the destination is.
    std::string tmplSrc(tmpl);
    // "{s}" becomes the source prefix only after ValidPrefix accepts it; a template without "{s}"
    // skips the loop.
    for (size_t at; (at = tmplSrc.find("{s}")) != std::string::npos;) {
      if (!migrate::ValidPrefix(srcPrefix)) return Err(ErrBadPrefix);
      tmplSrc.replace(at, 3, srcPrefix);
    }
    auto s = Stmt(tmplSrc, *prefix);
    if (!s) return Err(s.error());
    *out = std::move(*s);
  }
  // The only statement whose text carries caller input: the checked condition, ending with message
  // order.
  q.set += setCondList + " order by m.id";

  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  ::pgsql::Conn& conn = **l;
  auto run = [&](::pgsql::Tx& tx) -> Result<int> {
    auto set = conn.Exec(c, q.set, {srcName});
    if (!set) return Err(set.error());
    // An empty set commits without touching the destination, so a missing destination folder with
    // nothing to copy still returns 0.
    if (set->Rows() == 0) {
      if (Error err = tx.Commit(c)) return Err(err);
      return 0;
    }
    std::vector<int64_t> srcUids;
    for (int i = 0; i < set->Rows(); ++i) {
      auto srcUid = set->Int(i, 0);
      if (!srcUid) return Err(srcUid.error());
      srcUids.push_back(*srcUid);
    }
    // What every transaction takes, in the one order: the flag names that the destination
    // may lack (created in the order of FlagCreationOrder), the folder's row, the messages.
    auto names = conn.Exec(c, q.names, {srcUids});
    if (!names) return Err(names.error());
    std::vector<std::string> create;
    for (int i = 0; i < names->Rows(); ++i)
      if (!dstRecovery || names->Text(i, 0) != "\\Deleted") create.emplace_back(names->Text(i, 0));
    // Sorted by case-folded name, each name once, so concurrent copies create flag names in one
    // order.
    for (const auto& name : FlagCreationOrder(std::move(create)))
      if (auto id = FlagId(c, conn, dstPrefix, name); !id) return Err(id.error());
    // No folder of that name gives no row; reading it fails and the copy ends with an error.
    auto folder = conn.ExecPrepared(c, q.folder, {dstName});
    if (!folder) return Err(folder.error());
    auto folderId = folder->Int(0, 0);
    if (!folderId) return Err(folderId.error());
    auto locked = conn.ExecPrepared(c, q.lock, {srcUids});
    if (!locked) return Err(locked.error());
    // Only the messages the lock still found are copied; those expunged meanwhile drop out.
    srcUids.clear();
    for (int i = 0; i < locked->Rows(); ++i) {
      auto srcUid = locked->Int(i, 0);
      if (!srcUid) return Err(srcUid.error());
      srcUids.push_back(*srcUid);
    }
    const bool trash = dstName == trashName;
    int64_t total = 0;
    for (const int64_t srcUid : srcUids) {
      auto msg = conn.ExecPrepared(c, q.msg, {srcUid});
      if (!msg) return Err(msg.error());
      auto date = msg->Int(0, 0);
      auto size = msg->Int(0, 1);
      if (!date || !size) return Err(!date ? date.error() : size.error());
      // Each message adds its size in whole KiB, rounded down: 409600 bytes add 400 while 900
      // bytes add 0. With usage 9500 and quota 10240, the first adds up to 9900, the second to
      // 10300, which exceeds it.
      total += *size / 1024;
      // A destination named like trashName is held to trashQuota instead of uQuota.
      if (!dstShared && uQuota >= 1 && usage + total > (trash ? trashQuota : uQuota)) {
        // Nothing of the set is kept: the client is told the copy failed for the quota.
        if (Error err = tx.Rollback(c)) return Err(err);
        return 1;
      }
      auto ins = conn.ExecPrepared(c, q.insMsg, {*folderId, *date, *size});
      if (!ins) return Err(ins.error());
      auto dstUid = ins->Int(0, 0);
      if (!dstUid) return Err(dstUid.error());
      auto payload = conn.ExecPrepared(c, q.payload, {*dstUid, srcUid});
      if (!payload) return Err(payload.error());
      // Exactly one payload row must be copied; a source without one is reported as ErrNoRows.
      if (payload->Affected() != 1)
        return Err(commerr::Wrap(::pgsql::ErrNoRows, fmt::format("payload of message {}", srcUid)));
      if (Error err = CopyMsgFlags(c, tx, srcPrefix, dstPrefix, srcUid, *dstUid, dstRecovery))
        return Err(err);
      // These tables may hold no row for the message; nothing checks their counts.
      for (const std::string* stmt : {&q.headers, &q.vectors, &q.body, &q.envelope})
        if (auto r = conn.ExecPrepared(c, *stmt, {*dstUid, srcUid}); !r) return Err(r.error());
    }
    if (Error err = tx.Commit(c)) return Err(err);
    return 0;
  };
  // The whole copy runs again when the server ended it to break a deadlock.
  return ::pgsql::RetryTx(c, [&]() -> Result<int> {
    auto tx = ::pgsql::Tx::Begin(c, conn);
    if (!tx) return Err(tx.error());
    auto r = run(*tx);
    // Every attempt ends its transaction here, whatever run returned.
    internal::EndTx(c, *tx);
    return r;
  });
}

// Returns the sequence number and UID of each deleted message, highest number first, so each
// number stays right while the earlier ones are reported removed; the test's messages 1, 5 and 6
// give (6,6), (5,5), (1,1).
Result<std::vector<osteltypes::ImapNumUid>> ExpungeFolder(const Context& c, Pool& p,
                                                          const std::string& domain,
                                                          const std::string& prefix,
                                                          const std::string& name) {
  // The whole statement reruns from the folder lock when RetryTx repeats it.
  auto r = ::pgsql::RetryTx(c, [&] {
    return Query(
        c, p, domain,
        // The folder's row first, as deliveries and copies into the folder take it, then
        // each message and its flag row in message order before any is deleted, as the
        // other statements that lock several of them do. A message whose \Deleted another
        // session took away, or that it expunged, meanwhile drops out here.
        "with fl as (select id from \"{p}_folder\" where name = $1 for no key update), "
        "m as (select m.id, row_number() over (order by m.id) as num from \"{p}_message\" m "
        "where m.folder_id = (select id from fl)), "
        "l as (select x.id from \"{p}_message\" x join \"{p}_message_flag\" mf on "
        "mf.message_id = x.id join \"{p}_flag\" f on f.id = any(mf.flags) and lower(f.name) = "
        "lower($2) where x.id in (select id from m) order by x.id for update of x, mf), "
        "d as (delete from \"{p}_message\" where id in (select id from l) returning id) "
        "select m.num, m.id from m join d on d.id = m.id order by m.num desc",
        prefix, {name, "\\Deleted"});
  });
  if (!r) return Err(r.error());
  std::vector<osteltypes::ImapNumUid> out;
  for (int i = 0; i < r->Rows(); ++i) {
    auto num = r->Int(i, 0);
    if (!num) return Err(num.error());
    auto id = r->Int(i, 1);
    if (!id) return Err(id.error());
    // Numbers and ids are read as int64 and stored unsigned.
    out.push_back({uint64_t(*num), uint64_t(*id)});
  }
  return out;
}

// Deletes every message of the folder in one statement; a name with no folder matches nothing and
// succeeds, and the folder row itself stays.
Error TruncateFolder(const Context& c, Pool& p, const std::string& domain,
                     const std::string& prefix, const std::string& name) {
  auto r = Query(c, p, domain,
                 "delete from \"{p}_message\" "
                 "where folder_id = (select id from \"{p}_folder\" where name = $1)",
                 prefix, {name});
  return r ? Error() : Trace(r.error());
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
