#include "libs/webdav/caldav/caldav.h"

#include "libs/webdav/caldav/adapter.h"

namespace webdav::caldav {

namespace {

// Methods on single events (and the scheduling POST and REPORT, which the dispatcher
// refuses with 405 until then) are served once events are.
commerr::Error NotYet() { return internal::HTTPErrorf(501, "caldav: not implemented"); }

}  // namespace

void Handler::ServeHTTP(const ctx::Context& c, const web::Request& r, web::Response& w) const {
  if (!Store) {
    internal::ServeError(w, commerr::New("caldav: no backend available"));
    return;
  }
  if (r.path == "/.well-known/caldav") {
    internal::ServeWellKnownRedirect(w, "caldav", Store->CurrentUserPrincipal(c), 301);
    return;
  }
  std::string prefix = Prefix;
  if (prefix.ends_with('/')) prefix.pop_back();
  backend adapter(Store, std::move(prefix));
  internal::Handler{&adapter}.ServeHTTP(c, r, w);
}

commerr::Result<bool> backend::Copy(const ctx::Context&, const web::Request&, const internal::Href&,
                                    bool, bool) {
  return commerr::Unexpected(NotYet());
}

commerr::Error backend::Delete(const ctx::Context&, const web::Request&) { return NotYet(); }

commerr::Error backend::HeadGet(const ctx::Context&, web::Response&, const web::Request&) {
  return NotYet();
}

commerr::Error backend::Mkcol(const ctx::Context&, const web::Request&) { return NotYet(); }

commerr::Result<bool> backend::Move(const ctx::Context&, const web::Request&, const internal::Href&,
                                    bool) {
  return commerr::Unexpected(NotYet());
}

commerr::Result<internal::OptionsResult> backend::Options(const ctx::Context&,
                                                          const web::Request&) {
  return commerr::Unexpected(NotYet());
}

commerr::Result<internal::Response> backend::PropPatch(const ctx::Context&, const web::Request&,
                                                       const internal::PropertyUpdate&) {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::optional<internal::Href>> backend::Put(const ctx::Context&,
                                                            const web::Request&) {
  return commerr::Unexpected(NotYet());
}

}  // namespace webdav::caldav
