#include "libs/webdav/carddav/carddav.h"

#include "libs/webdav/internal/handler.h"

namespace webdav::carddav {

bool AddressBook::SupportsAddressData(const std::string& contentType,
                                      const std::string& version) const {
  if (SupportedAddressData.empty()) return contentType == "text/vcard" && version == "3.0";
  for (const AddressDataType& t : SupportedAddressData)
    if (t.ContentType == contentType && t.Version == version) return true;
  return false;
}

void Handler::ServeHTTP(const ctx::Context& c, const web::Request& r, web::Response& w) const {
  if (!Store) {
    internal::ServeError(w, commerr::New("carddav: no backend available"));
    return;
  }
  if (r.path == "/.well-known/carddav") {
    internal::ServeWellKnownRedirect(w, "carddav", Store->CurrentUserPrincipal(c), 308);
    return;
  }
  w.status = 404;
  w.headers.Set("Content-Type", "text/plain");
  w.body = "404 page not found";
}

}  // namespace webdav::carddav
