/*
 * Defines the address-book family for the shared collection pages and adds the three pages only
 * books have: creation, the properties form and saving it. Each page builds a Console from the
 * session and parameters, turns any failure into an error page through con.Fail, and on success
 * goes on to Pages::MyList with parameters chosen through con.Carry. The properties pages first
 * load the book with col::OwnRecord from the posted "book_id", and the form posts it back in a
 * hidden field.
 */
#include "ctl_ng/actions/books/books.h"

#include <fmt/format.h>

#include "ctl_ng/actions/collections/family.h"
#include "ctl_ng/actions/collections/list_tools.h"
#include "ctl_ng/tools/settings_form.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/plaztk/tk/widgets.h"
#include "plugins/actions/mailstorage/books.h"

namespace ctl_ng::actions::books {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace col = collections;
namespace storage = plugins::actions::mailstorage;
using col::Console;
using col::Value;

// Unlike calendars, settings is empty, createCarriesList is false and create names the saving
// action "books_add_book" directly instead of an intermediate page; storage binds the generic
// list, read, delete and shared-list functions and the grant set.
const col::Family kBooks{
    .prefix = "books_",
    .menu = "books",
    .menuTitle = "Адресные книги",
    .idKey = "book_id",
    .nameKey = "book_name",
    .updatePage = "books_update_book_page",
    .remove = "books_delete_book",
    .settings = "",
    .adminTitle = "Общие адресные книги",
    .userTitle = "Мои адресные книги",
    .domainsTitle = "Общие адресные книги для домена",
    .askOne = "Удалить адресную книгу \"{}\"?",
    .askPage = "Удалить все адресные книги на странице?",
    .askAll = "Удалить все адресные книги?",
    .countFound = "Найдено адресных книг: {}",
    .countAll = "Адресных книг в списке: {}",
    .create = "books_add_book",
    .createPlaceholder = "название книги",
    .createCarriesList = false,
    .accessMenuTitle = "Редактирование доступа к адресной книге \"{}\"",
    .emailListTitle = "Список доступа для адресов email к адресной книге \"{}\"",
    .groupListTitle = "Список доступа для групп к адресной книге \"{}\"",
    .storage = &col::StorageOf<storage::GetUserBooks, storage::GetUserBook, storage::DeleteUserBook,
                               storage::GetSharedBooks, storage::kBookGrants>::kStorage,
};

Result AddBook(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  if (auto err = storage::AddUserBook(c, s.Domain, s.User, Value(p, "book_name")))
    return con.Fail(c, err);
  // After creation only the carried parameters reach the list, without "mail_domain", unlike
  // UpdateBook.
  Params next = con.Carry({});
  return Pages::MyList(c, s, next);
}

Result UpdateBookPage(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto book = col::OwnRecord(storage::GetUserBook, c, s, p, "book_id");
  if (!book) return con.Fail(c, book.error());
  e::Els rows;
  const osteltypes::SettingsDescriptor descriptor{
      {osteltypes::kSettingText, "name", "Название", (*book)->Name}};
  // A panic while building the form rows is turned into an error and shown as an error page
  // instead of ending the request.
  if (auto err = noerrors::PanicToError([&] { rows = tools::ConstructParams(descriptor); }))
    return con.Fail(c, err);
  Result r;
  r.Title = fmt::format("Настройки адресной книги \"{}\"", (*book)->Name);
  // The back button carries the whole incoming parameter set, so the list reopens as it was left.
  r.BackAction = tk::BackAction{"books_my_list", p};
  return con.Framed(
      std::move(r),
      col::PropertyForm(con, "books_update_book", {{"mail_domain", Value(p, "mail_domain")}},
                        "margin-left: auto; margin-right: auto; min-width: 400px;", std::move(rows),
                        "Сохранить", tk::Hidden("book_id", std::to_string((*book)->Id))));
}

Result UpdateBook(const ctx::Context& c, structs::Session& s, Params& p) {
  const Console con(s, p);
  auto book = col::OwnRecord(storage::GetUserBook, c, s, p, "book_id");
  if (!book) return con.Fail(c, book.error());
  // Works on a copy of the stored record, so only Name changes and every other field is written
  // back as it was.
  osteltypes::Book b = **book;
  b.Name = Value(p, "name");
  if (auto err = storage::UpdateUserBook(c, s.Domain, s.User, b)) return con.Fail(c, err);
  Params next = con.Carry({{"mail_domain", Value(p, "mail_domain")}});
  return Pages::MyList(c, s, next);
}

}  // namespace ctl_ng::actions::books
