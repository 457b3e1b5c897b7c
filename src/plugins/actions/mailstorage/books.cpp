/*
 * Gives address books, their contacts and their change time as thin wrappers over the mail-storage
 * actions of a domain. Each wrapper packs its arguments into osteltypes values under fixed names
 * ("domain", "user", "book_id", "object_uid" and so on) and hands them, with the action name, to
 * the Run helpers of domain_actions.h. Run is used where only an error comes back, and RunPage,
 * RunRecord or RunAs where a page, a single record or a list of a given type is expected. Only
 * DeleteUserBook and GetSharedBooks add logic of their own: a delete over a whole page, and a
 * reordering of the shared page.
 */
#include "plugins/actions/mailstorage/books.h"

#include "plugins/actions/mailstorage/domain_actions.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using osteltypes::Book;
using osteltypes::BookObject;
using osteltypes::BookObjectWithData;
using osteltypes::Id;
using osteltypes::Page;
using osteltypes::Pagination;
using osteltypes::Record;
using osteltypes::RecordList;
using osteltypes::SharedBook;
using osteltypes::Text;
using osteltypes::TextList;

Error AddUserBook(const Context& c, const std::string& domain, const std::string& user,
                  const std::string& name) {
  return Run(c, domain, "books_add_book",
             {{"domain", Text(domain)}, {"name", Text(name)}, {"user", Text(user)}});
}

Result<Page<Book>> GetUserBooks(const Context& c, const std::string& domain,
                                const std::string& user, const std::string& search,
                                int64_t page_num, int64_t page_size) {
  // Search text, page number and page size travel together as one Pagination value under
  // "pagination".
  return RunPage<Book>(c, domain, "books_get_user_books",
                       {{"domain", Text(domain)},
                        {"user", Text(user)},
                        {"pagination", Pagination{search, page_num, page_size}}});
}

Result<Record<Book>> GetUserBook(const Context& c, const std::string& domain,
                                 const std::string& user, int64_t book_id) {
  // The book id goes as an Id, not as Text. A book the user does not own comes back as an empty
  // record, not as an error.
  return RunRecord<Book>(
      c, domain, "books_get_user_book",
      {{"domain", Text(domain)}, {"user", Text(user)}, {"book_id", Id{book_id}}});
}

Error UpdateUserBook(const Context& c, const std::string& domain, const std::string& user,
                     const Book& book) {
  // Only the id and name of the book are sent. Any other fields of Book are not passed to the
  // storage.
  return Run(c, domain, "books_update_book",
             {{"domain", Text(domain)},
              {"user", Text(user)},
              {"book_id", Id{book.Id}},
              {"name", Text(book.Name)}});
}

Error DeleteUserBook(const Context& c, const std::string& domain, const std::string& user,
                     int64_t book_id, const std::string& search, int64_t page_num,
                     int64_t page_size) {
  // One delete per id. Both branches below share it, so a single delete and a page-wide delete
  // send the same arguments.
  auto del = [&](int64_t id) {
    return Run(c, domain, "books_delete_book",
               {{"domain", Text(domain)}, {"user", Text(user)}, {"book_id", Id{id}}});
  };
  // A non-zero id deletes just that book; search and paging are then ignored.
  if (book_id != 0) return del(book_id);
  // With id 0, the page is fetched with the same search and paging, and each book on it is
  // deleted. For example, with books 1 and 2 where deleting 2 fails, that failure is returned
  // after two delete calls.
  return DeleteEach(GetUserBooks(c, domain, user, search, page_num, page_size),
                    [&](const Book& book) { return del(book.Id); });
}

Result<Page<SharedBook>> GetSharedBooks(const Context& c, const std::string& domain,
                                        const std::string& user,
                                        const std::vector<std::string>& groups, int64_t book_id,
                                        const std::string& search, int64_t page_num,
                                        int64_t page_size) {
  // book_id is passed to the storage as it is, so any narrowing by id happens there.
  auto page = RunPage<SharedBook>(c, domain, "books_get_shared_books",
                                  {{"domain", Text(domain)},
                                   {"user", Text(user)},
                                   {"groups", TextList(groups)},
                                   {"book_id", Id{book_id}},
                                   {"pagination", Pagination{search, page_num, page_size}}});
  // A failed read is passed on before any reordering.
  if (!page) return Err(page.error());
  // The page is reordered in place and its Total is untouched. For example, ids 2 (own), 4
  // (other's) and 7 (own) come back as 7, 2, 4.
  OwnFirst(page->Rows, user);
  return page;
}

Error UpdateBookCtag(const Context& c, const std::string& domain, int64_t book_id) {
  return Run(c, domain, "books_update_book_updated_at",
             {{"domain", Text(domain)}, {"book_id", Id{book_id}}});
}

Error AddBookObjectData(const Context& c, const std::string& user, const std::string& domain,
                        const BookObjectWithData& object) {
  return Run(c, domain, "books_add_book_object_data",
             {{"domain", Text(domain)},
              {"object", std::make_shared<BookObjectWithData>(object)},
              {"user", Text(user)}});
}

Error UpdateBookObjectData(const Context& c, const std::string& user, const std::string& domain,
                           const BookObjectWithData& object,
                           const std::optional<osteltypes::Time>& ifUpdatedAt) {
  osteltypes::DoArgs args{{"domain", Text(domain)},
                          {"object", std::make_shared<BookObjectWithData>(object)},
                          {"user", Text(user)}};
  // "if_updated_at" is added only when a time is given, so its absence asks for a write with no
  // condition.
  if (ifUpdatedAt) args["if_updated_at"] = osteltypes::TimePointValue(*ifUpdatedAt);
  return Run(c, domain, "books_update_book_object_data", std::move(args));
}

Result<RecordList<BookObject>> GetBookObjects(const Context& c, const std::string& domain,
                                              const Book& book) {
  return RunAs<RecordList<BookObject>>(
      c, domain, "books_get_book_objects",
      {{"domain", Text(domain)}, {"book", std::make_shared<Book>(book)}});
}

Result<Record<BookObjectWithData>> GetBookObjectData(const Context& c, const std::string& domain,
                                                     int64_t book_id, const std::string& uid) {
  return RunRecord<BookObjectWithData>(
      c, domain, "books_get_book_object_data",
      {{"domain", Text(domain)}, {"book_id", Id{book_id}}, {"object_uid", Text(uid)}});
}

Error EachBookObjectData(const Context& c, const std::string& domain, int64_t book_id,
                         const std::vector<std::string>& uids,
                         const std::function<Error(Record<BookObjectWithData>)>& each) {
  // The callback itself travels as an argument under "each", and the storage action calls it for
  // every contact it reads.
  return Run(c, domain, "books_each_book_object_data",
             {{"domain", Text(domain)},
              {"book_id", Id{book_id}},
              {"object_uids", TextList(uids)},
              {"each", each}});
}

Error DeleteBookObject(const Context& c, const std::string& domain, int64_t book_id,
                       const std::string& uid) {
  return Run(c, domain, "books_delete_book_object",
             {{"domain", Text(domain)}, {"book_id", Id{book_id}}, {"object_uid", Text(uid)}});
}

}  // namespace plugins::actions::mailstorage
