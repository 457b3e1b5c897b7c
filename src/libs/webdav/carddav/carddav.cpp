/*
 * Connects CardDAV requests to the store. The entry point answers the well-known redirect itself,
 * sends REPORT to its own handler, and passes every other method to the generic WebDAV dispatcher
 * through a per-request backend adapter. The adapter methods defined here refuse book creation and
 * property changes, delete through the store, build OPTIONS from the path's level, and serve an
 * object's vCard text for GET or only its headers for HEAD.
 */
#include "libs/webdav/carddav/carddav.h"

#include "libs/helpers/utf8/quote.h"
#include "libs/vcard/vcard.h"
#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/adapters.h"
#include "libs/webdav/internal/props.h"

namespace webdav::carddav {

bool AddressBook::SupportsAddressData(const std::string& contentType,
                                      const std::string& version) const {
  // A book that lists no types accepts exactly "text/vcard" with "3.0". For such a book,
  // "text/vcard" with "4.0" is false.
  if (SupportedAddressData.empty()) return contentType == "text/vcard" && version == "3.0";
  for (const AddressDataType& t : SupportedAddressData)
    if (t.ContentType == contentType && t.Version == version) return true;
  return false;
}

void Handler::ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const {
  if (!Store) {
    internal::ServeError(w, commerr::New("carddav: no backend available"));
    return;
  }
  if (r.path == "/.well-known/carddav") {
    internal::ServeWellKnownRedirect(w, "carddav", Store->CurrentUserPrincipal(c), 308);
    return;
  }
  std::string prefix = Prefix;
  // Only one trailing slash is dropped, so "/carddav/" becomes "/carddav", the form the adapter's
  // prefix keeps.
  if (prefix.ends_with('/')) prefix.pop_back();
  if (r.method == "REPORT") {
    if (commerr::Error err = handleReport(c, Store, prefix, r, w)) internal::ServeError(w, err);
    return;
  }
  // POST among the rest: the dispatcher has no such method and answers 405.
  backend adapter(Store, std::move(prefix));
  internal::Handler{&adapter}.ServeHTTP(c, r, w);
}

commerr::Error backend::Mkcol(const ctx::Context&, const http::Request&) {
  return internal::HTTPErrorf(403, "carddav: address book creation unsupported");
}

commerr::Error backend::Delete(const ctx::Context& c, const http::Request& r) {
  return store->DeleteAddressObject(c, r.path);
}

commerr::Result<internal::OptionsResult> backend::Options(const ctx::Context& c,
                                                          const http::Request& r) {
  // The fixed book-level answer. It is returned as is for every path that is not an address
  // object.
  internal::OptionsResult out{{"addressbook"},
                              {"OPTIONS", "PROPFIND", "REPORT", "DELETE", "MKCOL"}};
  if (internal::ResourceLevel(prefix, r.path) != resourceTypeAddressObject) return out;
  // An empty data request asks for no card properties. Only whether the object exists, or its
  // error, reaches ObjectOptions.
  auto obj = store->GetAddressObject(c, r.path, AddressDataRequest{});
  return internal::ObjectOptions(std::move(out), obj ? commerr::Error() : obj.error());
}

commerr::Error backend::HeadGet(const ctx::Context& c, http::Response& w, const http::Request& r) {
  AddressDataRequest req;
  // HEAD writes only headers, so it asks for no card properties; GET asks for all of them.
  if (r.method != "HEAD") req.AllProp = true;
  auto obj = store->GetAddressObject(c, r.path, req);
  if (!obj) return obj.error();
  // Headers are set before the HEAD return so HEAD and GET carry the same ETag and Last-Modified.
  internal::SetObjectHeaders(w, "text/vcard", *obj);
  if (r.method == "HEAD") return {};
  auto text = vcard::Write(obj->Card);
  if (!text) return text.error();
  w.body = std::move(*text);
  return {};
}

commerr::Result<internal::Response> backend::PropPatch(const ctx::Context& c,
                                                       const http::Request& r,
                                                       const internal::PropertyUpdate& body) {
  // No book property is changed over DAV: every change is refused, so that a client setting
  // one goes on with the others.
  auto home = store->AddressbookHomeSetPath(c);
  if (!home) return commerr::Unexpected(home.error());
  // The comparison is exact: the home-set path gets 501 and any other path 405. A failure to get
  // the home path fails the whole request.
  const int code = r.path == *home ? 501 : 405;
  return internal::RefuseProps(r.path, body, code);
}

}  // namespace webdav::carddav
