// Events with their attendees, and contacts: an object row per calendar (book) and UID, its
// data row (jsonb, opaque here), and for events the attendee rows of the UID.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "libs/osteltypes/errors.h"
#include "libs/pgsql/array.h"
#include "plugins/modules/mailstorage/pgsql2/sql/books.h"
#include "plugins/modules/mailstorage/pgsql2/sql/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Micros;
using internal::MicrosText;
using internal::RowReader;
using internal::ToMicros;
using osteltypes::BookObject;
using osteltypes::BookObjectWithData;
using osteltypes::CalendarAttendee;
using osteltypes::CalendarObject;
using osteltypes::CalendarObjectWithData;

namespace {

// A stored calendar's week limits fit a small integer; a record's larger figures are held
// there, beyond which no event lies anyway.
constexpr int64_t kMaxWeeks = 32767;

// Every time parameter in this file goes through here: the time becomes microseconds and then the
// text that the statements cast with ::timestamptz.
std::string TimeText(const osteltypes::Time& t) { return MicrosText(ToMicros(t)); }

// The event columns in the order ReadEvent takes them; the busy list leaves the organizer out.
std::string EventCols(const char* alias, bool organizer) {
  // The alias is put before each column name, so "o." gives "o.id, o.uid, …" and an empty alias
  // gives bare names. "end" is quoted because it is an SQL keyword. Argument {4} adds the
  // organizer column after transparent, or adds nothing when organizer is false.
  const std::string a = alias;
  return fmt::format("{0}id, {0}uid, {1}, {2}, {3}, {0}transparent{4}, {0}cal_id, {0}scheduled", a,
                     Micros(a + "updated_at"), Micros(a + "start"), Micros(a + "\"end\""),
                     organizer ? ", " + a + "organizer" : "");
}

void ReadEvent(RowReader& rr, CalendarObject& o, bool organizer) {
  // The reads must follow the order of EventCols. If a column is added to one and not the other,
  // every later column is read into the wrong field. The reader keeps the first failure in
  // rr.err(), and callers check it once the whole row has been read.
  rr.Int(o.Id).Text(o.Uid).Time(o.UpdatedAt).Time(o.Start).Time(o.End).Bool(o.Transparent);
  // The organizer flag has to match the flag given to EventCols, or cal_id and scheduled are read
  // one column off.
  if (organizer) rr.Text(o.Organizer);
  rr.Int(o.CalId).Bool(o.Scheduled);
}

// The text is built once, on the first call. A function-local static is initialised only once,
// even when threads race on that first call.
const std::string& ContactCols() {
  static const std::string cols = "o.id, o.uid, " + Micros("o.updated_at") + ", o.book_id";
  return cols;
}

void ReadContact(RowReader& rr, BookObject& o) {
  // The order matches ContactCols: id, uid, change time in microseconds, book id.
  rr.Int(o.Id).Text(o.Uid).Time(o.UpdatedAt).Int(o.BookId);
}

// R is the record type and read fills one record from one row.
template <class R, class Read>
Result<RecordList<R>> ReadRows(const Result<::pgsql::Result>& r, Read read) {
  // A failed query passes its error straight through.
  if (!r) return Err(r.error());
  RecordList<R> out;
  // Zero rows gives an empty list and no error. Callers that expect one object treat the empty
  // list as "none".
  for (int row = 0; row < r->Rows(); ++row) {
    auto rec = std::make_shared<R>();
    RowReader rr(*r, row);
    read(rr, *rec);
    // The first row that fails to read ends the call, and the rows already read are dropped.
    if (rr.err()) return Err(rr.err());
    out.push_back(std::move(rec));
  }
  return out;
}

// The rows of a multiget read (collection id $1, uids $2), one at a time.
Error EachRow(const Context& c, Pool& p, const std::string& domain,
              const std::vector<std::string>& uids, const std::string& q, int64_t id,
              const std::function<Error(RowReader&)>& read) {
  // An empty UID list sends no statement and takes no lease, and the visitor is never called.
  if (uids.empty()) return {};
  // The parameters are fixed as $1 for the collection id and $2 for the UID array, so every query
  // given here must use those two.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  // Each row comes as a result of its own, so the reader always reads row 0. The first error the
  // visitor returns is what ForEachRow returns. The multiget read in the test shows that such an
  // error stops further rows and that commerr::Is still finds it after Trace.
  Error err = (*l)->ForEachRow(c, q, {id, uids}, [&](const ::pgsql::Result& row) -> Error {
    RowReader rr(row, 0);
    return read(rr);
  });
  return err ? Trace(err) : Error();
}

// One statement of a transaction.
Error Step(const Context& c, ::pgsql::Conn& conn, const std::string& q,
           const ::pgsql::Params& args) {
  // Only success matters here: the statement's rows and its count of changed rows are thrown away.
  auto r = conn.Exec(c, q, args);
  return r ? Error() : Trace(r.error());
}

// What a write whose object is no longer as its writer read it fails with: another writer
// came first, and the client is told its precondition failed.
Error Changed() { return commerr::Wrap(osteltypes::EtagError, "object changed since it was read"); }

// The object row by an insert that returns its id (none when the collection holds the UID
// already: Changed), then its data row.
Result<int64_t> InsertObject(const Context& c, ::pgsql::Conn& conn, const std::string& insert,
                             const ::pgsql::Params& args, const char* dataTable,
                             const std::string& data) {
  // The clause is appended to the caller's insert, so that text must end with its values list. A
  // conflicting row makes the insert return no rows rather than fail. The caller's transaction
  // then rolls back on Changed, with nothing written.
  auto r = conn.Exec(c, insert + " on conflict do nothing returning id", args);
  if (!r) return Err(r.error());
  if (r->Rows() == 0) return Err(Changed());
  // The new id is in row 0, column 0 of the returning clause.
  auto id = r->Int(0, 0);
  if (!id) return Err(id.error());
  // The data is cast to jsonb on the server. Text that is not JSON fails here, after the object
  // row was inserted. The surrounding transaction's rollback removes that row again, as
  // WritesAreWholeOrNothing checks.
  if (Error err = Step(
          c, conn, fmt::format("insert into {} (object_id, data) values($1, $2::jsonb)", dataTable),
          {*id, data}))
    return Err(err);
  return *id;
}

// The tables of one kind of object: the objects, their data, and the collections whose
// change time moves with every write of one of their objects.
struct ObjectTables {
  // The table names are formatted into the SQL text, not bound as parameters. Only fixed names
  // like kEvents and kContacts belong here.
  const char* objects;
  const char* data;
  const char* collections;
};
// With these two sets, Touch, UpdateObjectRow and DeleteObject serve events and contacts with the
// same code.
constexpr ObjectTables kEvents{"cals_objects", "cals_objects_data", "cals_calendars"};
constexpr ObjectTables kContacts{"books_objects", "books_objects_data", "books_books"};

// The collection's change time, inside the transaction that changes one of its objects, so
// that a client never sees the object changed and the collection not.
Error Touch(const Context& c, ::pgsql::Conn& conn, const ObjectTables& t, int64_t collectionId,
            const osteltypes::Time& at) {
  // The collection gets the writer's time, not the server clock. An id that matches no collection
  // updates no row, and Step does not report that as an error.
  return Step(
      c, conn,
      fmt::format("update {} set updated_at = $2::timestamptz where id = $1", t.collections),
      {collectionId, TimeText(at)});
}

// The object row's columns set by assignments (parameters from $2 on), where its id is $1
// and, given ifUpdatedAt, its change time is still that one (the next parameter); a row that
// is gone or changed meanwhile fails with Changed. The row's lock holds every later writer
// of it until this transaction ends, and it then finds the row changed.
Error UpdateObjectRow(const Context& c, ::pgsql::Conn& conn, const char* objects,
                      const std::string& assignments, ::pgsql::Params args,
                      const std::optional<osteltypes::Time>& ifUpdatedAt) {
  // $1 is always the object id, so assignments number their own parameters from $2.
  std::string q = fmt::format("update {} set {} where id = $1", objects, assignments);
  // The condition takes the next free number. Events pass seven arguments, so their check is $8.
  // Contacts pass two, so theirs is $3.
  if (ifUpdatedAt) {
    args.emplace_back(TimeText(*ifUpdatedAt));
    q += fmt::format(" and updated_at = ${}::timestamptz", args.size());
  }
  // Returning id is what makes the count of matched rows visible.
  auto r = conn.Exec(c, q + " returning id", args);
  if (!r) return Trace(r.error());
  // Without a condition, a row that is gone still counts as success. Only a conditioned write
  // turns "no row matched" into Changed.
  return r->Rows() == 0 && ifUpdatedAt ? Changed() : Error();
}

// The data row, then the object row, and the collection's change time.
Error DeleteObject(const Context& c, Pool& p, const std::string& domain, const ObjectTables& t,
                   int64_t id, int64_t collectionId, const osteltypes::Time& at) {
  // The three deletes and the touch run in one transaction, so either all take effect or none
  // does. Attendee rows are keyed by UID and are left alone. Storing the UID again later finds
  // their answers, as ReadBackAndDeletes shows.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    if (Error err =
            Step(c, tx.conn(), fmt::format("delete from {} where object_id = $1", t.data), {id}))
      return err;
    if (Error err =
            Step(c, tx.conn(), fmt::format("delete from {} where id = $1", t.objects), {id}))
      return err;
    return Touch(c, tx.conn(), t, collectionId, at);
  });
}

// The record with attendee records of its own, so that a failed write leaves the caller's
// untouched; Adopt gives the outcome back.
CalendarObjectWithData Working(const CalendarObjectWithData& object) {
  // Copying the record alone would share the attendee objects through their pointers. Each
  // non-null entry is replaced by a copy, so CalsUpdateAttendees writes its statuses into the
  // copies only.
  CalendarObjectWithData w = object;
  for (auto& a : w.Attendees)
    if (a) a = std::make_shared<CalendarAttendee>(*a);
  return w;
}

void Adopt(CalendarObjectWithData& object, const CalendarObjectWithData& w) {
  // Only the id and the attendee statuses are copied back. Entries are paired by position, which
  // holds because Working kept the list's length and order. Null entries stay null in both lists
  // and are skipped.
  object.Id = w.Id;
  for (size_t i = 0; i < object.Attendees.size(); ++i)
    if (object.Attendees[i]) object.Attendees[i]->Partstat = w.Attendees[i]->Partstat;
}

// A writer of an event: the work runs on a working copy inside one transaction that first
// takes the UID's lock; the caller's record changes only after the commit.
Error WriteEvent(const Context& c, Pool& p, const std::string& domain,
                 CalendarObjectWithData& object,
                 const std::function<Error(::pgsql::Conn&, CalendarObjectWithData&)>& body) {
  // The lease is taken before the copy, so a failed lease returns before any work.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  CalendarObjectWithData w = Working(object);
  Error err = internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    // The UID lock comes first. Every writer of the same UID, in any calendar, therefore waits
    // here until the earlier transaction commits or rolls back. Its attendee reads then see the
    // committed rows.
    if (Error err = CalsLockUid(c, tx.conn(), w.Uid)) return err;
    return body(tx.conn(), w);
  });
  // An error from the body or the commit leaves the caller's record exactly as it was passed in.
  if (err) return Trace(err);
  Adopt(object, w);
  return {};
}

}  // namespace

// --- events ---------------------------------------------------------------------------------

Error CalsLockUid(const Context& c, ::pgsql::Conn& conn, const std::string& uid) {
  // pg_advisory_xact_lock is held until the transaction ends and needs no unlock. The key is a
  // 64-bit hash of the prefixed UID. Two UIDs whose hashes meet share one lock, which only makes
  // them wait for each other.
  return Step(c, conn, "select pg_advisory_xact_lock(hashtextextended($1, 0))",
              {"cals_objects_attendees|" + uid});
}

// The object row (parameters $1 to $8), then its data row, then the attendees in the writer's
// role, then the calendar's change time, all under the UID lock. A UID the calendar already holds
// ends at the insert with Changed, and nothing after it runs.
Error CalsAddCalendarObjectData(const Context& c, Pool& p, const std::string& user,
                                const std::string& domain, CalendarObjectWithData& object) {
  return WriteEvent(c, p, domain, object, [&](::pgsql::Conn& conn, CalendarObjectWithData& w) {
    auto id = InsertObject(
        c, conn,
        "insert into cals_objects (uid, updated_at, start, \"end\", transparent, organizer, "
        "cal_id, scheduled) values($1, $2::timestamptz, $3::timestamptz, $4::timestamptz, $5, $6, "
        "$7, $8)",
        {w.Uid, TimeText(w.UpdatedAt), TimeText(w.Start), TimeText(w.End), w.Transparent,
         w.Organizer, w.CalId, w.Scheduled},
        kEvents.data, w.Data);
    if (!id) return Trace(id.error());
    // The id must be in the working copy before CalsUpdateAttendees and before Adopt hands it back
    // to the caller.
    w.Id = *id;
    if (Error err = CalsUpdateAttendees(c, conn, user, w)) return err;
    return Touch(c, conn, kEvents, w.CalId, w.UpdatedAt);
  });
}

// The object row keeps its uid and cal_id, because the assignments leave them out. Only start,
// end, change time, transparency, organizer and the scheduled flag are set.
Error CalsUpdateCalendarObjectData(const Context& c, Pool& p, const std::string& user,
                                   const std::string& domain, CalendarObjectWithData& object,
                                   const std::optional<osteltypes::Time>& ifUpdatedAt) {
  return WriteEvent(c, p, domain, object, [&](::pgsql::Conn& conn, CalendarObjectWithData& w) {
    // Given ifUpdatedAt, a row whose change time differs ends the write with Changed before the
    // data or the attendees are touched.
    if (Error err =
            UpdateObjectRow(c, conn, kEvents.objects,
                            "start = $2::timestamptz, \"end\" = $3::timestamptz, "
                            "updated_at = $4::timestamptz, transparent = $5, "
                            "organizer = $6, scheduled = $7",
                            {w.Id, TimeText(w.Start), TimeText(w.End), TimeText(w.UpdatedAt),
                             w.Transparent, w.Organizer, w.Scheduled},
                            ifUpdatedAt))
      return err;
    // Here the data is again cast to jsonb. A bad document fails the transaction after the object
    // row was updated, and the rollback undoes both.
    if (Error err =
            Step(c, conn, "update cals_objects_data set data = $1::jsonb where object_id = $2",
                 {w.Data, w.Id}))
      return err;
    if (Error err = CalsUpdateAttendees(c, conn, user, w)) return err;
    // The calendar touched is w.CalId, the calendar the caller gave, not one read back from the
    // stored row.
    return Touch(c, conn, kEvents, w.CalId, w.UpdatedAt);
  });
}

Error CalsUpdateAttendees(const Context& c, ::pgsql::Conn& conn, const std::string& user,
                          CalendarObjectWithData& object) {
  const std::string& uid = object.Uid;
  if (user != object.Organizer) {
    // Only the writer's own answer counts, and every copy of the event shows a change.
    auto own = std::find_if(object.Attendees.begin(), object.Attendees.end(),
                            [&](const auto& a) { return a && a->Attendee == user; });
    // A writer with no stored row matches nothing in the update, and no row is added. The record's
    // list is never changed in this branch.
    if (own != object.Attendees.end())
      if (Error err = Step(c, conn,
                           "update cals_objects_attendees set partstat = $1 where object_uid = $2 "
                           "and attendee = $3",
                           {(*own)->Partstat, uid, user}))
        return err;
    // The change time goes on every object row of the UID, in every calendar holding a copy. The
    // organizer's own write moves only its row, through UpdateObjectRow.
    return Step(c, conn, "update cals_objects set updated_at = $1::timestamptz where uid = $2",
                {TimeText(object.UpdatedAt), uid});
  }
  // This read is one of at most three statements in this branch: the select, one delete and one
  // upsert, whatever the list size, as SynchronisationSendsAtMostThreeStatements checks.
  auto stored = CalsGetAttendees(c, conn, uid);
  if (!stored) return Trace(stored.error());
  std::unordered_map<std::string, std::string> known;
  // The upsert's conflict target (object_uid, attendee) implies that each address appears in at
  // most one stored row.
  for (const auto& a : *stored) known[a->Attendee] = a->Partstat;
  // The submitted list, each address once with its last status, in order of first mention.
  std::vector<std::string> addrs, stats;
  std::unordered_map<std::string, size_t> at;
  for (auto& a : object.Attendees) {
    if (!a) continue;
    // An attendee's stored answer beats the organizer's submitted one, and it is written into the
    // record too. For example, stored a:ACCEPTED with submitted a:NEEDS-ACTION gives a:ACCEPTED in
    // both. The organizer's own entry keeps what was submitted.
    if (a->Attendee != user)
      if (auto k = known.find(a->Attendee); k != known.end()) a->Partstat = k->second;
    // try_emplace records the index of an address's first mention, and later mentions overwrite
    // the status there. Submitted c:NEEDS-ACTION then c:TENTATIVE gives addrs [c] and stats
    // [TENTATIVE], while the record keeps both entries.
    auto [it, fresh] = at.try_emplace(a->Attendee, addrs.size());
    if (fresh) {
      addrs.push_back(a->Attendee);
      stats.push_back(a->Partstat);
    } else {
      stats[it->second] = a->Partstat;
    }
  }
  std::vector<std::string> removed;
  // Stored addresses missing from the submitted list are dropped. An empty list removes every row
  // of the UID.
  for (const auto& [addr, st] : known)
    if (!at.contains(addr)) removed.push_back(addr);
  // When nothing is removed, no statement is sent.
  if (!removed.empty())
    if (Error err = Step(c, conn,
                         "delete from cals_objects_attendees where object_uid = $1 and attendee = "
                         "any($2::text[])",
                         {uid, removed}))
      return err;
  // An empty submitted list leaves nothing to insert once the deletes are done.
  if (addrs.empty()) return {};
  // unnest pairs the two arrays by position into (a, s) rows. New addresses are inserted, and
  // existing ones take their new status in the same single statement.
  return Step(c, conn,
              "insert into cals_objects_attendees (object_uid, attendee, partstat) select $1, a, s "
              "from unnest($2::text[], $3::text[]) as t(a, s) on conflict (object_uid, attendee) "
              "do update set partstat = EXCLUDED.partstat",
              {uid, addrs, stats});
}

Result<RecordList<CalendarAttendee>> CalsGetAttendees(const Context& c, ::pgsql::Conn& conn,
                                                      const std::string& objectUid) {
  // The rows are selected by UID, not by object id, so every copy of the event in any calendar
  // shares them. There is no order by, so the rows come in whatever order the server returns.
  auto r =
      conn.Exec(c, "select attendee, partstat from cals_objects_attendees where object_uid = $1",
                {objectUid});
  auto out = ReadRows<CalendarAttendee>(
      r, [](RowReader& rr, CalendarAttendee& a) { rr.Text(a.Attendee).Text(a.Partstat); });
  if (!out) return Err(out.error());
  return out;
}

// This overload leases a connection and reads outside any transaction, without the UID lock.
Result<RecordList<CalendarAttendee>> CalsGetAttendees(const Context& c, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& objectUid) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  auto out = CalsGetAttendees(c, **l, objectUid);
  if (!out) return Err(out.error());
  return out;
}

// Parameter numbers follow the order of the arguments added below, so each filter reads
// args.size() just after pushing its value.
Result<RecordList<CalendarObject>> CalsGetCalendarObjects(
    const Context& c, Pool& p, const std::string& domain, const osteltypes::Calendar& cal,
    const std::string& objectUid, std::chrono::system_clock::time_point now) {
  ::pgsql::Params args{cal.Id};
  std::string q = fmt::format("select {} from cals_objects where cal_id = $1", EventCols("", true));
  const int64_t nowUs = ToMicros(osteltypes::Time{now, 0});
  // now moved by weeks (negative: back), bound as the next parameter.
  auto bound = [&](int64_t weeks) {
    // The bound is moved by 7 × weeks calendar days in the local zone. Across a change of summer
    // time, one week back is 167 hours, as DisplayWindowByOverlapInCalendarDays checks. The lambda
    // returns the new parameter's number.
    args.emplace_back(MicrosText(internal::AddLocalDays(nowUs, 7 * weeks)));
    return args.size();
  };
  // Clamping to ±32767 before negating and multiplying by 7 keeps both operations from
  // overflowing. For example, INT64_MIN becomes -32767, and bound(32767) then moves now 229369
  // days ahead.
  const int64_t back = std::clamp(cal.ShowFromNWeeks, -kMaxWeeks, kMaxWeeks);
  const int64_t ahead = std::clamp(cal.ShowToNWeeks, -kMaxWeeks, kMaxWeeks);
  // Repeating events are listed whatever their times: they are never expanded here. So are
  // objects without times (to-dos, journals), kept with both at the clock's epoch: they lie
  // in no window, and a client that syncs by listing would take them for deleted.
  constexpr const char* kListed = "scheduled or (start = 'epoch' and \"end\" = 'epoch')";
  // A week count of 0 leaves that side open. The lower test is strict: an event that ends exactly
  // at the bound is left out, and one that runs into it is listed.
  if (back != 0)
    q += fmt::format(" and ({} or \"end\" > ${}::timestamptz)", kListed, bound(-back));
  // This test is strict too: an event that starts exactly at the upper bound is left out.
  if (ahead != 0)
    q += fmt::format(" and ({} or start < ${}::timestamptz)", kListed, bound(ahead));
  // The UID narrows the window query and does not replace it. A UID whose event lies outside the
  // window gives an empty list.
  if (!objectUid.empty()) {
    args.emplace_back(objectUid);
    q += fmt::format(" and uid = ${}", args.size());
  }
  // All the filters make one statement, run on a leased connection by internal::Run.
  // WindowAndBusyListsAreOneStatementEach counts exactly one.
  auto out =
      ReadRows<CalendarObject>(internal::Run(c, p, domain, q, args),
                               [](RowReader& rr, CalendarObject& o) { ReadEvent(rr, o, true); });
  if (!out) return Err(out.error());
  return out;
}

Result<Record<CalendarObjectWithData>> CalsGetCalendarObjectData(const Context& c, Pool& p,
                                                                 const std::string& domain,
                                                                 int64_t calId,
                                                                 const std::string& objectUid) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Err(l.error());
  // The inner join means an object without a data row reads as none. limit 1 keeps only one row
  // even if more match.
  auto r = (*l)->Exec(c,
                      fmt::format("select {}, d.data::text from cals_objects o join "
                                  "cals_objects_data d on d.object_id = o.id where o.cal_id = $1 "
                                  "and o.uid = $2 limit 1",
                                  EventCols("o.", true)),
                      {calId, objectUid});
  auto rows = ReadRows<CalendarObjectWithData>(r, [](RowReader& rr, CalendarObjectWithData& o) {
    ReadEvent(rr, o, true);
    rr.Text(o.Data);
  });
  if (!rows) return Err(rows.error());
  // An empty Record is how "no such object" is returned: a success that carries no object.
  if (rows->empty()) return Record<CalendarObjectWithData>();
  auto obj = rows->front();
  // The attendees are read on the same leased connection, by the UID just searched for.
  auto attendees = CalsGetAttendees(c, **l, objectUid);
  if (!attendees) return Err(attendees.error());
  obj->Attendees = std::move(*attendees);
  return obj;
}

// One statement serves any number of UIDs, and rows reach each as the server sends them.
Error CalsEachCalendarObjectData(const Context& c, Pool& p, const std::string& domain,
                                 int64_t calId, const std::vector<std::string>& uids,
                                 const std::function<Error(Record<CalendarObjectWithData>)>& each) {
  // The attendees come with each row, addresses and statuses in one order.
  const std::string q = fmt::format(
      "select {}, d.data::text, array(select a.attendee from cals_objects_attendees a where "
      "a.object_uid = o.uid order by a.attendee)::text, array(select a.partstat from "
      "cals_objects_attendees a where a.object_uid = o.uid order by a.attendee)::text from "
      "cals_objects o join cals_objects_data d on d.object_id = o.id where o.cal_id = $1 and "
      "o.uid = any($2::text[])",
      EventCols("o.", true));
  return EachRow(c, p, domain, uids, q, calId, [&](RowReader& rr) -> Error {
    auto obj = std::make_shared<CalendarObjectWithData>();
    std::string attendees, statuses;
    ReadEvent(rr, *obj, true);
    rr.Text(obj->Data).Text(attendees).Text(statuses);
    // A column that fails to read ends the iteration with that error.
    if (rr.err()) return rr.err();
    auto who = ::pgsql::ParseTextArray(attendees);
    if (!who) return Trace(who.error());
    auto stat = ::pgsql::ParseTextArray(statuses);
    if (!stat) return Trace(stat.error());
    for (size_t i = 0; i < who->size() && i < stat->size(); ++i)
      obj->Attendees.push_back(std::make_shared<CalendarAttendee>(
          CalendarAttendee{std::move((*who)[i]), std::move((*stat)[i])}));
    // The visitor's error is returned as it is. EachRow hands it on, which ends the iteration.
    return each(std::move(obj));
  });
}

Result<std::vector<std::string>> CalsGetUidOrganizers(const Context& c, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& objectUid) {
  // One entry per distinct non-empty organizer of the UID over all calendars, in sorted order. A
  // UID with no rows, or only empty organizers, gives an empty list.
  auto r = internal::Run(c, p, domain,
                         "select distinct organizer from cals_objects where uid = $1 and "
                         "organizer <> '' order by organizer",
                         {objectUid});
  if (!r) return Err(r.error());
  std::vector<std::string> out;
  for (int row = 0; row < r->Rows(); ++row) {
    RowReader rr(*r, row);
    std::string organizer;
    rr.Text(organizer);
    if (rr.err()) return Err(rr.err());
    out.push_back(std::move(organizer));
  }
  return out;
}

Error CalsDeleteCalendarObject(const Context& c, Pool& p, const std::string& domain,
                               int64_t objectId, int64_t calId, const osteltypes::Time& at) {
  // Trace is added on top of the errors DeleteObject already traced.
  return Trace(DeleteObject(c, p, domain, kEvents, objectId, calId, at));
}

Result<RecordList<CalendarObject>> CalsGetBusyObjects(const Context& c, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& attendee,
                                                      const std::vector<std::string>& groups,
                                                      const osteltypes::Time& start,
                                                      const osteltypes::Time& end) {
  // The parameters are $1 domain, $2 the asking address, $3 groups, $4 start and $5 end. Calendars
  // are reached by a direct grant to the address or by a grant to any listed group, and only those
  // with free-busy allowed count. Events overlap the range strictly, and transparent ones are left
  // out. Repeating events are judged only by their stored times. An event counts if the address
  // organizes it, or holds an attendee row whose status is exactly 'ACCEPTED' (the comparison is
  // case-sensitive). The same UID in two reached calendars yields two rows.
  const std::string q = fmt::format(
      "with acc as (select cal_id from cals_calendars_access where domain = $1 and "
      "((is_group = false and access_to = $2) or (is_group = true and access_to = any($3::text[])))"
      "), cals as (select id from cals_calendars where id in (select cal_id from acc) and "
      "allow_freebusy = true), evs as (select * from cals_objects where cal_id in (select id from "
      "cals) and start < $5::timestamptz and \"end\" > $4::timestamptz and transparent = false) "
      "select {} from evs e where e.organizer = $2 or exists (select 1 from "
      "cals_objects_attendees a where a.object_uid = e.uid and a.attendee = $2 and a.partstat = "
      "'ACCEPTED')",
      EventCols("e.", false));
  auto out = ReadRows<CalendarObject>(
      internal::Run(c, p, domain, q, {domain, attendee, groups, TimeText(start), TimeText(end)}),
      [](RowReader& rr, CalendarObject& o) { ReadEvent(rr, o, false); });
  if (!out) return Err(out.error());
  return out;
}

Error CalsUpdateAttendee(const Context& c, Pool& p, const std::string& objectUid,
                         const std::string& domain, const CalendarAttendee& attendee,
                         std::chrono::system_clock::time_point now) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  // The UID lock is taken here as in WriteEvent, so this answer and an organizer's rewrite of the
  // list cannot interleave.
  return internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    if (Error err = CalsLockUid(c, tx.conn(), objectUid)) return err;
    // An attendee with no row matches nothing in this update, but the change time below still
    // moves.
    if (Error err = Step(c, tx.conn(),
                         "update cals_objects_attendees set partstat = $1 where object_uid = $2 "
                         "and attendee = $3",
                         {attendee.Partstat, objectUid, attendee.Attendee}))
      return err;
    // Every copy of the UID gets the new change time, which here is now and not a time given by
    // the caller.
    return Step(c, tx.conn(), "update cals_objects set updated_at = $1::timestamptz where uid = $2",
                {TimeText(osteltypes::Time{now, 0}), objectUid});
  });
}

// --- contacts -------------------------------------------------------------------------------

Error BooksAddBookObjectData(const Context& c, Pool& p, const std::string&,
                             const std::string& domain, BookObjectWithData& object) {
  // Contacts have no attendees, so no UID lock is taken and the user parameter is ignored.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  int64_t id = 0;
  // The id is kept outside the transaction and given to the caller only after the commit. A
  // duplicate UID, which fails with Changed, leaves object.Id as it was.
  Error err = internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    auto r = InsertObject(c, tx.conn(),
                          "insert into books_objects (uid, updated_at, book_id) values($1, "
                          "$2::timestamptz, $3)",
                          {object.Uid, TimeText(object.UpdatedAt), object.BookId}, kContacts.data,
                          object.Data);
    if (!r) return Trace(r.error());
    id = *r;
    return Touch(c, tx.conn(), kContacts, object.BookId, object.UpdatedAt);
  });
  if (err) return Trace(err);
  object.Id = id;
  return {};
}

// The object row carries only its change time, so that is its only assignment. The condition on
// the read change time becomes $3.
Error BooksUpdateBookObjectData(const Context& c, Pool& p, const std::string&,
                                const std::string& domain, const BookObjectWithData& object,
                                const std::optional<osteltypes::Time>& ifUpdatedAt) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    if (Error err = UpdateObjectRow(c, tx.conn(), kContacts.objects, "updated_at = $2::timestamptz",
                                    {object.Id, TimeText(object.UpdatedAt)}, ifUpdatedAt))
      return err;
    if (Error err = Step(c, tx.conn(),
                         "update books_objects_data set data = $1::jsonb where object_id = $2",
                         {object.Data, object.Id}))
      return err;
    return Touch(c, tx.conn(), kContacts, object.BookId, object.UpdatedAt);
  });
}

Result<RecordList<BookObject>> BooksGetBookObjects(const Context& c, Pool& p,
                                                   const std::string& domain,
                                                   const osteltypes::Book& book,
                                                   const std::string& objectUid) {
  ::pgsql::Params args{book.Id};
  // The uid filter, when given, is always $2, because the book id is the only parameter before it.
  std::string q = fmt::format("select {} from books_objects o where o.book_id = $1", ContactCols());
  if (!objectUid.empty()) {
    args.emplace_back(objectUid);
    q += " and o.uid = $2";
  }
  auto out = ReadRows<BookObject>(internal::Run(c, p, domain, q, args), ReadContact);
  if (!out) return Err(out.error());
  return out;
}

Result<Record<BookObjectWithData>> BooksGetBookObjectData(const Context& c, Pool& p,
                                                          const std::string& domain, int64_t bookId,
                                                          const std::string& objectUid) {
  // As with events, the inner join makes a contact without a data row read as none.
  auto r = internal::Run(c, p, domain,
                         fmt::format("select {}, d.data::text from books_objects o join "
                                     "books_objects_data d on d.object_id = o.id where o.book_id "
                                     "= $1 and o.uid = $2 limit 1",
                                     ContactCols()),
                         {bookId, objectUid});
  auto rows = ReadRows<BookObjectWithData>(r, [](RowReader& rr, BookObjectWithData& o) {
    ReadContact(rr, o);
    rr.Text(o.Data);
  });
  if (!rows) return Err(rows.error());
  if (rows->empty()) return Record<BookObjectWithData>();
  return rows->front();
}

// These are the same $1 and $2 that EachRow binds: the book id and the UIDs. A UID the book does
// not hold simply gives no row.
Error BooksEachBookObjectData(const Context& c, Pool& p, const std::string& domain, int64_t bookId,
                              const std::vector<std::string>& uids,
                              const std::function<Error(Record<BookObjectWithData>)>& each) {
  return EachRow(c, p, domain, uids,
                 fmt::format("select {}, d.data::text from books_objects o join books_objects_data "
                             "d on d.object_id = o.id where o.book_id = $1 and o.uid = "
                             "any($2::text[])",
                             ContactCols()),
                 bookId, [&](RowReader& rr) -> Error {
                   auto obj = std::make_shared<BookObjectWithData>();
                   ReadContact(rr, *obj);
                   rr.Text(obj->Data);
                   if (rr.err()) return rr.err();
                   return each(std::move(obj));
                 });
}

Error BooksDeleteBookObject(const Context& c, Pool& p, const std::string& domain, int64_t objectId,
                            int64_t bookId, const osteltypes::Time& at) {
  // The book id only moves that book's change time. A book that is already gone matches no row,
  // and Step does not count that as an error.
  return Trace(DeleteObject(c, p, domain, kContacts, objectId, bookId, at));
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
