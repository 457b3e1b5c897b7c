// The server's address-book store for CardDAV. Only the principal and home-set paths are
// served so far: the discovery redirect needs the principal.
#pragma once

#include <string>
#include <vector>

#include "libs/webdav/carddav/carddav.h"
#include "web/server.h"

namespace dav::carddav {

inline constexpr const char* kPrefix = "/carddav";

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
  commerr::Result<std::vector<webdav::carddav::AddressObject>> ListAddressObjects(
      const ctx::Context& c, const webdav::carddav::AddressDataRequest& req,
      const webdav::carddav::AddressBook& book) const override;
  commerr::Result<std::string> PutAddressObject(
      const ctx::Context& c, const std::string& path, const webdav::carddav::Card& card,
      const webdav::carddav::PutAddressObjectOptions& opts) const override;
  commerr::Result<std::vector<webdav::carddav::AddressObject>> QueryAddressObjects(
      const ctx::Context& c, const std::string& path,
      const webdav::carddav::AddressBookQuery& query) const override;
};

// The route handler of one router: the CardDAV entry on a Backend under "/carddav".
web::Handler NewHandler();

}  // namespace dav::carddav
