#include "dav/carddav/carddav.h"

#include <fmt/format.h>

#include <memory>

#include "dav/middlewares/middlewares.h"
#include "libs/webdav/webdav.h"

namespace dav::carddav {

namespace wc = webdav::carddav;
using middlewares::GetUser;

namespace {

// Address books and contacts are not part of this store yet.
commerr::Error NotYet() { return webdav::NewHTTPError(501, commerr::New("Not implemented")); }

}  // namespace

commerr::Result<std::string> Backend::CurrentUserPrincipal(const ctx::Context& c) const {
  return fmt::format("{}/{}/", kPrefix, GetUser(c));
}

commerr::Result<std::string> Backend::AddressbookHomeSetPath(const ctx::Context& c) const {
  return fmt::format("{}/{}/contacts/", kPrefix, GetUser(c));
}

commerr::Result<std::vector<wc::AddressBook>> Backend::AddressBooks(const ctx::Context&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Error Backend::DeleteAddressObject(const ctx::Context&, const std::string&) const {
  return NotYet();
}

commerr::Result<wc::AddressObject> Backend::GetAddressObject(const ctx::Context&,
                                                             const std::string&,
                                                             const wc::AddressDataRequest&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::AddressObject>> Backend::ListAddressObjects(
    const ctx::Context&, const wc::AddressDataRequest&, const wc::AddressBook&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::string> Backend::PutAddressObject(const ctx::Context&, const std::string&,
                                                       const wc::Card&,
                                                       const wc::PutAddressObjectOptions&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::AddressObject>> Backend::QueryAddressObjects(
    const ctx::Context&, const std::string&, const wc::AddressBookQuery&) const {
  return commerr::Unexpected(NotYet());
}

web::Handler NewHandler() {
  auto store = std::make_shared<const Backend>();
  auto h = std::make_shared<const wc::Handler>(wc::Handler{store.get(), kPrefix});
  return [store, h](const ctx::Context& c, const web::Request& r, web::Response& w) {
    h->ServeHTTP(c, r, w);
  };
}

}  // namespace dav::carddav
