// Address books of a domain database: the twin of the calendar registry (calendars.h) with
// the contacts of each book. The book itself is made by BooksAddBook (shared_folders.h).
// Deleting a book leaves its contacts. Lists are unordered; paged lists are one statement.
// The operations check no ownership and no permission: callers do.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using osteltypes::Page;
using osteltypes::Record;
using osteltypes::RecordList;

// The books user owns in domain (id 0: all of them); the search matches the name. UpdatedAt
// is not read: the zero time.
Result<Page<osteltypes::Book>> BooksGetUserBooks(const Context& c, Pool& p,
                                                 const std::string& domain, const std::string& user,
                                                 int64_t id, const osteltypes::Pagination& pagi);
// The name; the change time stays.
Error BooksUpdateBook(const Context& c, Pool& p, const std::string& domain,
                      const osteltypes::Book& book);
// The only write of a book's change time.
Error BooksUpdateBookUpdatedAt(const Context& c, Pool& p, const std::string& domain,
                               const osteltypes::Book& book);
// The book and all its access rows, in one transaction; its contacts stay.
Error BooksDeleteBook(const Context& c, Pool& p, const std::string& domain, int64_t bookId);
// As the calendar grants (calendars.h).
Error BooksAddBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access);
Result<Page<osteltypes::BookAccess>> BooksGetBookAccess(const Context& c, Pool& p,
                                                        const std::string& domain, int64_t bookId,
                                                        bool isGroup,
                                                        const osteltypes::Pagination& pagi);
Error BooksUpdateBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access);
Error BooksDeleteBookAccess(const Context& c, Pool& p, const osteltypes::BookAccess& access);
Result<Page<osteltypes::SharedBook>> BooksGetSharedBooks(
    const Context& c, Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, int64_t bookId, const osteltypes::Pagination& pagi);

// The contact row, its data and the book's change time (object.UpdatedAt) in one
// transaction; a UID the book holds already fails with osteltypes::EtagError and nothing
// stored. On success the caller's record gets the new Id. user changes nothing.
Error BooksAddBookObjectData(const Context& c, Pool& p, const std::string& user,
                             const std::string& domain, osteltypes::BookObjectWithData& object);
// The data and the change time of object.Id and the book's change time, in one
// transaction; ifUpdatedAt as for CalsUpdateCalendarObjectData.
Error BooksUpdateBookObjectData(const Context& c, Pool& p, const std::string& user,
                                const std::string& domain,
                                const osteltypes::BookObjectWithData& object,
                                const std::optional<osteltypes::Time>& ifUpdatedAt = std::nullopt);
// The contacts of book.Id (objectUid not empty: only that UID).
Result<RecordList<osteltypes::BookObject>> BooksGetBookObjects(const Context& c, Pool& p,
                                                               const std::string& domain,
                                                               const osteltypes::Book& book,
                                                               const std::string& objectUid);
// The contact of that UID with its data (as the server normalises jsonb); none when absent.
Result<Record<osteltypes::BookObjectWithData>> BooksGetBookObjectData(const Context& c, Pool& p,
                                                                      const std::string& domain,
                                                                      int64_t bookId,
                                                                      const std::string& objectUid);
// The contacts of uids in the book with their data, read in one statement row by row and
// handed to each as they come (in no order; a UID without a contact is left out). The first
// error of each cancels the statement and is the answer.
Error BooksEachBookObjectData(
    const Context& c, Pool& p, const std::string& domain, int64_t bookId,
    const std::vector<std::string>& uids,
    const std::function<Error(Record<osteltypes::BookObjectWithData>)>& each);
// The contact row and its data, and the change time of book bookId set to at, in one
// transaction.
Error BooksDeleteBookObject(const Context& c, Pool& p, const std::string& domain, int64_t objectId,
                            int64_t bookId, const osteltypes::Time& at);

}  // namespace plugins::modules::mailstorage::pgsql2::sql
