/*
 * Implements the address-book actions that are not instances of the shared Family handlers. Each
 * handler checks its arguments with the collections readers, builds a Book or takes the object
 * from the arguments, and calls the sql::Books functions it needs. Write results go through Done,
 * the object list through ListAnswer, and a single contact is returned as the record itself.
 * DeleteBookObject takes two steps: it finds the contact by UID, then either deletes it by id
 * together with the book's new change time, or only moves that time when no contact matches.
 */
#include "plugins/modules/mailstorage/pgsql2/books/books.h"

#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"

namespace plugins::modules::mailstorage::pgsql2::books {

using namespace collections;  // NOLINT: the argument readers and shared handlers
using osteltypes::Book;
using osteltypes::BookAccess;
using osteltypes::BookObjectWithData;
using osteltypes::Text;

// Texts reads {"name","user"}, so [0] is the book name and [1] the owning user. That user becomes
// an access row with kPermissionAll, written by BooksAddBook together with the book.
Result<std::any> AddBook(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto v = Texts(args, {"name", "user"});
  if (!v) return Err(v.error());
  Book book;
  book.Name = (*v)[0];
  BookAccess owner{0, t->domain, (*v)[1], true, osteltypes::kPermissionAll, false};
  return Done(sql::BooksAddBook(c, *t->pools, book, owner));
}

// Only Id and Name are set on the Book; every other field keeps its default when handed to the SQL
// update.
Result<std::any> UpdateBook(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, "book_id");
  if (!id) return Err(id.error());
  auto name = Arg<Text>(args, "name");
  if (!name) return Err(name.error());
  Book book;
  book.Id = *id;
  book.Name = *name;
  return Done(sql::BooksUpdateBook(c, *t->pools, t->domain, book));
}

// ObjectWriteArgs supplies the target, the writing user and the contact in one step, and any
// argument error is returned unchanged.
Result<std::any> AddBookObjectData(const Context& c, const DoArgs& args) {
  auto w = ObjectWriteArgs<BookObjectWithData>(args);
  if (!w) return Err(w.error());
  return Done(sql::BooksAddBookObjectData(c, *w->t.pools, w->user, w->t.domain, *w->object));
}

// The empty UID is passed where DeleteBookObject passes a contact's UID to the same query.
Result<std::any> GetBookObjects(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto book = RecordArg<Book>(args, "book");
  if (!book) return Err(book.error());
  return ListAnswer(sql::BooksGetBookObjects(c, *t->pools, t->domain, **book, ""));
}

// The contact record found by book id and UID is returned as is, with no copy into another type.
Result<std::any> GetBookObjectData(const Context& c, const DoArgs& args) {
  auto k = ObjectKeyArgs(args, "book_id");
  if (!k) return Err(k.error());
  auto object = sql::BooksGetBookObjectData(c, *k->t.pools, k->t.domain, k->id, k->uid);
  if (!object) return Err(object.error());
  return std::any(std::move(*object));
}

// The visitor and the UIDs are read by ObjectsVisitArgs and handed unchanged to the SQL layer,
// which streams the contacts.
Result<std::any> EachBookObjectData(const Context& c, const DoArgs& args) {
  auto v = ObjectsVisitArgs<BookObjectWithData>(args, "book_id");
  if (!v) return Err(v.error());
  return Done(sql::BooksEachBookObjectData(c, *v->t.pools, v->t.domain, v->id, v->uids, v->each));
}

// A UID that matches nothing is not an error: only the book's change time moves, as the
// delete-by-UID test expects.
Result<std::any> DeleteBookObject(const Context& c, const DoArgs& args) {
  auto k = ObjectKeyArgs(args, "book_id");
  if (!k) return Err(k.error());
  Book book;
  book.Id = k->id;
  auto found = sql::BooksGetBookObjects(c, *k->t.pools, k->t.domain, book, k->uid);
  if (!found) return Err(found.error());
  // Now() is taken once, so both branches write the same change time.
  book.UpdatedAt = Now();
  if (found->empty()) return Done(sql::BooksUpdateBookUpdatedAt(c, *k->t.pools, k->t.domain, book));
  // The first match's id is deleted, and the change time is written alongside it.
  return Done(sql::BooksDeleteBookObject(c, *k->t.pools, k->t.domain, found->front()->Id, book.Id,
                                         book.UpdatedAt));
}

// IfUpdatedAtArg's value is passed on to the SQL update unchanged.
Result<std::any> UpdateBookObjectData(const Context& c, const DoArgs& args) {
  auto w = ObjectWriteArgs<BookObjectWithData>(args);
  if (!w) return Err(w.error());
  auto since = IfUpdatedAtArg(args);
  if (!since) return Err(since.error());
  return Done(
      sql::BooksUpdateBookObjectData(c, *w->t.pools, w->user, w->t.domain, *w->object, *since));
}

}  // namespace plugins::modules::mailstorage::pgsql2::books
