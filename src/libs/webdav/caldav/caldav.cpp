/*
 * Implements the CalDAV HTTP entry point and the per-request adapter that maps generic WebDAV
 * methods onto the calendar store. ServeHTTP answers the well-known redirect, POST and REPORT
 * itself. Otherwise it builds a backend adapter around the store and the trimmed prefix and hands
 * the request to the generic WebDAV handler. The adapter's methods mostly forward to the store and
 * turn bad input into HTTP 400 errors.
 */
#include "libs/webdav/caldav/caldav.h"

#include <fmt/format.h>

#include "libs/helpers/utf8/quote.h"
#include "libs/webdav/caldav/adapter.h"
#include "libs/webdav/internal/adapters.h"

namespace webdav::caldav {

void Handler::ServeHTTP(const ctx::Context& c, const http::Request& r, http::Response& w) const {
  // Without a store, every request is answered with an error before any path is looked at.
  if (!Store) {
    internal::ServeError(w, commerr::New("caldav: no backend available"));
    return;
  }
  // Matched on the exact path regardless of Prefix, and redirected with 301 to the current user's
  // principal.
  if (r.path == "/.well-known/caldav") {
    internal::ServeWellKnownRedirect(w, "caldav", Store->CurrentUserPrincipal(c), 301);
    return;
  }
  if (r.method == "POST") {
    if (commerr::Error err = handlePost(c, r, w)) internal::ServeError(w, err);
    return;
  }
  std::string prefix = Prefix;
  // One trailing '/' is dropped because the adapter and the REPORT code expect the prefix without
  // it.
  if (prefix.ends_with('/')) prefix.pop_back();
  if (r.method == "REPORT") {
    if (commerr::Error err = handleReport(c, Store, prefix, r, w)) internal::ServeError(w, err);
    return;
  }
  // The adapter is a stack object for this one request; the generic handler holds only its
  // address, so neither may be kept past this call.
  backend adapter(Store, std::move(prefix));
  internal::Handler{&adapter}.ServeHTTP(c, r, w);
}

commerr::Result<bool> backend::Copy(const ctx::Context&, const http::Request&,
                                    const internal::Href&, bool, bool) {
  return commerr::Unexpected(internal::Unsupported());
}

commerr::Result<bool> backend::Move(const ctx::Context&, const http::Request&,
                                    const internal::Href&, bool) {
  return commerr::Unexpected(internal::Unsupported());
}

commerr::Error backend::Mkcol(const ctx::Context&, const http::Request&) {
  return internal::Unsupported();
}

commerr::Error backend::Delete(const ctx::Context& c, const http::Request& r) {
  return store->DeleteCalendarObject(c, r.path);
}

commerr::Result<internal::OptionsResult> backend::Options(const ctx::Context& c,
                                                          const http::Request& r) {
  internal::OptionsResult out{{"calendar-access", "calendar-schedule", "calendar-auto-schedule"},
                              {"OPTIONS", "PROPFIND", "REPORT", "DELETE", "MKCOL"}};
  // Only a path at calendar-object depth is looked up, with an empty component request, so that
  // the object's existence or error shapes the answer. Other levels get the fixed classes and
  // methods.
  if (resourceTypeAtPath(prefix, r.path) != resourceTypeCalendarObject) return out;
  auto obj = store->GetCalendarObject(c, r.path, CalendarCompRequest{});
  return internal::ObjectOptions(std::move(out), obj ? commerr::Error() : obj.error());
}

commerr::Error backend::HeadGet(const ctx::Context& c, http::Response& w, const http::Request& r) {
  CalendarCompRequest req;
  // GET asks for all properties so the data can be written. HEAD asks for none, yet gets the same
  // headers, because they are set before it returns.
  if (r.method != "HEAD") req.AllProps = true;
  auto obj = store->GetCalendarObject(c, r.path, req);
  if (!obj) return obj.error();
  internal::SetObjectHeaders(w, "text/calendar", *obj);
  if (r.method == "HEAD") return {};
  if (!obj->Data) return commerr::New("caldav: object without data");
  auto text = ical::Write(*obj->Data);
  if (!text) return text.error();
  w.body = std::move(*text);
  return {};
}

commerr::Result<std::optional<internal::Href>> backend::Put(const ctx::Context& c,
                                                            const http::Request& r) {
  PutCalendarObjectOptions opts;
  opts.IfNoneMatch.Text = r.headers.Get("If-None-Match");
  opts.IfMatch.Text = r.headers.Get("If-Match");
  auto type = internal::ParseMediaType(r.headers.Get("Content-Type"));
  if (!type)
    return commerr::Unexpected(
        internal::HTTPErrorf(400, "caldav: malformed Content-Type: {}", type.error().Text()));
  if (*type != "text/calendar")
    return commerr::Unexpected(internal::HTTPErrorf(400, "caldav: unsupported Content-Type {}",
                                                    helpers::utf8::Quote(*type)));
  // A body that does not parse as iCalendar is answered 400 and never reaches the store.
  auto cal = ical::Read(r.body);
  if (!cal)
    return commerr::Unexpected(
        internal::HTTPErrorf(400, "caldav: failed to parse iCalendar: {}", cal.error().Text()));
  auto path =
      store->PutCalendarObject(c, r.path, std::make_shared<ical::Component>(std::move(*cal)), opts);
  if (!path) return commerr::Unexpected(path.error());
  // An empty path from the store gives no location href.
  if (path->empty()) return std::optional<internal::Href>();
  return std::optional<internal::Href>(internal::Href::OfPath(*path));
}

commerr::Result<internal::Response> backend::PropPatch(const ctx::Context& c,
                                                       const http::Request& r,
                                                       const internal::PropertyUpdate& body) {
  // No calendar property is changed over DAV (names and colours are set in the console):
  // every change is refused, so that a client setting one goes on with the others.
  const int code = r.path == store->CalendarHomeSetPath(c) ? 501 : 405;
  return internal::RefuseProps(r.path, body, code);
}

}  // namespace webdav::caldav
