// The server's address-book store for CardDAV: the books of the logged-in mailbox and those
// shared with it, kept by the storage of its mail domain and reached through the book
// actions of the facades, and the domain's global address list as one more, read-only book
// whose cards are made at each request. It holds no state; the login comes from the request
// context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/osteltypes/records.h"
#include "libs/webdav/carddav/carddav.h"
#include "web/server.h"

namespace dav::carddav {

inline constexpr const char* kPrefix = "/carddav";
// The name of the global address list book; a book shows under the global path exactly
// when it has this name and no owner.
inline constexpr const char* kGlobalBookName = "Глобальная адресная книга";

class Backend final : public webdav::carddav::Backend {
 public:
  commerr::Result<std::vector<webdav::carddav::AddressBook>> AddressBooks(
      const ctx::Context& c) const override;
  commerr::Result<std::string> AddressbookHomeSetPath(const ctx::Context& c) const override;
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context& c) const override;
  commerr::Error DeleteAddressObject(const ctx::Context& c, const std::string& path) const override;
  commerr::Result<webdav::carddav::AddressObject> GetAddressObject(
      const ctx::Context& c, const std::string& path,
      const webdav::carddav::AddressDataRequest& req) const override;
  // One statement per stored book for all the paths of it.
  commerr::Error GetAddressObjects(
      const ctx::Context& c, const std::vector<std::string>& paths,
      const webdav::carddav::AddressDataRequest& req,
      const webdav::carddav::Backend::EachAddressObject& each) const override;
  commerr::Result<std::vector<webdav::carddav::AddressObject>> ListAddressObjects(
      const ctx::Context& c, const webdav::carddav::AddressDataRequest& req,
      const webdav::carddav::AddressBook& book) const override;
  commerr::Result<std::string> PutAddressObject(
      const ctx::Context& c, const std::string& path, const webdav::carddav::Card& card,
      const webdav::carddav::PutAddressObjectOptions& opts) const override;
  commerr::Result<std::vector<webdav::carddav::AddressObject>> QueryAddressObjects(
      const ctx::Context& c, const std::string& path,
      const webdav::carddav::AddressBookQuery& query) const override;

  // The card of one entry of the domain's global address list; 404 for an address that no
  // taking-part user database knows.
  commerr::Result<webdav::carddav::AddressObject> GetGALAddressObject(
      const ctx::Context& c, const std::string& address) const;
};

struct BookIdObjectUid {
  int64_t bookId = 0;
  bool global = false;
  std::string uid;
};
// The book (fifth piece of the path split at "/": "global" or a decimal id) and the contact
// uid (the pieces after it joined with "/", one ".vcf" taken off the end; empty for a book
// path). Fewer than five pieces or an id that is no decimal integer fail, traced.
commerr::Result<BookIdObjectUid> getBookIdObjectUid(std::string_view path);
// The user's permission on the book ("all", "read"), empty without access.
commerr::Result<std::string> getBookPerm(const ctx::Context& c, int64_t bookId);

// The vCard 4.0 card of a global address list entry.
webdav::carddav::Card GALCard(const osteltypes::GALObjectInfo& info);
// PNG and JPEG bytes as a data URI; anything else as it is.
std::string toBase64(const std::string& photo);

// The route handler of one router: the CardDAV entry on a Backend under "/carddav".
web::Handler NewHandler();

}  // namespace dav::carddav
