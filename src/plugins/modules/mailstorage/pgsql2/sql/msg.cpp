// Message rows: storing a message with everything FETCH and SEARCH read later, and the
// per-folder and per-message questions answered without a FETCH.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/osteltypes/errors.h"
#include "libs/pgsql/array.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Query;
using internal::U64;

namespace {

// The decoded text of a message feeds one search vector of at most this many bytes.
constexpr int64_t kMaxTextBytes = 1 << 20;
// A longer text has its search vector made before the message joins its folder's line, on a
// connection of its own: stemming a large body takes the server milliseconds, and inside the
// line it would hold the folder's row, and every message waiting behind it, for as long. A
// shorter one costs less than the extra round trip and is made with the message's rows.
constexpr size_t kVectorAheadBytes = 8 << 10;

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char b = s[i];
  size_t n;
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cb = s[i + k];
    if ((cb & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cb & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Messages given to one folder at the same moment are stored together, in one transaction:
// each alone would hold the folder's row through a commit (a WAL flush) of its own while the
// others wait for the row. A message that arrives while its folder's line is busy waits for
// the next group rather than for the row; the group's commit is every member's, so each
// returns only once its message is durable, as when stored alone.
struct Pending {
  std::vector<std::string> flags;
  // The message's statement first, then the rows keyed by it.
  std::vector<::pgsql::Conn::Statement> rows;
  size_t bytes = 0;
  bool taken = false;  // in a group being stored
  bool done = false;
  bool alone = false;  // its group failed: it is stored alone, so that one bad message
                       // fails itself only
  Error err;
};

// At most this many messages, or this many bytes of parameters, go in one group.
constexpr size_t kGroupMessages = 64;
constexpr size_t kGroupBytes = 16 << 20;
// A message waits this long at most for the group before it; a group that takes longer (it
// waits for a lock) is not waited for, and the message is stored alone meanwhile.
constexpr auto kGroupWait = std::chrono::milliseconds(200);

struct FolderLine {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::deque<Pending*> waiting;
};

std::shared_ptr<FolderLine> LineFor(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<FolderLine>> lines;
  std::lock_guard lk(mu);
  // Lines nobody uses any more go, so that the map does not grow with every folder.
  if (lines.size() > 1024) std::erase_if(lines, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = lines[key];
  auto line = slot.lock();
  if (!line) slot = line = std::make_shared<FolderLine>();
  return line;
}

// One transaction in two round trips: the new flag names of every message first and in the
// one order, so that two groups never wait for each other's, and before the folder's row, as
// in every transaction that takes both; then each message with its rows; all of it sent at
// once, and then the commit. The folder's row is held for the server's work, the turn to the
// commit and its flush. The commit goes only when the rest has been answered: a node that
// dies while its statements wait for a lock has its transaction rolled back, not committed
// behind its back (its entries are delivered by another node, once).
Error StoreTogether(const Context& c, Pool& p, const std::string& domain,
                    const std::string& flagIns, const std::vector<Pending*>& group) {
  std::vector<std::string> names;
  for (const Pending* m : group) names.insert(names.end(), m->flags.begin(), m->flags.end());
  std::vector<::pgsql::Conn::Statement> all = {{"begin", {}}};
  for (const auto& name : FlagCreationOrder(std::move(names))) all.push_back({flagIns, {name}});
  for (const Pending* m : group) all.insert(all.end(), m->rows.begin(), m->rows.end());
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  ::pgsql::Conn& conn = **l;
  // The whole group is stored again when the server ended the transaction to break a
  // deadlock (nothing of it was kept).
  return ::pgsql::RetryTx(c, [&]() -> Error {
    auto r = conn.Pipeline(c, all);
    auto done = r ? conn.ExecPrepared(c, "commit") : commerr::Unexpected(r.error());
    if (done) return {};
    // A connection left in the transaction is closed when the lease ends.
    if (conn.InTransaction() && !conn.ExecPrepared(c, "rollback")) conn.Close();
    return Trace(done.error());
  });
}

Error StoreInLine(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                  const std::string& folderName, const std::string& flagIns, Pending& me) {
  auto line = LineFor(
      fmt::format("{}\n{}\n{}\n{}", static_cast<const void*>(&p), domain, prefix, folderName));
  std::unique_lock lk(line->mu);
  line->waiting.push_back(&me);
  const auto until = std::chrono::steady_clock::now() + kGroupWait;
  while (!me.done) {
    if (line->busy) {
      // Once in a group, it waits for that group's end.
      if (me.taken)
        line->cv.wait(lk);
      else if (line->cv.wait_until(lk, until) == std::cv_status::timeout && !me.taken && !me.done) {
        std::erase(line->waiting, &me);
        me.done = me.alone = true;
      }
      continue;
    }
    line->busy = true;
    std::vector<Pending*> group;
    size_t bytes = 0;
    while (!line->waiting.empty() && group.size() < kGroupMessages &&
           (group.empty() || bytes + line->waiting.front()->bytes <= kGroupBytes)) {
      group.push_back(line->waiting.front());
      group.back()->taken = true;
      bytes += group.back()->bytes;
      line->waiting.pop_front();
    }
    lk.unlock();
    Error err = StoreTogether(c, p, domain, flagIns, group);
    lk.lock();
    for (Pending* m : group) {
      m->done = true;
      if (err && group.size() > 1)
        m->alone = true;
      else
        m->err = err;
    }
    line->busy = false;
    line->cv.notify_all();
  }
  lk.unlock();
  if (me.alone) me.err = StoreTogether(c, p, domain, flagIns, {&me});
  return me.err;
}

}  // namespace

std::string truncateString(std::string_view s, int64_t length) {
  std::string out;
  if (length <= 0) return out;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
    if (int64_t(out.size()) > length - 4) break;
  }
  return out;
}

Error AddMsg(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
             const std::string& folderName, int64_t dateTs, int64_t size,
             const std::vector<std::string>& flagsL, const std::vector<std::string>& textParts,
             const std::vector<std::vector<int16_t>>& headerRoots,
             const std::vector<std::vector<HeaderField>>& headerItems, const std::string& eFields,
             const std::string& bStruct, const std::string& bStructExt, const std::string& body,
             const osteltypes::DeliveryMark* mark) {
  // Every row keyed by the new message reads its id from a setting that the message's
  // statement leaves for the rest of the transaction.
  constexpr const char* kId = "current_setting('ostel.message_id')::bigint";
  struct Steps {
    std::string message, flagIns, mark, payload, flags, header, text, vector, envelope,
        bodystructure;
  } q;
  // The message's statement takes the folder's row (its change counter moved, as the
  // commit would move it) before the message's id is drawn, and holds it to the commit:
  // messages given to one folder at once get their UIDs in the order they become visible,
  // so a session never learns of a UID lower than one it already announced (RFC 3501
  // section 2.3.1.1: UIDs ascend as messages are added).
  for (auto [tmpl, out] :
       {std::pair<std::string, std::string*>{
            "with f as (update \"{p}_folder\" set version = version + 1, version_xact = "
            "pg_current_xact_id() where name = $1 returning id), m as (insert into "
            "\"{p}_message\"(folder_id, date, size) select id, $2, $3 from f returning id) "
            "select set_config('ostel.message_id', id::text, true) from m",
            &q.message},
        {"insert into \"{p}_flag\"(name) values ($1) on conflict (lower(name)) do nothing",
         &q.flagIns},
        // After the message's statement took the folder's row: one transaction at a time
        // changes a folder's marks.
        {fmt::format("with f as (select folder_id as id from \"{{p}}_message\" where id = {0}), "
                     "old as (delete from \"{{p}}_delivery_mark\" where folder_id = (select id "
                     "from f) and time < now() - interval '{1} days') insert into "
                     "\"{{p}}_delivery_mark\"(folder_id, qid, rcpt) select id, $1, $2 from f",
                     kId, kDeliveryMarkDays),
         &q.mark},
        {fmt::format("insert into \"{{p}}_message_payload\"(message_id, data) values ({}, $1)",
                     kId),
         &q.payload},
        // The flags in the order given, each by the id of its name in any letter case.
        {fmt::format("insert into \"{{p}}_message_flag\"(message_id, flags) values ({}, "
                     "array(select f.id from unnest($1::text[]) with ordinality as n(name, i) "
                     "join \"{{p}}_flag\" f on lower(f.name) = lower(n.name) order by n.i))",
                     kId),
         &q.flags},
        {fmt::format("call \"{{p}}_imap_add_headers\"({}, $1::smallint[], $2, $3, $4)", kId),
         &q.header},
        {fmt::format("call \"{{p}}_imap_add_message_ts_part\"({}, $1)", kId), &q.text},
        {fmt::format("insert into \"{{p}}_message_part_tsvector\"(message_id, ts_field) "
                     "values ({}, $1::tsvector)",
                     kId),
         &q.vector},
        {fmt::format("insert into \"{{p}}_envelope\"(message_id, data) values ({}, $1)", kId),
         &q.envelope},
        {fmt::format("insert into \"{{p}}_bodysrtucture\"(message_id, struct, struct_ext) "
                     "values ({}, $1, $2)",
                     kId),
         &q.bodystructure}}) {
    auto s = Stmt(tmpl, prefix);
    if (!s) return Trace(s.error());
    *out = std::move(*s);
  }
  if (headerRoots.size() != headerItems.size())
    return Trace(commerr::New("header sections and header fields differ in number"));
  for (const auto& fields : headerItems)
    for (const auto& f : fields)
      if (f.size() < 3) return Trace(commerr::New("header field with fewer than three values"));

  // The search text only: a NUL byte, which no PostgreSQL text can hold, is left out
  // rather than refusing the message.
  std::string text;
  for (size_t i = 0; i < textParts.size(); ++i) {
    if (i) text += ' ';
    for (char ch : textParts[i])
      if (ch != '\0') text += ch;
  }
  text = truncateString(text, kMaxTextBytes);
  std::optional<std::string> vector;
  if (text.size() > kVectorAheadBytes) {
    // The same configuration as the stored procedure's, which the shorter texts still use.
    auto v = Query(c, p, domain, "select to_tsvector('russian', $1)::text", prefix, {text});
    if (!v) return Trace(v.error());
    auto made = v->String(0, 0);
    if (!made) return Trace(made.error());
    vector = std::move(*made);
  }
  Pending me;
  me.flags = flagsL;
  me.rows.push_back({q.message, {folderName, dateTs, size}});
  if (mark) me.rows.push_back({q.mark, {mark->QId, mark->Rcpt}});
  me.rows.push_back({q.payload, {::pgsql::Param::Binary(body)}});
  me.rows.push_back({q.flags, {flagsL}});
  for (size_t i = 0; i < headerRoots.size(); ++i) {
    const std::string section =
        ::pgsql::ArrayLiteral(std::vector<int64_t>(headerRoots[i].begin(), headerRoots[i].end()));
    for (const auto& f : headerItems[i]) me.rows.push_back({q.header, {section, f[0], f[1], f[2]}});
  }
  if (vector)
    me.rows.push_back({q.vector, {*vector}});
  else
    me.rows.push_back({q.text, {text}});
  me.rows.push_back({q.envelope, {eFields}});
  me.rows.push_back({q.bodystructure, {bStruct, bStructExt}});
  for (const auto& r : me.rows)
    for (const auto& v : r.params) me.bytes += v.text().size();

  Error err = StoreInLine(c, p, domain, prefix, folderName, q.flagIns, me);
  if (!err) return {};
  // Without its folder the message's statement makes no row, and the first row keyed by it
  // fails: told apart here, on the failure's path only.
  if (::pgsql::IsConnectionError(err)) return err;
  // An earlier try's mark stopped this copy (its group was stored again without it).
  if (mark && ::pgsql::SqlState(err) == "23505") {
    auto held = HasDeliveryMark(c, p, domain, prefix, folderName, *mark);
    if (held && *held) return osteltypes::ErrAlreadyDelivered;
  }
  auto folder = Query(c, p, domain, "select count(*) from \"{p}_folder\" where name = $1", prefix,
                      {folderName});
  if (!folder) return err;
  auto rows = folder->Int(0, 0);
  if (rows && *rows == 0) return Trace(commerr::Wrap(::pgsql::ErrNoRows, "no folder " + folderName));
  return err;
}

namespace {

// The folder's messages with their flag arrays, and the id of one flag (no rows when the
// table set has no such flag: then no message carries it and none lacks it).
constexpr const char* kWithFlag =
    "with fl as (select id from \"{p}_flag\" where lower(name) = lower($2)), "
    "msgs as (select m.id, row_number() over (order by m.id) as num, "
    "coalesce(mf.flags, '{}') as flags from \"{p}_message\" m "
    "left join \"{p}_message_flag\" mf on mf.message_id = m.id "
    "where m.folder_id = (select id from \"{p}_folder\" where name = $1)) ";

Result<uint64_t> One(const Context& c, Pool& p, const std::string& domain, std::string_view tmpl,
                     const std::string& prefix, const ::pgsql::Params& args) {
  auto r = Query(c, p, domain, tmpl, prefix, args);
  if (!r) return Err(r.error());
  auto v = U64(*r);
  if (!v) return Err(v.error());
  return v;
}

}  // namespace

Result<bool> HasDeliveryMark(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix, const std::string& folderName,
                             const osteltypes::DeliveryMark& mark) {
  auto n = One(c, p, domain,
               "select count(*) from \"{p}_delivery_mark\" where folder_id = (select id from "
               "\"{p}_folder\" where name = $1) and qid = $2 and rcpt = $3",
               prefix, {folderName, mark.QId, mark.Rcpt});
  if (!n) return Err(n.error());
  return *n > 0;
}

Result<uint64_t> GetMsgCount(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix, const std::string& name) {
  return One(c, p, domain,
             "select count(*) from \"{p}_message\" "
             "where folder_id = (select id from \"{p}_folder\" where name = $1)",
             prefix, {name});
}

Result<uint64_t> GetFirstUnseenNum(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& prefix, const std::string& name) {
  return One(c, p, domain,
             std::string(kWithFlag) +
                 "select coalesce(min(num), 0) from msgs, fl where not (fl.id = any(msgs.flags))",
             prefix, {name, "\\Seen"});
}

Result<uint64_t> GetUnseenCount(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name) {
  return One(c, p, domain,
             std::string(kWithFlag) +
                 "select count(*) from msgs, fl where not (fl.id = any(msgs.flags))",
             prefix, {name, "\\Seen"});
}

Result<uint64_t> GetDeletedCount(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name) {
  return One(c, p, domain,
             std::string(kWithFlag) + "select count(*) from msgs, fl where fl.id = any(msgs.flags)",
             prefix, {name, "\\Deleted"});
}

Result<std::string> GetMsgEnvel(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, uint64_t uid) {
  auto r = Query(c, p, domain, "select data from \"{p}_envelope\" where message_id = $1", prefix,
                 {uid});
  if (!r) return Err(r.error());
  auto v = r->String(0, 0);
  if (!v) return Err(v.error());
  return v;
}

Result<BodyStruct> GetMsgBodyStruct(const Context& c, Pool& p, const std::string& domain,
                                    const std::string& prefix, uint64_t uid) {
  auto r = Query(c, p, domain,
                 "select struct, struct_ext from \"{p}_bodysrtucture\" where message_id = $1",
                 prefix, {uid});
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return BodyStruct{};
  return BodyStruct{std::string(r->Text(0, 0)), std::string(r->Text(0, 1))};
}

Result<int64_t> GetMsgTimestamp(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, uint64_t uid) {
  auto r = Query(c, p, domain, "select date from \"{p}_message\" where id = $1", prefix, {uid});
  if (!r) return Err(r.error());
  auto v = r->Int(0, 0);
  if (!v) return Err(v.error());
  return v;
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
