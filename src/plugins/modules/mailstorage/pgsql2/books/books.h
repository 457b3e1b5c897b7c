// The address-book actions of the storage's table: the twins of the calendar actions
// (calendars/calendars.h), over sql/books.h. The argument and answer kinds are the facades'
// contract (plugins/actions/mailstorage/books.h).
#pragma once

#include <any>

#include "libs/osteltypes/plugin.h"
#include "plugins/modules/mailstorage/pgsql2/collections/handlers.h"
#include "plugins/modules/mailstorage/pgsql2/sql/books.h"

namespace plugins::modules::mailstorage::pgsql2::books {

using commerr::Result;
using ctx::Context;
using osteltypes::DoArgs;

// The address-book registry for the handlers that calendars and address books share.
struct Family {
  using Item = osteltypes::Book;
  using Access = osteltypes::BookAccess;
  static constexpr const char* kIdKey = "book_id";
  static constexpr int64_t Access::*kAccessId = &Access::BookId;
  static constexpr auto UserList = sql::BooksGetUserBooks;
  static constexpr auto SharedList = sql::BooksGetSharedBooks;
  static constexpr auto Delete = sql::BooksDeleteBook;
  static constexpr auto SetUpdatedAt = sql::BooksUpdateBookUpdatedAt;
  static constexpr auto AddAccess = sql::BooksAddBookAccess;
  static constexpr auto GetAccess = sql::BooksGetBookAccess;
  static constexpr auto UpdateAccess = sql::BooksUpdateBookAccess;
  static constexpr auto DeleteAccess = sql::BooksDeleteBookAccess;
};

inline constexpr auto GetUserBooks = collections::GetUserCollections<Family>;
inline constexpr auto GetUserBook = collections::GetUserCollection<Family>;
inline constexpr auto UpdateBookUpdatedAt = collections::TouchCollection<Family>;
inline constexpr auto DeleteBook = collections::DeleteCollection<Family>;
inline constexpr auto AddBookAccess = collections::AddGrant<Family>;
inline constexpr auto GetBookAccess = collections::GetGrants<Family>;
inline constexpr auto UpdateBookAccess = collections::UpdateGrant<Family>;
inline constexpr auto DeleteBookAccess = collections::DeleteGrant<Family>;
inline constexpr auto GetSharedBooks = collections::GetSharedCollections<Family>;

Result<std::any> AddBook(const Context& c, const DoArgs& args);
Result<std::any> UpdateBook(const Context& c, const DoArgs& args);
Result<std::any> AddBookObjectData(const Context& c, const DoArgs& args);
Result<std::any> GetBookObjects(const Context& c, const DoArgs& args);
Result<std::any> GetBookObjectData(const Context& c, const DoArgs& args);
// "object_uids" and the visitor "each": the contacts of those UIDs, streamed.
Result<std::any> EachBookObjectData(const Context& c, const DoArgs& args);
// Finds the contact by book and UID and deletes it; the book's change time moves to now, in
// the same transaction (also when there is none).
Result<std::any> DeleteBookObject(const Context& c, const DoArgs& args);
Result<std::any> UpdateBookObjectData(const Context& c, const DoArgs& args);

}  // namespace plugins::modules::mailstorage::pgsql2::books
