/*
 * Serves the CardDAV backend: the books shared with the user in mail storage, plus a read-only
 * global book whose entries come from the user database. Each operation turns its path into a
 * BookIdObjectUid, learns the user's permission on the book through getBookPerm (the user's shared
 * books, looked up with the user's groups), and only then reads or writes storage; "read" or "all"
 * allows reading and only "all" allows writing. Contact tags come from the stored UpdatedAt
 * through etags::ETagOf, while global entries are tagged with the time of the answer. NewHandler
 * puts one Backend behind the webdav handler under kPrefix.
 */
#include "dav/carddav/carddav.h"

#include <fmt/format.h>

#include <memory>

#include "dav/etags/by_collection.h"
#include "dav/etags/etags.h"
#include "dav/middlewares/middlewares.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/strconv.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "libs/vcard/vcard.h"
#include "plugins/actions/mailstorage/books.h"
#include "plugins/actions/userdb/groups.h"

namespace dav::carddav {

namespace wc = webdav::carddav;
namespace ms = plugins::actions::mailstorage;
using middlewares::GetDomain;
using middlewares::GetUser;

namespace {

// Every failing operation but the query leaves its traced error in the debug log.
template <class T>
commerr::Result<T> Logged(const ctx::Context& c, commerr::Error err) {
  journal::Debug(c, err);
  return commerr::Unexpected(std::move(err));
}
commerr::Error LoggedErr(const ctx::Context& c, commerr::Error err) {
  journal::Debug(c, err);
  return err;
}

// Both errors carry an HTTP status, which the webdav handler answers with.
commerr::Error Forbidden() { return webdav::NewHTTPError(403, commerr::New("Forbidden")); }
commerr::Error NotFound() { return webdav::NewHTTPError(404, commerr::New("Not found")); }

// The global book is named by the literal piece "global" where a numbered book has its id, which
// getBookIdObjectUid reads back.
std::string BookPath(const ctx::Context& c, const BookIdObjectUid& ids) {
  if (ids.global) return fmt::format("{}/{}/contacts/global/", kPrefix, GetUser(c));
  return fmt::format("{}/{}/contacts/{}/", kPrefix, GetUser(c), ids.bookId);
}
// Every href written for a contact is its absolute path with ".vcf", whatever the client
// sent, so that a client meets each contact under one name.
std::string ContactPath(const ctx::Context& c, const BookIdObjectUid& ids, const std::string& uid) {
  return BookPath(c, ids) + uid + ".vcf";
}

// A path that names no book (the home set, the principal, a book that is not a number) is
// answered as a book the user has no rights to; the parser's text stays in the debug log.
commerr::Result<BookIdObjectUid> BookIds(const ctx::Context& c, std::string_view path) {
  auto ids = getBookIdObjectUid(path);
  if (!ids) {
    journal::Debug(c, commerr::Trace(ids.error()));
    return commerr::Unexpected(Forbidden());
  }
  return ids;
}

// The record AddressBooks makes for the global book has no Owner and kGlobalBookName as its Name,
// so this test matches it.
bool IsGlobalBook(const osteltypes::SharedBook& b) {
  return b.Owner.empty() && b.Name == kGlobalBookName;
}

commerr::Result<std::vector<osteltypes::Record<osteltypes::SharedBook>>> SharedBooks(
    const ctx::Context& c, int64_t bookId) {
  // The user's groups are needed because books may be shared with a group rather than with the
  // user alone.
  auto groups = plugins::actions::userdb::GetUserGroups(c, GetUser(c));
  if (!groups) return commerr::Err(groups.error());
  // bookId narrows the list: AddressBooks passes 0, and getBookPerm passes the book it is asked
  // about.
  auto page = ms::GetSharedBooks(c, GetDomain(c), GetUser(c), *groups, bookId, "", 0, 0);
  // A domain whose storage keeps no books has none to find, as it has no calendars.
  if (!page && commerr::Is(page.error(), osteltypes::ErrDoActionNotFound))
    return commerr::Unexpected(NotFound());
  if (!page) return commerr::Err(page.error());
  return std::move(page->Rows);
}

// The answer for a stored contact of a book the user may read.
commerr::Result<wc::AddressObject> ContactOf(const ctx::Context& c,
                                             const osteltypes::BookObjectWithData& stored) {
  // Stored contacts are kept as jCard; a card that does not convert fails this contact alone.
  auto card = vcard::FromJCard(stored.Data);
  if (!card) return commerr::Err(card.error());
  wc::AddressObject out;
  // The href is rebuilt from the stored book id and uid, not taken from the request path.
  out.Path = ContactPath(c, {stored.BookId, false, ""}, stored.Uid);
  out.ModTime = stored.UpdatedAt.At;
  out.ETag = etags::ETagOf(stored.UpdatedAt);
  out.Card = std::move(*card);
  return out;
}

}  // namespace

commerr::Result<std::string> Backend::CurrentUserPrincipal(const ctx::Context& c) const {
  return fmt::format("{}/{}/", kPrefix, GetUser(c));
}

commerr::Result<std::string> Backend::AddressbookHomeSetPath(const ctx::Context& c) const {
  return fmt::format("{}/{}/contacts/", kPrefix, GetUser(c));
}

commerr::Result<std::vector<wc::AddressBook>> Backend::AddressBooks(const ctx::Context& c) const {
  using R = std::vector<wc::AddressBook>;
  auto shared = SharedBooks(c, 0);
  if (!shared) return Logged<R>(c, commerr::Trace(shared.error()));
  // The global book is listed first and is always offered as read-only; its Id is left at its
  // default.
  auto global = std::make_shared<osteltypes::SharedBook>();
  global->Name = kGlobalBookName;
  global->Permissions = "read";
  std::vector<osteltypes::Record<osteltypes::SharedBook>> books{global};
  books.insert(books.end(), shared->begin(), shared->end());
  // The largest card a book takes is the largest body the service reads.
  int64_t maxSize = 0;
  // When the size limit cannot be read, maxSize stays 0 and the failure is only logged, so the
  // listing still succeeds.
  if (auto limit = ctx_funcs::GetCtxParams(c)->Srv->MsgSizeLimitBytes(c))
    maxSize = *limit;
  else
    journal::Debug(c, commerr::Trace(limit.error()));
  R out;
  for (const auto& b : books) {
    if (!b) continue;
    wc::AddressBook dav;
    dav.Path = IsGlobalBook(*b) ? BookPath(c, {0, true, ""}) : BookPath(c, {b->Id, false, ""});
    dav.Name = b->Name;
    // Internal keeps the listed record so that ListAddressObjects can hand it to storage without
    // looking it up again.
    dav.Internal = b;
    dav.MaxResourceSize = maxSize;
    dav.SupportedAddressData = {{"text/vcard", "4.0"}};
    out.push_back(std::move(dav));
  }
  return out;
}

commerr::Result<wc::AddressObject> Backend::GetAddressObject(const ctx::Context& c,
                                                             const std::string& path,
                                                             const wc::AddressDataRequest&) const {
  using R = wc::AddressObject;
  auto ids = BookIds(c, path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  // In the global book the uid is the user's address, which is looked up in the user database.
  if (ids->global) return GetGALAddressObject(c, ids->uid);
  auto perm = getBookPerm(c, ids->bookId);
  if (!perm) return Logged<R>(c, commerr::Trace(perm.error()));
  // Any permission other than "all" or "read" is refused, including the empty string getBookPerm
  // returns for a book not shared with the user.
  if (*perm != "all" && *perm != "read") return Logged<R>(c, Forbidden());
  auto stored = ms::GetBookObjectData(c, GetDomain(c), ids->bookId, ids->uid);
  if (!stored) return Logged<R>(c, commerr::Trace(stored.error()));
  // An empty record from storage means there is no such contact in the book.
  if (!*stored) return Logged<R>(c, NotFound());
  auto out = ContactOf(c, **stored);
  if (!out) return Logged<R>(c, commerr::Trace(out.error()));
  return out;
}

commerr::Error Backend::GetAddressObjects(const ctx::Context& c,
                                          const std::vector<std::string>& paths,
                                          const wc::AddressDataRequest& req,
                                          const wc::Backend::EachAddressObject& each) const {
  // The global book's entries are made one by one, as they always are.
  etags::PathsByCollection byBook;
  // Contacts of numbered books are grouped by book so that each book's permission is checked once
  // and its contacts read in one pass; global entries, book paths and paths that do not parse go
  // through GetAddressObject one at a time.
  for (const std::string& path : paths) {
    auto ids = getBookIdObjectUid(path);
    if (ids && !ids->global && !ids->uid.empty()) {
      // try_emplace keeps the first path sent for a uid, so a second path naming the same contact
      // in the same book is not added.
      byBook[ids->bookId].try_emplace(ids->uid, path);
    } else if (commerr::Error err = each(path, GetAddressObject(c, path, req))) {
      return err;
    }
  }
  using Stored = osteltypes::BookObjectWithData;
  commerr::Error err = etags::EachByCollection<wc::AddressObject, Stored>(
      std::move(byBook),
      [&](int64_t bookId) -> commerr::Result<bool> {
        auto perm = getBookPerm(c, bookId);
        if (!perm) return commerr::Err(perm.error());
        // The same rule as GetAddressObject: a book is read only with "all" or "read".
        return *perm == "all" || *perm == "read";
      },
      [&](int64_t bookId, const std::vector<std::string>& uids, const auto& visit) {
        return ms::EachBookObjectData(c, GetDomain(c), bookId, uids, visit);
      },
      [&](const Stored& stored) { return ContactOf(c, stored); }, each);
  return err ? LoggedErr(c, commerr::Trace(err)) : commerr::Error();
}

commerr::Result<wc::AddressObject> Backend::GetGALAddressObject(const ctx::Context& c,
                                                                const std::string& address) const {
  using R = wc::AddressObject;
  auto info = plugins::actions::userdb::GetObjectInfo(c, GetDomain(c), address);
  if (!info) return Logged<R>(c, commerr::Trace(info.error()));
  // An address the user database does not know is answered 404.
  if (!*info) return Logged<R>(c, NotFound());
  R out;
  out.Path = ContactPath(c, {0, true, ""}, address);
  // Entries keep no time of their own: the tag is the time of the answer.
  out.ETag = etags::ETagOf({std::chrono::system_clock::now(), 0});
  out.Card = GALCard(**info);
  return out;
}

commerr::Result<std::vector<wc::AddressObject>> Backend::ListAddressObjects(
    const ctx::Context& c, const wc::AddressDataRequest&, const wc::AddressBook& book) const {
  using R = std::vector<wc::AddressObject>;
  auto ids = getBookIdObjectUid(book.Path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  R out;
  if (ids->global) {
    auto addresses = plugins::actions::userdb::GetGALObjects(c, GetDomain(c));
    if (!addresses) return Logged<R>(c, commerr::Trace(addresses.error()));
    // One tag is shared by every entry of a listing.
    const std::string tag = etags::ETagOf({std::chrono::system_clock::now(), 0});
    for (const std::string& a : *addresses) {
      wc::AddressObject obj;
      obj.Path = ContactPath(c, *ids, a);
      obj.ETag = tag;
      out.push_back(std::move(obj));
    }
    return out;
  }
  osteltypes::Book stored;
  // Without Internal, stored stays a default Book and storage is asked about that.
  if (book.Internal) stored = *book.Internal;
  auto contacts = ms::GetBookObjects(c, GetDomain(c), stored);
  if (!contacts) return Logged<R>(c, commerr::Trace(contacts.error()));
  for (const auto& contact : *contacts) {
    if (!contact) continue;
    wc::AddressObject obj;
    obj.Path = ContactPath(c, {stored.Id, false, ""}, contact->Uid);
    obj.ModTime = contact->UpdatedAt.At;
    obj.ETag = etags::ETagOf(contact->UpdatedAt);
    out.push_back(std::move(obj));
  }
  return out;
}

commerr::Result<std::vector<wc::AddressObject>> Backend::QueryAddressObjects(
    const ctx::Context& c, const std::string& path, const wc::AddressBookQuery&) const {
  // Unlike the other operations, failures here are returned without being logged, and the query's
  // filter is not applied: the full listing of the book is returned.
  auto ids = BookIds(c, path);
  if (!ids) return commerr::Err(ids.error());
  if (ids->global) {
    wc::AddressBook global;
    global.Path = BookPath(c, {0, true, ""});
    return ListAddressObjects(c, {}, global);
  }
  auto perm = getBookPerm(c, ids->bookId);
  if (!perm) return commerr::Err(perm.error());
  if (*perm != "all" && *perm != "read") return commerr::Unexpected(Forbidden());
  wc::AddressBook book;
  book.Path = path;
  // ListAddressObjects reads the book from Internal, so the id parsed from the path goes there.
  auto stored = std::make_shared<osteltypes::SharedBook>();
  stored->Id = ids->bookId;
  book.Internal = stored;
  return ListAddressObjects(c, {}, book);
}

commerr::Result<std::string> Backend::PutAddressObject(
    const ctx::Context& c, const std::string& path, const wc::Card& card,
    const wc::PutAddressObjectOptions& opts) const {
  using R = std::string;
  auto ids = BookIds(c, path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  if (ids->global) return Logged<R>(c, Forbidden());
  // The uid comes from the path alone: the book's own path (or a bare ".vcf") names no
  // contact, and would store one under an empty key that every such PUT overwrites.
  if (ids->uid.empty()) return Logged<R>(c, Forbidden());
  auto perm = getBookPerm(c, ids->bookId);
  if (!perm) return Logged<R>(c, commerr::Trace(perm.error()));
  if (*perm != "all") return Logged<R>(c, Forbidden());
  auto data = vcard::ToJCard(card);
  if (!data) return Logged<R>(c, commerr::Trace(data.error()));
  const std::string domain = GetDomain(c);
  // The current contact is read first so that both conditions can be checked against its time;
  // storedAt stays empty when no contact exists yet.
  auto existing = ms::GetBookObjectData(c, domain, ids->bookId, ids->uid);
  if (!existing) return Logged<R>(c, commerr::Trace(existing.error()));
  std::optional<osteltypes::Time> storedAt;
  if (*existing) storedAt = (*existing)->UpdatedAt;
  if (commerr::Error err = etags::CheckCondition(opts.IfMatch, true, storedAt))
    return Logged<R>(c, err);
  if (commerr::Error err = etags::CheckCondition(opts.IfNoneMatch, false, storedAt))
    return Logged<R>(c, err);
  osteltypes::BookObjectWithData obj;
  // Copying the existing record keeps any fields this method does not set.
  if (*existing) obj = **existing;
  obj.Uid = ids->uid;
  obj.BookId = ids->bookId;
  // The offset is 0, so every tag of a written contact ends in "+0000 UTC".
  obj.UpdatedAt = osteltypes::Time{std::chrono::system_clock::now(), 0};
  obj.Data = std::move(*data);
  // As for events: the conditions hold as the write happens, and the book's tag moves with it.
  commerr::Error err = *existing
                           ? ms::UpdateBookObjectData(
                                 c, GetUser(c), domain, obj,
                                 etags::WriteCondition(opts.IfMatch, opts.IfNoneMatch, storedAt))
                           : ms::AddBookObjectData(c, GetUser(c), domain, obj);
  if (err) return Logged<R>(c, commerr::Trace(err));
  // The answer is the path as it was sent, not the canonical ".vcf" href.
  return path;
}

commerr::Error Backend::DeleteAddressObject(const ctx::Context& c, const std::string& path) const {
  auto ids = BookIds(c, path);
  if (!ids) return LoggedErr(c, commerr::Trace(ids.error()));
  if (ids->global) return LoggedErr(c, Forbidden());
  // A collection path names no contact: deleting a whole book is not offered.
  if (ids->uid.empty()) return LoggedErr(c, Forbidden());
  auto perm = getBookPerm(c, ids->bookId);
  if (!perm) return LoggedErr(c, commerr::Trace(perm.error()));
  if (*perm != "all") return LoggedErr(c, Forbidden());
  const std::string domain = GetDomain(c);
  // Only the one contact is removed; the book itself is untouched.
  if (commerr::Error err = ms::DeleteBookObject(c, domain, ids->bookId, ids->uid))
    return LoggedErr(c, commerr::Trace(err));
  return {};
}

commerr::Result<BookIdObjectUid> getBookIdObjectUid(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Five pieces suffice, so a book path without its trailing slash is read with an empty uid.
  if (pieces.size() < 5)
    return commerr::Err(commerr::New(fmt::format("bad path format: {}", path)));
  BookIdObjectUid out;
  if (pieces[4] == "global") {
    out.global = true;
  } else {
    // Any piece other than "global" must be an integer, and a parse failure returns the parser's
    // error unchanged.
    auto id = helpers::utf8::ParseInt(pieces[4]);
    if (!id) return commerr::Err(id.error());
    out.bookId = *id;
  }
  for (size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) out.uid += '/';
    out.uid += pieces[i];
  }
  // One ".vcf" is taken off, so "x.vcf" and "x" name the same contact.
  if (out.uid.ends_with(".vcf")) out.uid.resize(out.uid.size() - 4);
  return out;
}

commerr::Result<std::string> getBookPerm(const ctx::Context& c, int64_t bookId) {
  auto shared = SharedBooks(c, bookId);
  if (!shared) return commerr::Err(shared.error());
  // An empty string means no permission: the book is not among those shared with the user, or its
  // record is empty.
  if (shared->empty() || !shared->front()) return std::string();
  return shared->front()->Permissions;
}

web::Handler NewHandler() {
  // The lambda holds store because the handler keeps only a raw pointer to the Backend; the
  // capture keeps it alive as long as the handler is.
  auto store = std::make_shared<const Backend>();
  auto h = std::make_shared<const wc::Handler>(wc::Handler{store.get(), kPrefix});
  return [store, h](const ctx::Context& c, const web::Request& r, web::Response& w) {
    h->ServeHTTP(c, r, w);
  };
}

}  // namespace dav::carddav
