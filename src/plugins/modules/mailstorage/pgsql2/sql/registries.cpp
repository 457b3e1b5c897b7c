// The calendar and address-book registries: one set of statements for both kinds, whose
// table and column names come from the two fixed descriptions below (never from a caller).
#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/sql/books.h"
#include "plugins/modules/mailstorage/pgsql2/sql/calendars.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::RowReader;
using osteltypes::Pagination;

namespace {

// One kind of collection: its tables, the access table's key column, the columns of its own
// row that owned lists read (as i.*), and how those columns fill the record.
template <class Item, class Shared, class Access>
struct Kind {
  // Table of the collections themselves. It is read under the alias i and named directly in the
  // update and delete statements.
  const char* items;
  // Table of grants, one row per collection, domain and access_to, as the conflict clause in
  // AddAccess relies on. Owner rows live here too, marked by is_owner.
  const char* access;
  // Column of the access table holding the collection id. It is the join key, the filter column
  // and the distinct-on key in SharedList.
  const char* key;
  // Select list over alias i. It must list columns in exactly the order read consumes them,
  // because SharedList reads further columns right after them.
  const char* cols;
  // Fills a record from consecutive columns, starting where the RowReader currently stands.
  void (*read)(RowReader&, Item&);
  // Member pointer to the collection-id field of the access record. It lets AddAccess, AccessList
  // and ChangeAccess bind and fill that id without knowing whether it is CalId or BookId.
  int64_t Access::*accessId;
};

// updated_at is not in cols. SharedList reads it separately right after these six columns.
const Kind<osteltypes::Calendar, osteltypes::SharedCalendar, osteltypes::CalendarAccess> kCals{
    "cals_calendars",
    "cals_calendars_access",
    "cal_id",
    "i.id, i.name, i.show_from_n_weeks, i.show_to_n_weeks, i.allow_freebusy, i.color",
    [](RowReader& rr, osteltypes::Calendar& cal) {
      // The call order mirrors cols: id, name, show_from_n_weeks, show_to_n_weeks, allow_freebusy,
      // color. Reordering either side shifts every later value.
      rr.Int(cal.Id)
          .Text(cal.Name)
          .Int(cal.ShowFromNWeeks)
          .Int(cal.ShowToNWeeks)
          .Bool(cal.AllowFreebusy)
          .Text(cal.Color);
    },
    &osteltypes::CalendarAccess::CalId};

// Books carry only id and name, so read consumes two columns.
const Kind<osteltypes::Book, osteltypes::SharedBook, osteltypes::BookAccess> kBooks{
    "books_books",
    "books_books_access",
    "book_id",
    "i.id, i.name",
    [](RowReader& rr, osteltypes::Book& book) { rr.Int(book.Id).Text(book.Name); },
    &osteltypes::BookAccess::BookId};

// The rows of a paged list statement, each read by read from its first column of res.
template <class R, class Read>
Result<Page<R>> ReadPage(const Result<::pgsql::Result>& r, Read read) {
  // A failed query passes its error through unchanged.
  if (!r) return Err(r.error());
  // PageOf gives the total match count and the number of rows in this page, both taken from the
  // result.
  auto shape = internal::PageOf(*r);
  if (!shape) return Err(shape.error());
  Page<R> out;
  out.Total = shape->total;
  for (int row = 0; row < shape->rows; ++row) {
    auto rec = std::make_shared<R>();
    // Each row's reader starts at internal::kPageColumn, and read consumes columns from there in
    // order.
    RowReader rr(*r, row, internal::kPageColumn);
    read(rr, *rec);
    // The first row with a read error aborts the whole page, so a partial page is never returned.
    if (rr.err()) return Err(rr.err());
    out.Rows.push_back(std::move(rec));
  }
  return out;
}

// Runs one statement and keeps only its outcome, adding a trace frame on failure.
Error Exec(const Context& c, Pool& p, const std::string& domain, const std::string& q,
           const ::pgsql::Params& args) {
  auto r = internal::Run(c, p, domain, q, args);
  return r ? Error() : Trace(r.error());
}

// Lists the collections the user owns in domain: ids come from access rows with is_owner true.
// Placeholders follow args.size() after each push, so $1 is domain and $2 is user.
template <class K, class Item>
Result<Page<Item>> UserList(const Context& c, Pool& p, const K& kind, const std::string& domain,
                            const std::string& user, int64_t id, const Pagination& pagi) {
  ::pgsql::Params args{domain, user};
  std::string inner = fmt::format(
      "select {} from {} i where i.id in (select {} from {} where domain = $1 and access_to = $2 "
      "and is_owner = true)",
      kind.cols, kind.items, kind.key, kind.access);
  // An id of 0 means no single-collection filter.
  if (id != 0) {
    args.emplace_back(id);
    // Example: after the push, args has 3 entries, so this appends " and i.id = $3".
    inner += fmt::format(" and i.id = ${}", args.size());
  }
  // The search condition on i.name goes in last, after every fixed placeholder has been pushed
  // onto args.
  inner += internal::SearchCond(args, pagi, "i.name");
  auto r = internal::Run(c, p, domain, internal::Paged(inner, args, pagi), args);
  return ReadPage<Item>(r, [&](RowReader& rr, Item& item) { kind.read(rr, item); });
}

// Lists collections reachable by the user directly or through any of groups, with one row per
// collection and the permission it resolves to. Here $1 is domain, $2 is user and $3 is the groups
// array cast to text[]. A nonzero id becomes $4.
template <class K, class Shared>
Result<Page<Shared>> SharedList(const Context& c, Pool& p, const K& kind, const std::string& domain,
                                const std::string& user, const std::vector<std::string>& groups,
                                int64_t id, const Pagination& pagi) {
  ::pgsql::Params args{domain, user, groups};
  std::string best = fmt::format(
      "select distinct on ({0}) {0}, permissions from {1} where domain = $1 and "
      "((access_to = $2 and is_group = false) or (is_group = true and access_to = "
      "any($3::text[])))",
      kind.key, kind.access);
  if (id != 0) {
    args.emplace_back(id);
    best += fmt::format(" and {} = ${}", kind.key, args.size());
  }
  // "all" sorts before "read": full access wins, whichever address or group it comes through.
  best += fmt::format(" order by {}, permissions", kind.key);
  // Joins each best row to its collection and picks one owner row through the lateral subquery
  // (lowest domain, then access_to). The lateral join is inner, so a collection with no owner row
  // drops out. The trailing where true gives the appended search condition a where clause to
  // extend.
  std::string inner = fmt::format(
      "select {0}, {1}, o.access_to, b.permissions from ({2}) b join {3} i on i.id = b.{4} "
      "join lateral (select access_to from {5} a where a.{4} = i.id and a.is_owner = true "
      "order by a.domain, a.access_to limit 1) o on true where true",
      kind.cols, internal::Micros("i.updated_at"), best, kind.items, kind.key, kind.access);
  inner += internal::SearchCond(args, pagi, "i.name");
  auto r = internal::Run(c, p, domain, internal::Paged(inner, args, pagi), args);
  return ReadPage<Shared>(r, [&](RowReader& rr, Shared& s) {
    kind.read(rr, s);
    // After kind.read, the columns follow inner's select order: Micros of updated_at, the owner's
    // access_to, then the resolved permissions.
    rr.Time(s.UpdatedAt).Text(s.Owner).Text(s.Permissions);
  });
}

// The time becomes microseconds, then text, and is cast to timestamptz in SQL. $1 is the
// collection id.
template <class K>
Error SetUpdatedAt(const Context& c, Pool& p, const K& kind, const std::string& domain, int64_t id,
                   const osteltypes::Time& at) {
  return Exec(c, p, domain,
              fmt::format("update {} set updated_at = $2::timestamptz where id = $1", kind.items),
              {id, internal::MicrosText(internal::ToMicros(at))});
}

// Both deletes run inside internal::Begin on one leased connection, grants first, then the
// collection row. The first failing statement ends the callback with its traced error.
template <class K>
Error DeleteCollection(const Context& c, Pool& p, const K& kind, const std::string& domain,
                       int64_t id) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return internal::Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    for (const std::string& q : {fmt::format("delete from {} where {} = $1", kind.access, kind.key),
                                 fmt::format("delete from {} where id = $1", kind.items)})
      if (auto r = tx.conn().Exec(c, q, {id}); !r) return Trace(r.error());
    return {};
  });
}

// a.Domain picks the database and also fills the row's domain column. A grant whose collection,
// domain and access_to already exist is skipped, keeping the stored permissions rather than
// updating them.
template <class K, class Access>
Error AddAccess(const Context& c, Pool& p, const K& kind, const Access& a) {
  return Exec(
      c, p, a.Domain,
      fmt::format("insert into {0}({1}, domain, access_to, is_owner, permissions, is_group) "
                  "values($1, $2, $3, $4, $5, $6) on conflict ({1}, domain, access_to) do "
                  "nothing",
                  kind.access, kind.key),
      {a.*kind.accessId, a.Domain, a.AccessTo, a.IsOwner, a.Permissions, a.IsGroup});
}

// Lists one collection's non-owner grants, either group grants or address grants as isGroup says.
// domain only picks the database: the statement binds just $1 id and $2 isGroup.
template <class K, class Access>
Result<Page<Access>> AccessList(const Context& c, Pool& p, const K& kind, const std::string& domain,
                                int64_t id, bool isGroup, const Pagination& pagi) {
  ::pgsql::Params args{id, isGroup};
  std::string inner = fmt::format(
      "select {0}, domain, access_to, is_owner, permissions, is_group from {1} where {0} = $1 "
      "and is_group = $2 and is_owner = false",
      kind.key, kind.access);
  inner += internal::SearchCond(args, pagi, "access_to");
  auto r = internal::Run(c, p, domain, internal::Paged(inner, args, pagi), args);
  // The fields are read in select order, and the collection id goes back through accessId.
  return ReadPage<Access>(r, [&](RowReader& rr, Access& a) {
    rr.Int(a.*kind.accessId)
        .Text(a.Domain)
        .Text(a.AccessTo)
        .Bool(a.IsOwner)
        .Text(a.Permissions)
        .Bool(a.IsGroup);
  });
}

// The owner's row is left out of grant changes: it keeps "all" and goes with its collection.
template <class K, class Access>
Error ChangeAccess(const Context& c, Pool& p, const K& kind, const Access& a, bool remove) {
  // Shared by both branches: $1 is the collection id, $2 is access_to and $3 is is_group. The
  // update adds $4 for the new permissions.
  const std::string where = fmt::format(
      "where {} = $1 and access_to = $2 and is_group = $3 and is_owner = false", kind.key);
  // A grant that matches nothing is neither deleted nor updated. No row is created.
  if (remove)
    return Exec(c, p, a.Domain, fmt::format("delete from {} {}", kind.access, where),
                {a.*kind.accessId, a.AccessTo, a.IsGroup});
  return Exec(c, p, a.Domain, fmt::format("update {} set permissions = $4 {}", kind.access, where),
              {a.*kind.accessId, a.AccessTo, a.IsGroup, a.Permissions});
}

}  // namespace

// --- calendars ------------------------------------------------------------------------------

Result<Page<osteltypes::Calendar>> CalsGetUserCalendars(const Context& c, Pool& p,
                                                        const std::string& domain,
                                                        const std::string& user, int64_t calId,
                                                        const Pagination& pagi) {
  // Item is named explicitly because it appears only in the return type and cannot be deduced from
  // the arguments.
  auto r = UserList<decltype(kCals), osteltypes::Calendar>(c, p, kCals, domain, user, calId, pagi);
  if (!r) return Err(r.error());
  return r;
}

Error CalsUpdateCalendar(const Context& c, Pool& p, const std::string& domain,
                         const osteltypes::Calendar& cal) {
  // Writes the five editable columns. updated_at is left alone here and is set through
  // CalsUpdateCalendarUpdatedAt.
  return Exec(
      c, p, domain,
      "update cals_calendars set name = $2, show_from_n_weeks = $3, show_to_n_weeks = $4, "
      "allow_freebusy = $5, color = $6 where id = $1",
      {cal.Id, cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy, cal.Color});
}

Error CalsUpdateCalendarUpdatedAt(const Context& c, Pool& p, const std::string& domain,
                                  const osteltypes::Calendar& cal) {
  // Only updated_at changes, taken from cal.UpdatedAt.
  return Trace(SetUpdatedAt(c, p, kCals, domain, cal.Id, cal.UpdatedAt));
}

Error CalsDeleteCalendar(const Context& c, Pool& p, const std::string& domain, int64_t calId) {
  // Removes the calendar's grants, owner row included, and then the calendar, in one transaction.
  return Trace(DeleteCollection(c, p, kCals, domain, calId));
}

Error CalsAddCalendarAccess(const Context& c, Pool& p, const osteltypes::CalendarAccess& access) {
  // A repeated grant for the same calendar, domain and access_to is ignored.
  return Trace(AddAccess(c, p, kCals, access));
}

Result<Page<osteltypes::CalendarAccess>> CalsGetCalendarAccess(const Context& c, Pool& p,
                                                               const std::string& domain,
                                                               int64_t calId, bool isGroup,
                                                               const Pagination& pagi) {
  // Only non-owner grants are listed. isGroup picks group or address grants.
  auto r = AccessList<decltype(kCals), osteltypes::CalendarAccess>(c, p, kCals, domain, calId,
                                                                   isGroup, pagi);
  if (!r) return Err(r.error());
  return r;
}

Error CalsUpdateCalendarAccess(const Context& c, Pool& p,
                               const osteltypes::CalendarAccess& access) {
  // Changes permissions of a non-owner grant only. The owner row cannot be altered here.
  return Trace(ChangeAccess(c, p, kCals, access, false));
}

Error CalsDeleteCalendarAccess(const Context& c, Pool& p,
                               const osteltypes::CalendarAccess& access) {
  return Trace(ChangeAccess(c, p, kCals, access, true));
}

Result<Page<osteltypes::SharedCalendar>> CalsGetSharedCalendars(
    const Context& c, Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, int64_t calId, const Pagination& pagi) {
  // Each shared calendar comes back once, with the strongest permission over the user's own and
  // group grants.
  auto r = SharedList<decltype(kCals), osteltypes::SharedCalendar>(c, p, kCals, domain, user,
                                                                   groups, calId, pagi);
  if (!r) return Err(r.error());
  return r;
}

// --- address books --------------------------------------------------------------------------

Result<Page<osteltypes::Book>> BooksGetUserBooks(const Context& c, Pool& p,
                                                 const std::string& domain, const std::string& user,
                                                 int64_t id, const Pagination& pagi) {
  auto r = UserList<decltype(kBooks), osteltypes::Book>(c, p, kBooks, domain, user, id, pagi);
  if (!r) return Err(r.error());
  return r;
}

Error BooksUpdateBook(const Context& c, Pool& p, const std::string& domain,
                      const osteltypes::Book& book) {
  // Only the name is editable. updated_at is set through BooksUpdateBookUpdatedAt.
  return Exec(c, p, domain, "update books_books set name = $2 where id = $1", {book.Id, book.Name});
}

Error BooksUpdateBookUpdatedAt(const Context& c, Pool& p, const std::string& domain,
                               const osteltypes::Book& book) {
  return Trace(SetUpdatedAt(c, p, kBooks, domain, book.Id, book.UpdatedAt));
}

Error BooksDeleteBook(const Context& c, Pool& p, const std::string& domain, int64_t bookId) {
  // Removes the book's grants, owner row included, and then the book, in one transaction.
  return Trace(DeleteCollection(c, p, kBooks, domain, bookId));
}

Error BooksAddBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access) {
  // A repeated grant for the same book, domain and access_to is ignored.
  return Trace(AddAccess(c, p, kBooks, access));
}

Result<Page<osteltypes::BookAccess>> BooksGetBookAccess(const Context& c, Pool& p,
                                                        const std::string& domain, int64_t bookId,
                                                        bool isGroup, const Pagination& pagi) {
  auto r = AccessList<decltype(kBooks), osteltypes::BookAccess>(c, p, kBooks, domain, bookId,
                                                                isGroup, pagi);
  if (!r) return Err(r.error());
  return r;
}

Error BooksUpdateBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access) {
  return Trace(ChangeAccess(c, p, kBooks, access, false));
}

Error BooksDeleteBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access) {
  // Deletes a non-owner grant only. The owner row stays with the book.
  return Trace(ChangeAccess(c, p, kBooks, access, true));
}

Result<Page<osteltypes::SharedBook>> BooksGetSharedBooks(const Context& c, Pool& p,
                                                         const std::string& domain,
                                                         const std::string& user,
                                                         const std::vector<std::string>& groups,
                                                         int64_t bookId, const Pagination& pagi) {
  // Each shared book comes back once, with its owner address and resolved permission.
  auto r = SharedList<decltype(kBooks), osteltypes::SharedBook>(c, p, kBooks, domain, user, groups,
                                                                bookId, pagi);
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
