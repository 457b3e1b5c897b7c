// The shared-folder registry (table shared_folder_access, one owner row per folder and
// domain plus one row per grant) and the folder rows of the sh_fol set that go with it.
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Err;
using commerr::Trace;
using internal::Begin;
using internal::kPageColumn;
using internal::Paged;
using internal::PageOf;
using internal::Run;
using internal::SearchCond;
using osteltypes::Pagination;
using osteltypes::SharedFolderMeta;

// Returned only by AdmCreateSharedFolder. It is returned before any row is written, when any
// registry row of another domain already carries the requested name.
const Error ErrSharedFolderOtherDomain =
    commerr::New("shared folder is registered in another domain");

namespace {

// The table-set prefix that AdmCreateSharedFolder passes to addFolderTx. The folder row therefore
// lands in sh_fol_folder, which is the table AdmDeleteSharedFolder deletes from.
constexpr const char* kShared = "sh_fol";

// "$first, $first+1, ..." for the group names, which are appended to args.
std::string GroupParams(::pgsql::Params& args, const std::vector<std::string>& groups) {
  // Each placeholder number is args.size() taken after the push, so numbering continues after the
  // parameters already bound. For example, args {domain, email} with groups {"sales", "hr"} gives
  // "$3, $4". Empty groups give "", so callers add the "in (...)" clause only when groups is not
  // empty.
  std::string out;
  for (const auto& g : groups) {
    args.emplace_back(g);
    if (!out.empty()) out += ", ";
    out += fmt::format("${}", args.size());
  }
  return out;
}

// The creator of any one row of the domain and name; empty when the name is not registered.
Result<std::string> CreatorOf(const Context& c, ::pgsql::Conn& conn, const std::string& domain,
                              const std::string& name) {
  // Any row serves because AdmAddSharedFolderAccess copies the stored creator into every grant row
  // it writes. The owner row and the grants of a name therefore carry the same creator.
  auto r = conn.Exec(c, "select creator from shared_folder_access where domain = $1 and name = $2 "
                        "limit 1",
                     {domain, name});
  if (!r) return Err(r.error());
  // A name with no rows is not an error here. Callers test for the empty string to tell an
  // unregistered name from a registered one.
  if (r->Rows() == 0) return std::string();
  return r->String(0, 0);
}

// Runs a count(*) statement on the domain's pool and answers whether the count is above zero. A
// failed query or an unreadable integer is returned as an error, not turned into false.
Result<bool> Probe(const Context& c, Pool& p, const std::string& domain, const std::string& q,
                   const ::pgsql::Params& args) {
  auto r = Run(c, p, domain, q, args);
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(Trace(n.error()));
  return *n > 0;
}

}  // namespace

// Writes into the caller's transaction. The owner row is the one with both access columns empty.
// Because of "on conflict do nothing", a repeated owner row or a repeated grant is a success that
// changes nothing.
Error admAddSharedFolderAccessTx(const Context& c, ::pgsql::Tx& tx, const std::string& domain,
                                 const std::string& creator, const std::string& name,
                                 const std::string& groupAccess, const std::string& emailAccess) {
  auto r = tx.conn().Exec(
      c,
      "insert into shared_folder_access(domain, creator, name, group_access, email_access) "
      "values ($1, $2, $3, $4, $5) on conflict (domain, name, group_access, email_access) "
      "do nothing",
      {domain, creator, name, groupAccess, emailAccess});
  // A default Error stands for success, both here and in the other Error-returning functions of
  // this file.
  return r ? Error() : Trace(r.error());
}

Error AdmCreateSharedFolder(const Context& c, Pool& p, const std::string& domain,
                            const std::string& creator, const std::string& name) {
  // The other-domain check, the owner row and the folder row all run inside the one transaction
  // that Begin opens on this leased connection.
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    // The folder row has no domain: a name another domain registered is that domain's.
    auto other = tx.conn().Exec(
        c, "select exists(select 1 from shared_folder_access where name = $1 and domain <> $2)",
        {name, domain});
    if (!other) return Trace(other.error());
    auto taken = other->Bool(0, 0);
    if (!taken) return Trace(taken.error());
    if (*taken) return Trace(ErrSharedFolderOtherDomain);
    if (Error err = admAddSharedFolderAccessTx(c, tx, domain, creator, name, "", ""))
      return err;
    // Hide is false. Per addFolderTx's contract, creating a name whose folder already exists
    // leaves that folder and its hide mark as they are.
    return addFolderTx(c, tx, kShared, name, false);
  });
}

Error AdmDeleteSharedFolder(const Context& c, Pool& p, const std::string& domain,
                            const std::string& name) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    // This delete cannot filter by domain because the folder table has none. It relies on
    // AdmCreateSharedFolder keeping each name to one domain. The registry rows of this domain go
    // next, in the same transaction.
    auto r = tx.conn().Exec(c, "delete from sh_fol_folder where name = $1", {name});
    if (!r) return Trace(r.error());
    r = tx.conn().Exec(c, "delete from shared_folder_access where domain = $1 and name = $2",
                       {domain, name});
    return r ? Error() : Trace(r.error());
  });
}

Error AdmAddSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                               const std::string& creator, const std::string& name,
                               const std::string& group, const std::string& email) {
  // Three separate steps follow, each on its own lease: reading the creator, possibly creating the
  // folder, and inserting the grant. They are not one transaction. The braces end the first
  // lease's lifetime before AdmCreateSharedFolder takes its own.
  std::string owner;
  {
    auto l = internal::Lease(c, p, domain);
    if (!l) return Trace(l.error());
    auto cr = CreatorOf(c, **l, domain, name);
    if (!cr) return Trace(cr.error());
    owner = *cr;
  }
  // For example, with the name "Team" unregistered and creator "bob", the folder is created with
  // bob as owner and the grant carries bob. If alice already owns "Team", the grant carries alice
  // and the creator argument is ignored.
  if (owner.empty()) {
    if (Error err = AdmCreateSharedFolder(c, p, domain, creator, name)) return Trace(err);
    owner = creator;
  }
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  // The grant is inserted in a transaction of its own, through the same conflict rule, so granting
  // the same group or address twice stores one row.
  return Begin(c, **l, [&](::pgsql::Tx& tx) {
    return admAddSharedFolderAccessTx(c, tx, domain, owner, name, group, email);
  });
}

Error AdmDeleteSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                                  const std::string& name, const std::string& group,
                                  const std::string& email) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  auto owner = CreatorOf(c, **l, domain, name);
  if (!owner) return Trace(owner.error());
  // An unregistered name deletes nothing and counts as success, without any delete statement.
  if (owner->empty()) return {};
  // The stored creator is bound rather than taken from the caller, because grant rows carry the
  // owner read by CreatorOf. This single statement runs on the leased connection without Begin.
  auto r = (*l)->Exec(c,
                      "delete from shared_folder_access where domain = $1 and creator = $2 and "
                      "name = $3 and group_access = $4 and email_access = $5",
                      {domain, *owner, name, group, email});
  return r ? Error() : Trace(r.error());
}

Error AdmDeleteAllSharedFolderAccesses(const Context& c, Pool& p, const std::string& domain,
                                       const std::string& name) {
  // The owner row is the one with both access columns empty, so the condition keeps it and the
  // folder stays registered.
  auto r = Run(c, p, domain,
               "delete from shared_folder_access where domain = $1 and name = $2 and "
               "(group_access <> '' or email_access <> '')",
               {domain, name});
  return r ? Error() : Trace(r.error());
}

// Grant rows carry the creator too, so a name's grant rows, not only its owner row, match this
// count.
Result<bool> AdmIsSharedFolderOwner(const Context& c, Pool& p, const std::string& domain,
                                    const std::string& name, const std::string& creator) {
  return Probe(c, p, domain,
               "select count(*) from shared_folder_access where domain = $1 and name = $2 and "
               "creator = $3",
               {domain, name, creator});
}

// Any row of the domain and name counts, so a name with only its owner row exists.
Result<bool> AdmSharedFolderExists(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& name) {
  return Probe(c, p, domain,
               "select count(*) from shared_folder_access where domain = $1 and name = $2",
               {domain, name});
}

// The inner query has no domain condition. The domain argument only chooses the pool, so owner
// rows of every domain on that database are listed.
Result<SharedFolderList> AdmGetSharedFoldersNamesWithOwners(const Context& c, Pool& p,
                                                            const std::string& domain,
                                                            const std::string& creator,
                                                            bool isUser,
                                                            const Pagination& pagi) {
  ::pgsql::Params args;
  std::string inner =
      "select domain, creator, name from shared_folder_access "
      "where group_access = '' and email_access = ''";
  if (isUser) {
    args.emplace_back(creator);
    // The placeholder number is taken after the push, so that SearchCond, which appends to the
    // same args, numbers its own parameters after this one.
    inner += fmt::format(" and creator = ${}", args.size());
  }
  inner += SearchCond(args, pagi, "name");
  // Paged wraps the inner query for the requested page. PageOf reads the total and the row count,
  // and the selected columns start at kPageColumn in select order: domain, creator, name.
  auto r = Run(c, p, domain, Paged(inner, args, pagi), args);
  if (!r) return Err(r.error());
  auto shape = PageOf(*r);
  if (!shape) return Err(shape.error());
  SharedFolderList out;
  out.Total = shape->total;
  for (int i = 0; i < shape->rows; ++i) {
    auto d = r->String(i, kPageColumn), cr = r->String(i, kPageColumn + 1),
         n = r->String(i, kPageColumn + 2);
    if (!d || !cr || !n) return Err(commerr::New("bad shared folder row"));
    // The stored name stays as it is, in modified UTF-7, in the third field. Its decoded form goes
    // in the last field, and the group and address lists are left empty.
    out.Rows.push_back({*d, *cr, *n, {}, {}, helpers::FromImap4Utf7(*n)});
  }
  return out;
}

Result<SharedFolderOne> AdmGetSharedFolder(const Context& c, Pool& p, const std::string& domain,
                                           const std::string& name, const std::string& creator,
                                           bool isUser, bool groups, const Pagination& pagi) {
  // The column name is formatted into the statement, but it can only be one of these two literals.
  // Every caller value is a bound parameter.
  const char* column = groups ? "group_access" : "email_access";
  ::pgsql::Params args{domain, name};
  // "{0}" appears twice, so one column is both selected and required non-empty. That excludes the
  // owner row, and in groups mode it also excludes address grants.
  std::string inner = fmt::format(
      "select domain, creator, name, {0} from shared_folder_access "
      "where domain = $1 and name = $2 and {0} <> ''",
      column);
  if (isUser) {
    args.emplace_back(creator);
    inner += fmt::format(" and creator = ${}", args.size());
  }
  inner += SearchCond(args, pagi, column);
  auto r = Run(c, p, domain, Paged(inner, args, pagi), args);
  if (!r) return Err(r.error());
  auto shape = PageOf(*r);
  if (!shape) return Err(shape.error());
  SharedFolderOne out;
  out.Total = shape->total;
  for (int i = 0; i < shape->rows; ++i) {
    auto d = r->String(i, kPageColumn), cr = r->String(i, kPageColumn + 1),
         n = r->String(i, kPageColumn + 2), v = r->String(i, kPageColumn + 3);
    if (!d || !cr || !n || !v) return Err(commerr::New("bad shared folder row"));
    // The record is made from the first row of the page, and every row then adds its value. An
    // empty page leaves Folder unset even when Total counts grants on other pages. The decoded
    // name is left empty here.
    if (!out.Folder) out.Folder = SharedFolderMeta{*d, *cr, *n, {}, {}, ""};
    (groups ? out.Folder->Groups : out.Folder->Emails).push_back(*v);
  }
  return out;
}

Result<std::vector<SharedFolderMeta>> GetSharedFoldersACL(const Context& c, Pool& p,
                                                          const std::string& domain,
                                                          const std::string& email,
                                                          const std::vector<std::string>& groups) {
  ::pgsql::Params args{domain, email};
  // "creator = $2" also matches the owner row, so the address's own folders come back with their
  // full grant lists.
  std::string q =
      "select domain, creator, name, group_access, email_access from shared_folder_access "
      "where domain = $1 and (creator = $2 or email_access = $2";
  // The domain and email are $1 and $2, so the group placeholders start at $3.
  if (!groups.empty()) q += " or group_access in (" + GroupParams(args, groups) + ")";
  q += ")";
  auto r = Run(c, p, domain, q, args);
  if (!r) return Err(r.error());
  std::vector<SharedFolderMeta> out;
  // Maps each folder name to its index in out, so the rows of one name merge into one record. For
  // example, (Team, "sales", "") and (Team, "", "ann@x") give Groups {sales} and Emails {ann@x}.
  std::map<std::string, size_t> at;
  for (int i = 0; i < r->Rows(); ++i) {
    auto d = r->String(i, 0), cr = r->String(i, 1), n = r->String(i, 2), g = r->String(i, 3),
         e = r->String(i, 4);
    if (!d || !cr || !n || !g || !e) return Err(commerr::New("bad shared folder row"));
    // When the name has been seen before, emplace leaves the map alone and returns the existing
    // index. Only a new name appends a record.
    auto [it, fresh] = at.emplace(*n, out.size());
    if (fresh) out.push_back({*d, *cr, *n, {}, {}, helpers::FromImap4Utf7(*n)});
    SharedFolderMeta& m = out[it->second];
    // The owner row has both columns empty, so it adds no entry to either list.
    if (!g->empty()) m.Groups.push_back(*g);
    if (!e->empty()) m.Emails.push_back(*e);
  }
  return out;
}

Result<bool> HasSharedFolderAccess(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& email, const std::string& name,
                                   const std::vector<std::string>& groups) {
  ::pgsql::Params args{domain, name, email};
  std::string q =
      "select count(*) from shared_folder_access where domain = $1 and name = $2 and "
      "(creator = $3 or email_access = $3";
  if (!groups.empty()) q += " or group_access in (" + GroupParams(args, groups) + ")";
  q += ")";
  auto r = Run(c, p, domain, q, args);
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(n.error());
  return *n > 0;
}

// --- calendars and address books ----------------------------------------------------------

namespace {

// Neither statement has a domain condition. They count owner access rows joined to the named
// calendar or book, with $1 the name and $2 the access_to value.
constexpr const char* kCalOwned =
    "select count(1) from cals_calendars c join cals_calendars_access a "
    "on c.id = a.cal_id where c.name = $1 and a.access_to = $2 and a.is_owner = true";
constexpr const char* kBookOwned =
    "select count(1) from books_books b join books_books_access a "
    "on b.id = a.book_id where b.name = $1 and a.access_to = $2 and a.is_owner = true";

Result<bool> OwnsNamed(const Context& c, Pool& p, const std::string& domain, const char* q,
                       const std::string& user, const std::string& name) {
  // The arguments are bound as {name, user} to match $1 and $2 of kCalOwned and kBookOwned.
  auto r = Run(c, p, domain, q, {name, user});
  if (!r) return Err(r.error());
  auto n = r->Int(0, 0);
  if (!n) return Err(n.error());
  return *n > 0;
}

}  // namespace

Result<bool> CalsUserCalendarExist(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& user, const std::string& name) {
  return OwnsNamed(c, p, domain, kCalOwned, user, name);
}

Result<bool> BooksUserBookExist(const Context& c, Pool& p, const std::string& domain,
                                const std::string& user, const std::string& name) {
  return OwnsNamed(c, p, domain, kBookOwned, user, name);
}

namespace {

Error insertCalendarTx(const Context& c, ::pgsql::Tx& tx, osteltypes::Calendar& cal,
                       osteltypes::CalendarAccess& access) {
    // An empty color is stored as "#007bff". The id returned by the insert is written to cal.Id
    // and access.CalId before the access row is inserted, so that row references the new calendar.
    auto r = tx.conn().Exec(c,
                            "insert into cals_calendars(name, show_from_n_weeks, show_to_n_weeks, "
                            "allow_freebusy, color) values($1, $2, $3, $4, $5) returning id;",
                            {cal.Name, cal.ShowFromNWeeks, cal.ShowToNWeeks, cal.AllowFreebusy,
                             cal.Color.empty() ? std::string("#007bff") : cal.Color});
    if (!r) return Trace(r.error());
    auto id = r->Int(0, 0);
    if (!id) return Trace(id.error());
    cal.Id = *id;
    access.CalId = *id;
    r = tx.conn().Exec(c,
                       "insert into cals_calendars_access(cal_id, domain, access_to, is_owner, "
                       "permissions) values($1, $2, $3, $4, $5)",
                       {access.CalId, access.Domain, access.AccessTo, access.IsOwner,
                        access.Permissions});
    return r ? Error() : Trace(r.error());
}

Error insertBookTx(const Context& c, ::pgsql::Tx& tx, osteltypes::Book& book,
                   osteltypes::BookAccess& access) {
    // The same two-step pattern as the calendar. The new book's id fills book.Id and
    // access.BookId, and then the owner access row is inserted with it.
    auto r = tx.conn().Exec(c, "insert into books_books(name) values($1) returning id;",
                            {book.Name});
    if (!r) return Trace(r.error());
    auto id = r->Int(0, 0);
    if (!id) return Trace(id.error());
    book.Id = *id;
    access.BookId = *id;
    r = tx.conn().Exec(c,
                       "insert into books_books_access(book_id, domain, access_to, is_owner, "
                       "permissions) values($1, $2, $3, $4, $5)",
                       {access.BookId, access.Domain, access.AccessTo, access.IsOwner,
                        access.Permissions});
    return r ? Error() : Trace(r.error());
}

// insert in a transaction that first locks (kind, owner, name) and finds no owned row.
Error InsertOnce(const Context& c, Pool& p, const std::string& domain, const char* kind,
                 const char* owned, const std::string& owner, const std::string& name,
                 const std::function<Error(::pgsql::Tx&)>& insert) {
  auto l = internal::Lease(c, p, domain);
  if (!l) return Trace(l.error());
  return Begin(c, **l, [&](::pgsql::Tx& tx) -> Error {
    // The transaction-scoped advisory lock is keyed by a hash of, for example,
    // "cals|ann@x|Personal". It is released at the transaction's end, so concurrent callers with
    // the same key take turns.
    auto lk = tx.conn().Exec(c, "select pg_advisory_xact_lock(hashtextextended($1, 0))",
                             {fmt::format("{}|{}|{}", kind, owner, name)});
    if (!lk) return Trace(lk.error());
    // The count runs only after the lock is held. It takes the owned statement's parameters as
    // {name, owner}.
    auto r = tx.conn().Exec(c, owned, {name, owner});
    if (!r) return Trace(r.error());
    auto n = r->Int(0, 0);
    if (!n) return Trace(n.error());
    // The owner already has one, so nothing is inserted, the ids stay untouched and the result is
    // success.
    if (*n > 0) return {};
    return insert(tx);
  });
}

}  // namespace

Error CalsAddCalendar(const Context& c, Pool& p, osteltypes::Calendar& cal,
                      osteltypes::CalendarAccess& access) {
  // Unlike the Once variants, there is no existence check, so calling this twice makes two
  // calendars. The pool is chosen by access.Domain.
  auto l = internal::Lease(c, p, access.Domain);
  if (!l) return Trace(l.error());
  return Begin(c, **l, [&](::pgsql::Tx& tx) { return insertCalendarTx(c, tx, cal, access); });
}

Error BooksAddBook(const Context& c, Pool& p, osteltypes::Book& book,
                   osteltypes::BookAccess& access) {
  auto l = internal::Lease(c, p, access.Domain);
  if (!l) return Trace(l.error());
  return Begin(c, **l, [&](::pgsql::Tx& tx) { return insertBookTx(c, tx, book, access); });
}

Error CalsAddCalendarOnce(const Context& c, Pool& p, osteltypes::Calendar& cal,
                          osteltypes::CalendarAccess& access) {
  // The kinds "cals" and "books" differ, so a calendar and a book with the same owner and name
  // lock different keys.
  return InsertOnce(c, p, access.Domain, "cals", kCalOwned, access.AccessTo, cal.Name,
                    [&](::pgsql::Tx& tx) { return insertCalendarTx(c, tx, cal, access); });
}

Error BooksAddBookOnce(const Context& c, Pool& p, osteltypes::Book& book,
                       osteltypes::BookAccess& access) {
  return InsertOnce(c, p, access.Domain, "books", kBookOwned, access.AccessTo, book.Name,
                    [&](::pgsql::Tx& tx) { return insertBookTx(c, tx, book, access); });
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
