// Message rows: storing a message with everything FETCH and SEARCH read later, and the
// per-folder and per-message questions answered without a FETCH.
#include <map>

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
             const std::string& bStruct, const std::string& bStructExt, const std::string& body) {
  struct Steps {
    std::string message, flagIns, flagSel, payload, flags, header, text, envelope, bodystructure;
  } q;
  // The message's statement takes the folder's row (its change counter moved, as the
  // commit would move it) before the message's id is drawn, and holds it to the commit:
  // messages given to one folder at once get their UIDs in the order they become visible,
  // so a session never learns of a UID lower than one it already announced (RFC 3501
  // section 2.3.1.1: UIDs ascend as messages are added).
  for (auto [tmpl, out] :
       {std::pair{"with f as (update \"{p}_folder\" set version = version + 1, version_xact = "
                  "pg_current_xact_id() where name = $1 returning id) insert into "
                  "\"{p}_message\"(folder_id, date, size) select id, $2, $3 from f returning id",
                  &q.message},
        {"insert into \"{p}_flag\"(name) values ($1) on conflict (lower(name)) do nothing "
         "returning id",
         &q.flagIns},
        {"select id from \"{p}_flag\" where lower(name) = lower($1)", &q.flagSel},
        {"insert into \"{p}_message_payload\"(message_id, data) values ($1, $2)", &q.payload},
        {"insert into \"{p}_message_flag\"(message_id, flags) values ($1, $2::integer[])",
         &q.flags},
        {"call \"{p}_imap_add_headers\"($1, $2::smallint[], $3, $4, $5)", &q.header},
        {"call \"{p}_imap_add_message_ts_part\"($1, $2)", &q.text},
        {"insert into \"{p}_envelope\"(message_id, data) values ($1, $2)", &q.envelope},
        {"insert into \"{p}_bodysrtucture\"(message_id, struct, struct_ext) values ($1, $2, $3)",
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

  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  ::pgsql::Conn& conn = **l;
  // New flag names are created in the one order, so that two deliveries never wait for
  // each other's; the message keeps its flags in the order given.
  const std::vector<std::string> created = FlagCreationOrder(flagsL);
  // Three round trips in all, the statements of each sent together: the flag ids and the
  // message row (which do not depend on each other), then every row keyed by the new id.
  // Each flag is looked up by a statement of its own after its insert, so that a name that
  // another delivery has just committed is seen. The names come before the folder's row,
  // as in every transaction that takes both.
  auto run = [&](::pgsql::Tx& tx) -> Error {
    std::vector<::pgsql::Conn::Statement> first;
    for (const auto& name : created) {
      first.push_back({q.flagIns, {name}});
      first.push_back({q.flagSel, {name}});
    }
    first.push_back({q.message, {folderName, dateTs, size}});
    auto r1 = conn.Pipeline(c, first);
    if (!r1) return Trace(r1.error());
    const ::pgsql::Result& message = r1->back();
    if (message.Rows() == 0)
      return Trace(commerr::Wrap(::pgsql::ErrNoRows, "no folder " + folderName));
    auto id = message.Int(0, 0);
    if (!id) return Trace(id.error());
    std::map<std::string, int64_t> idOf;
    for (size_t i = 0; i < created.size(); ++i) {
      const ::pgsql::Result& ins = (*r1)[2 * i];
      auto fid = (ins.Rows() ? ins : (*r1)[2 * i + 1]).Int(0, 0);
      if (!fid) return Trace(fid.error());
      idOf[FlagKey(created[i])] = *fid;
    }
    std::vector<int64_t> ids;
    ids.reserve(flagsL.size());
    for (const auto& name : flagsL) ids.push_back(idOf[FlagKey(name)]);
    // The search text only: a NUL byte, which no PostgreSQL text can hold, is left out
    // rather than refusing the message.
    std::string text;
    for (size_t i = 0; i < textParts.size(); ++i) {
      if (i) text += ' ';
      for (char ch : textParts[i])
        if (ch != '\0') text += ch;
    }
    std::vector<::pgsql::Conn::Statement> rest = {
        {q.payload, {*id, ::pgsql::Param::Binary(body)}}, {q.flags, {*id, ids}}};
    for (size_t i = 0; i < headerRoots.size(); ++i) {
      const std::string section =
          ::pgsql::ArrayLiteral(std::vector<int64_t>(headerRoots[i].begin(), headerRoots[i].end()));
      for (const auto& f : headerItems[i])
        rest.push_back({q.header, {*id, section, f[0], f[1], f[2]}});
    }
    rest.push_back({q.text, {*id, truncateString(text, kMaxTextBytes)}});
    rest.push_back({q.envelope, {*id, eFields}});
    rest.push_back({q.bodystructure, {*id, bStruct, bStructExt}});
    if (auto r = conn.Pipeline(c, rest); !r) return Trace(r.error());
    return Trace(tx.Commit(c));
  };
  // The whole message is stored again when the server ended the transaction to break a
  // deadlock (nothing of it was kept).
  return ::pgsql::RetryTx(c, [&]() -> Error {
    auto tx = ::pgsql::Tx::Begin(c, conn);
    if (!tx) return Trace(tx.error());
    Error err = run(*tx);
    internal::EndTx(c, *tx);
    return err;
  });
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
