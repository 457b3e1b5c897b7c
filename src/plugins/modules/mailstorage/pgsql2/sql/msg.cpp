// Message rows: storing a message with everything FETCH and SEARCH read later, and the
// per-folder and per-message questions answered without a FETCH.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "libs/groupcommit/groupcommit.h"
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

// At most this many bytes of a message's decoded text feed its one search vector.
constexpr int64_t kMaxTextBytes = 1 << 20;
// That bounds the text, not the vector: the server refuses a vector whose lexemes and positions
// take more than 1 MiB, and short distinct tokens (hashes, hex logs, PGP armour) make a vector
// larger than their text. The server answers such a text with "program limit exceeded".
constexpr const char* kVectorTooLong = "54000";
// A longer text has its search vector made before the message joins its folder's line, on a
// connection of its own: stemming a large body takes the server milliseconds, and inside the
// line it would hold the folder's row, and every message waiting behind it, for as long. A
// shorter one costs less than the extra round trip and is made with the message's rows.
constexpr size_t kVectorAheadBytes = 8 << 10;
// A header field's decoded value feeds its vector up to this many bytes.
constexpr int64_t kMaxHeaderTextBytes = 256 << 10;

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
  // The message with its rows, in one statement.
  ::pgsql::Conn::Statement row;
  size_t bytes = 0;
};

// The answer of a member whose group failed: it is stored alone, so that one bad message
// fails itself only.
const Error errStoreAlone = commerr::New("group failed: stored alone");

// The message's statement stored nothing: no such folder, or the mailbox is not registered.
const Error errNoMessageRow = commerr::New("no folder to store the message in");

// At most this many messages, or this many bytes of parameters, go in one group.
constexpr size_t kGroupMessages = 64;
constexpr size_t kGroupBytes = 16 << 20;
// A message waits this long at most for the group before it; a group that takes longer (it
// waits for a lock) is not waited for, and the message is stored alone meanwhile.
constexpr auto kGroupWait = std::chrono::milliseconds(200);

using Line = groupcommit::Group<Pending>;

std::shared_ptr<Line> LineFor(const std::string& key) {
  static groupcommit::Groups<std::string, Pending> lines(
      [](const std::vector<Line::Member>& group, const Pending& next) {
        size_t bytes = next.bytes;
        for (const auto& m : group) bytes += m.item->bytes;
        return group.size() < kGroupMessages && bytes <= kGroupBytes;
      });
  return lines.For(key);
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
  std::vector<::pgsql::Conn::Statement> head = {{"begin", {}}};
  for (const auto& name : FlagCreationOrder(std::move(names))) head.push_back({flagIns, {name}});
  // The messages' statements are sent from where they are: their bodies are not copied.
  std::vector<const ::pgsql::Conn::Statement*> all;
  all.reserve(head.size() + group.size());
  for (const auto& s : head) all.push_back(&s);
  for (const Pending* m : group) all.push_back(&m->row);
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  ::pgsql::Conn& conn = **l;
  // The whole group is stored again when the server ended the transaction to break a
  // deadlock (nothing of it was kept).
  return ::pgsql::RetryTx(c, [&]() -> Error {
    auto r = conn.Pipeline(c, all);
    // A message whose folder or mailbox is gone made no row: the group is not committed
    // without it (each member is then stored alone, and that one fails).
    if (r && std::any_of(r->end() - ptrdiff_t(group.size()), r->end(),
                         [](const ::pgsql::Result& m) { return m.Rows() != 1; }))
      r = commerr::Unexpected(Trace(errNoMessageRow));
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
  Error err = line->Join(
      me,
      [&](std::vector<Line::Member>& group, Line::Leader&) -> Error {
        std::vector<Pending*> messages;
        for (auto& m : group) messages.push_back(m.item);
        Error err = StoreTogether(c, p, domain, flagIns, messages);
        if (!err || group.size() == 1) return err;
        for (auto& m : group) m.err = errStoreAlone;
        return {};
      },
      {},
      // A group that takes longer (it waits for a lock) is not waited for: the message is
      // stored alone meanwhile.
      std::chrono::steady_clock::now() + kGroupWait);
  if (commerr::Is(err, groupcommit::ErrNotTaken) || commerr::Is(err, errStoreAlone))
    return StoreTogether(c, p, domain, flagIns, {&me});
  return err;
}

// truncateString's walk; nothing when s itself is the answer (valid UTF-8 within the bound),
// so that a caller holding s keeps it instead of a copy.
std::optional<std::string> truncated(std::string_view s, int64_t length) {
  std::string out;
  if (length <= 0) return out;
  // Valid characters are copied a run at a time: a body's text is mostly one run, and
  // copying it a character at a time was among the costliest steps of a long delivery.
  size_t from = 0, i = 0;
  while (i < s.size()) {
    // ASCII is taken a word at a time while the whole word stays within the bound.
    for (uint64_t w;
         i + sizeof w <= s.size() && int64_t(out.size() + (i + sizeof w - from)) <= length - 4;
         i += sizeof w) {
      std::memcpy(&w, s.data() + i, sizeof w);
      if (w & 0x8080808080808080ULL) break;
    }
    if (i == s.size()) break;
    if (size_t n = Utf8Len(s, i); n > 0) {
      i += n;
      if (int64_t(out.size() + (i - from)) > length - 4) break;
      continue;
    }
    out.append(s.substr(from, i - from));
    out += "\xEF\xBF\xBD";
    from = ++i;
    if (int64_t(out.size()) > length - 4) return out;
  }
  if (from == 0 && i == s.size()) return std::nullopt;
  out.append(s.substr(from, i - from));
  return out;
}

// The search vector of a text longer than kVectorAheadBytes, in the server's binary form (it
// travels both ways so: writing out its text and parsing it again cost the server about a
// tenth of making it). The same configuration as the message's statement, which the shorter
// texts still use. A text whose vector is over the server's limit is indexed by its first
// half, and so on until the vector fits: the message is always stored, and SEARCH finds the
// words of the part indexed, as it does for a text longer than kMaxTextBytes.
Result<std::string> TextVector(const Context& c, Pool& p, const std::string& domain,
                               std::string text) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(Trace(l.error()));
  for (;;) {
    auto v = (*l)->ExecBinary(c, "select to_tsvector('russian', $1)", {std::string_view(text)});
    if (v) return v->Bytes(0, 0);
    if (::pgsql::SqlState(v.error()) != kVectorTooLong || text.empty())
      return Err(Trace(v.error()));
    // Cut at a blank where there is one, so that no word is indexed by a piece of it; else
    // between two characters (the text is valid UTF-8).
    size_t cut = text.size() / 2;
    if (size_t blank = text.find_last_of(" \t\r\n", cut); blank != std::string::npos)
      cut = blank;
    else
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
}

}  // namespace

std::string truncateString(std::string_view s, int64_t length) {
  auto t = truncated(s, length);
  return t ? std::move(*t) : std::string(s);
}

void truncateInPlace(std::string& s, int64_t length) {
  if (auto t = truncated(s, length)) s = std::move(*t);
}

Error AddMsg(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
             const std::string& folderName, int64_t dateTs, int64_t size,
             const std::vector<std::string>& flagsL, const std::vector<std::string>& textParts,
             const std::vector<std::vector<int16_t>>& headerRoots,
             const std::vector<std::vector<HeaderField>>& headerItems, const std::string& eFields,
             const std::string& bStruct, const std::string& bStructExt, std::string body,
             const osteltypes::DeliveryMark* mark, const std::string* email) {
  // A message and every row keyed by it in one statement, prepared once per connection:
  // parsing and planning a statement per row at every message cost the server more than
  // storing the rows.
  // The statement takes the folder's row before the message's id is drawn and holds it to
  // the commit (whose trigger moves the folder's change counter): messages given to one
  // folder at once get their UIDs in the order they become visible, so a session never
  // learns of a UID lower than one it already announced (RFC 3501 section 2.3.1.1: UIDs
  // ascend as messages are added). A folder that is missing, or a mailbox no longer
  // registered, makes no row at all. The marks are changed after the folder's row is held:
  // one transaction at a time changes a folder's marks.
  static constexpr const char* kMessage =
      "with f as (select id from \"{p}_folder\" where name = $1 and ($4::text is null or "
      "exists(select 1 from mailboxes where email = $4)) for no key update), "
      "m as (insert into \"{p}_message\"(folder_id, date, size) select id, $2, $3 from f "
      "returning id, folder_id), "
      "pay as (insert into \"{p}_message_payload\"(message_id, data) select id, $5 from m), "
      // The flags in the order given, each by the id of its name in any letter case.
      "fl as (insert into \"{p}_message_flag\"(message_id, flags) select m.id, array(select "
      "g.id from unnest($6::text[]) with ordinality as n(name, i) join \"{p}_flag\" g on "
      "lower(g.name) = lower(n.name) order by n.i) from m), "
      // The header rows in the message's order, which FETCH reads them in.
      "h as (insert into \"{p}_message_header\"(message_id, section, name, raw_value, "
      "ts_field) select m.id, s.sec::smallint[], s.name, s.raw, to_tsvector('russian', s.dec) "
      "from m cross join unnest($7::text[], $8::text[], $9::text[], $10::text[]) with "
      "ordinality as s(sec, name, raw, dec, i) order by s.i), "
      // A vector made beforehand ($11), or the text's made here.
      "t as (insert into \"{p}_message_part_tsvector\"(message_id, ts_field) select id, "
      "coalesce($11::tsvector, to_tsvector('russian', $12::text)) from m), "
      "e as (insert into \"{p}_envelope\"(message_id, data) select id, $13 from m), "
      "b as (insert into \"{p}_bodysrtucture\"(message_id, struct, struct_ext) select id, "
      "$14, $15 from m){marks} "
      "select id from m";
  // Only a mailbox's own table set keeps marks.
  static const std::string kMarks = fmt::format(
      ", old as (delete from \"{{p}}_delivery_mark\" where folder_id = (select folder_id from "
      "m) and time < now() - interval '{} days'), mk as (insert into \"{{p}}_delivery_mark\""
      "(folder_id, qid, rcpt) select folder_id, $16, $17 from m)",
      kDeliveryMarkDays);
  std::string tmpl(kMessage);
  tmpl.replace(tmpl.find("{marks}"), 7, mark ? kMarks : "");
  auto q = Stmt(tmpl, prefix);
  auto flagIns = Stmt(
      "insert into \"{p}_flag\"(name) values ($1) on conflict (lower(name)) do nothing", prefix);
  if (!q) return Trace(q.error());
  if (!flagIns) return Trace(flagIns.error());
  if (headerRoots.size() != headerItems.size())
    return Trace(commerr::New("header sections and header fields differ in number"));
  std::vector<std::string> sections, names, raws, decoded;
  for (size_t i = 0; i < headerRoots.size(); ++i) {
    const std::string section =
        ::pgsql::ArrayLiteral(std::vector<int64_t>(headerRoots[i].begin(), headerRoots[i].end()));
    for (const auto& f : headerItems[i]) {
      if (f.size() < 3) return Trace(commerr::New("header field with fewer than three values"));
      sections.push_back(section);
      names.push_back(f[0]);
      raws.push_back(f[1]);
      // Bounded, so that no header value is too long for the server's vector, which would
      // refuse the whole message; no real field comes near.
      decoded.push_back(
          f[2].size() > kMaxHeaderTextBytes ? truncateString(f[2], kMaxHeaderTextBytes) : f[2]);
    }
  }

  // The search text only: a NUL byte, which no PostgreSQL text can hold, is left out
  // rather than refusing the message.
  std::string text;
  size_t textBytes = textParts.size();
  for (const auto& part : textParts) textBytes += part.size();
  text.reserve(textBytes);
  for (size_t i = 0; i < textParts.size(); ++i) {
    if (i) text += ' ';
    std::string_view part = textParts[i];
    for (size_t nul; (nul = part.find('\0')) != std::string_view::npos; part.remove_prefix(nul + 1))
      text.append(part.substr(0, nul));
    text.append(part);
  }
  truncateInPlace(text, kMaxTextBytes);
  ::pgsql::Param vector = std::nullopt, plain = std::nullopt;
  if (text.size() > kVectorAheadBytes) {
    auto made = TextVector(c, p, domain, std::move(text));
    if (!made) return Trace(made.error());
    vector = ::pgsql::Param::Binary(std::move(*made));
  } else {
    // Too short for a vector over the server's limit.
    plain = std::move(text);
  }
  Pending me;
  me.flags = flagsL;
  me.row = {*q, ::pgsql::MakeParams(
                   folderName, dateTs, size,
                   email ? ::pgsql::Param(*email) : ::pgsql::Param(std::nullopt),
                   ::pgsql::Param::Binary(std::move(body)), flagsL, sections, names, raws,
                   decoded, std::move(vector), std::move(plain), eFields, bStruct, bStructExt)};
  if (mark) me.row.params.insert(me.row.params.end(), {mark->QId, mark->Rcpt});
  // Parsing and planning the statement cost the server more than running it.
  me.row.prepared = true;
  for (const auto& v : me.row.params) me.bytes += v.text().size();

  Error err = StoreInLine(c, p, domain, prefix, folderName, *flagIns, me);
  if (!err) return {};
  if (commerr::Is(err, errNoMessageRow))
    return Trace(commerr::Wrap(::pgsql::ErrNoRows, "no folder " + folderName));
  if (::pgsql::IsConnectionError(err)) return err;
  // An earlier try's mark stopped this copy (its group was stored again without it).
  if (mark && ::pgsql::SqlState(err) == "23505") {
    auto held = HasDeliveryMark(c, p, domain, prefix, folderName, *mark);
    if (held && *held) return osteltypes::ErrAlreadyDelivered;
  }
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
