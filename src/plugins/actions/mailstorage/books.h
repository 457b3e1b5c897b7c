// Address books, their contacts and access grants (grants.h), kept by the mail-storage plugin of
// each domain: the twins of the calendar facades. Whether a domain keeps address books at all is
// GetDomainsSupportsCalendarsAndBooks. The mail domain travels under "domain".
//
// These facades take no acting user for access decisions: callers check ownership or
// permission first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/grants.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

Error AddUserBook(const Context& c, const std::string& domain, const std::string& user,
                  const std::string& name);
// The books the user owns.
Result<osteltypes::Page<osteltypes::Book>> GetUserBooks(const Context& c, const std::string& domain,
                                                        const std::string& user,
                                                        const std::string& search, int64_t page_num,
                                                        int64_t page_size);
// The user's book of that id, or null when the user owns no such book.
Result<osteltypes::Record<osteltypes::Book>> GetUserBook(const Context& c,
                                                         const std::string& domain,
                                                         const std::string& user, int64_t book_id);
Error UpdateUserBook(const Context& c, const std::string& domain, const std::string& user,
                     const osteltypes::Book& book);
// Id 0 deletes the books of the given page; the first failure stops the walk.
Error DeleteUserBook(const Context& c, const std::string& domain, const std::string& user,
                     int64_t book_id, const std::string& search, int64_t page_num,
                     int64_t page_size);

// The access grants of address books, by book id ("book_id").
inline constexpr Grants<osteltypes::BookAccess> kBookGrants{
    {"books_add_book_access", "books_get_book_access", "books_update_book_access",
     "books_delete_book_access", "book_id"}};
// The books the user may see (own ones first, each group by id, highest first).
Result<osteltypes::Page<osteltypes::SharedBook>> GetSharedBooks(
    const Context& c, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, int64_t book_id, const std::string& search,
    int64_t page_num, int64_t page_size);
// Moves the book's change time to now.
Error UpdateBookCtag(const Context& c, const std::string& domain, int64_t book_id);

// The contact and the book's change time, written together. A UID the book holds already
// fails with osteltypes::EtagError.
Error AddBookObjectData(const Context& c, const std::string& user, const std::string& domain,
                        const osteltypes::BookObjectWithData& object);
// The same for a stored contact; given ifUpdatedAt, only while its change time is still that
// one (else osteltypes::EtagError, nothing written).
Error UpdateBookObjectData(const Context& c, const std::string& user, const std::string& domain,
                           const osteltypes::BookObjectWithData& object,
                           const std::optional<osteltypes::Time>& ifUpdatedAt = std::nullopt);
// Every contact of the book.
Result<osteltypes::RecordList<osteltypes::BookObject>> GetBookObjects(const Context& c,
                                                                      const std::string& domain,
                                                                      const osteltypes::Book& book);
// The contact with that UID, or null.
Result<osteltypes::Record<osteltypes::BookObjectWithData>> GetBookObjectData(
    const Context& c, const std::string& domain, int64_t book_id, const std::string& uid);
// The contacts of those UIDs in the book with their data, read in one statement and handed
// to each as they come (in no particular order; a UID without a contact is left out); the
// first error of each stops the reading and is the answer.
Error EachBookObjectData(
    const Context& c, const std::string& domain, int64_t book_id,
    const std::vector<std::string>& uids,
    const std::function<Error(osteltypes::Record<osteltypes::BookObjectWithData>)>& each);
// The contact, and the book's change time moved in the same write.
Error DeleteBookObject(const Context& c, const std::string& domain, int64_t book_id,
                       const std::string& uid);

}  // namespace plugins::actions::mailstorage
