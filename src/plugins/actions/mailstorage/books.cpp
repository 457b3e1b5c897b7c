#include "plugins/actions/mailstorage/books.h"

#include <algorithm>

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::Book;
using osteltypes::BookAccess;
using osteltypes::BookObject;
using osteltypes::BookObjectWithData;
using osteltypes::DoArgs;
using osteltypes::Flag;
using osteltypes::Id;
using osteltypes::Page;
using osteltypes::Pagination;
using osteltypes::Record;
using osteltypes::RecordList;
using osteltypes::SharedBook;
using osteltypes::Text;
using osteltypes::TextList;

namespace {

Error Run(const Context& c, const std::string& domain, std::string_view action, DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Trace(p.error());
  if (Error err = osteltypes::DoNoResult(**p, c, action, std::move(args))) return Trace(err);
  return {};
}

template <class R>
Result<Page<R>> RunPage(const Context& c, const std::string& domain, std::string_view action,
                        DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoPage<R>(**p, c, action, std::move(args));
  if (!r) return Err(r.error());
  return r;
}

template <class R>
Result<Record<R>> RunRecord(const Context& c, const std::string& domain, std::string_view action,
                            DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoRecord<R>(**p, c, action, std::move(args));
  if (!r) return Err(r.error());
  return r;
}

}  // namespace

Error AddUserBook(const Context& c, const std::string& domain, const std::string& user,
                  const std::string& name) {
  return Run(c, domain, "books_add_book",
             {{"domain", Text(domain)}, {"name", Text(name)}, {"user", Text(user)}});
}

Result<Page<Book>> GetUserBooks(const Context& c, const std::string& domain,
                                const std::string& user, const std::string& search,
                                int64_t page_num, int64_t page_size) {
  return RunPage<Book>(c, domain, "books_get_user_books",
                       {{"domain", Text(domain)},
                        {"user", Text(user)},
                        {"pagination", Pagination{search, page_num, page_size}}});
}

Result<Record<Book>> GetUserBook(const Context& c, const std::string& domain,
                                 const std::string& user, int64_t book_id) {
  return RunRecord<Book>(
      c, domain, "books_get_user_book",
      {{"domain", Text(domain)}, {"user", Text(user)}, {"book_id", Id{book_id}}});
}

Error UpdateUserBook(const Context& c, const std::string& domain, const std::string& user,
                     const Book& book) {
  return Run(c, domain, "books_update_book",
             {{"domain", Text(domain)},
              {"user", Text(user)},
              {"book_id", Id{book.Id}},
              {"name", Text(book.Name)}});
}

Error DeleteUserBook(const Context& c, const std::string& domain, const std::string& user,
                     int64_t book_id, const std::string& search, int64_t page_num,
                     int64_t page_size) {
  auto del = [&](int64_t id) {
    return Run(c, domain, "books_delete_book",
               {{"domain", Text(domain)}, {"user", Text(user)}, {"book_id", Id{id}}});
  };
  if (book_id != 0) return del(book_id);
  auto page = GetUserBooks(c, domain, user, search, page_num, page_size);
  if (!page) return Trace(page.error());
  for (const auto& book : page->Rows) {
    if (!book) continue;
    if (Error err = del(book->Id)) return Trace(err);
  }
  return {};
}

Error AddBookAccess(const Context& c, const std::string& domain, int64_t book_id,
                    const std::string& access_to, const std::string& permissions, bool is_group) {
  return Run(c, domain, "books_add_book_access",
             {{"domain", Text(domain)},
              {"access_to", Text(access_to)},
              {"book_id", Id{book_id}},
              {"permissions", Text(permissions)},
              {"is_group", Flag{is_group}}});
}

Result<Page<BookAccess>> GetBookAccess(const Context& c, const std::string& domain, int64_t book_id,
                                       bool is_group, const std::string& search, int64_t page_num,
                                       int64_t page_size) {
  return RunPage<BookAccess>(c, domain, "books_get_book_access",
                             {{"domain", Text(domain)},
                              {"book_id", Id{book_id}},
                              {"is_group", Flag{is_group}},
                              {"pagination", Pagination{search, page_num, page_size}}});
}

Error UpdateBookAccess(const Context& c, const std::string& domain, int64_t book_id,
                       const std::string& access_to, bool is_group,
                       const std::string& permissions) {
  return Run(c, domain, "books_update_book_access",
             {{"domain", Text(domain)},
              {"book_id", Id{book_id}},
              {"access_to", Text(access_to)},
              {"permissions", Text(permissions)},
              {"is_group", Flag{is_group}}});
}

Error DeleteBookAccess(const Context& c, const std::string& domain, int64_t book_id,
                       const std::string& access_to, bool is_group, const std::string& search,
                       int64_t page_num, int64_t page_size) {
  auto del = [&](const std::string& who) {
    return Run(c, domain, "books_delete_book_access",
               {{"domain", Text(domain)},
                {"book_id", Id{book_id}},
                {"access_to", Text(who)},
                {"is_group", Flag{is_group}}});
  };
  if (!access_to.empty()) return del(access_to);
  auto page = GetBookAccess(c, domain, book_id, is_group, search, page_num, page_size);
  if (!page) return Trace(page.error());
  for (const auto& grant : page->Rows) {
    if (!grant) continue;
    if (Error err = del(grant->AccessTo)) return Trace(err);
  }
  return {};
}

Result<Page<SharedBook>> GetSharedBooks(const Context& c, const std::string& domain,
                                        const std::string& user,
                                        const std::vector<std::string>& groups, int64_t book_id,
                                        const std::string& search, int64_t page_num,
                                        int64_t page_size) {
  auto page = RunPage<SharedBook>(c, domain, "books_get_shared_books",
                                  {{"domain", Text(domain)},
                                   {"user", Text(user)},
                                   {"groups", TextList(groups)},
                                   {"book_id", Id{book_id}},
                                   {"pagination", Pagination{search, page_num, page_size}}});
  if (!page) return Err(page.error());
  auto& rows = page->Rows;
  // Null rows (which a plugin should never send) sort last and count as not owned.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a && !b;
    return a->Id > b->Id;
  });
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const auto& book) { return book && book->Owner == user; });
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
                           const BookObjectWithData& object) {
  return Run(c, domain, "books_update_book_object_data",
             {{"domain", Text(domain)},
              {"object", std::make_shared<BookObjectWithData>(object)},
              {"user", Text(user)}});
}

Result<RecordList<BookObject>> GetBookObjects(const Context& c, const std::string& domain,
                                              const Book& book) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<RecordList<BookObject>>(
      **p, c, "books_get_book_objects",
      {{"domain", Text(domain)}, {"book", std::make_shared<Book>(book)}});
  if (!r) return Err(r.error());
  return r;
}

Result<Record<BookObjectWithData>> GetBookObjectData(const Context& c, const std::string& domain,
                                                     int64_t book_id, const std::string& uid) {
  return RunRecord<BookObjectWithData>(
      c, domain, "books_get_book_object_data",
      {{"domain", Text(domain)}, {"book_id", Id{book_id}}, {"object_uid", Text(uid)}});
}

Error DeleteBookObject(const Context& c, const std::string& domain, int64_t book_id,
                       const std::string& uid) {
  return Run(c, domain, "books_delete_book_object",
             {{"domain", Text(domain)}, {"book_id", Id{book_id}}, {"object_uid", Text(uid)}});
}

}  // namespace plugins::actions::mailstorage
