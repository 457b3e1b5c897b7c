/*
 * Dispatches DAV requests. Routed methods first get a trailing-slash redirect, then the injected
 * login runs, then a method and path match picks the CalDAV or CardDAV handler. The path guard
 * sits between the login and the handler except on the well-known paths. Anything thrown on the
 * way becomes a bare 500.
 */
#include "dav/router.h"

#include <array>
#include <exception>
#include <iostream>
#include <string_view>

#include "dav/caldav/caldav.h"
#include "dav/carddav/carddav.h"

namespace dav {

namespace {

constexpr std::array<std::string_view, 12> kMethods = {"GET",   "POST",     "PUT",       "PATCH",
                                                       "HEAD",  "OPTIONS",  "DELETE",    "CONNECT",
                                                       "TRACE", "PROPFIND", "PROPPATCH", "REPORT"};

enum class Route { kNone, kCalDAV, kCardDAV };

// Both prefixes end in "/", so "/caldav" and "/caldavx" match nothing. The well-known paths match
// only exactly, so "/.well-known/caldav/x" falls through.
Route Match(std::string_view path) {
  if (path == "/.well-known/caldav" || path.starts_with("/caldav/")) return Route::kCalDAV;
  if (path == "/.well-known/carddav" || path.starts_with("/carddav/")) return Route::kCardDAV;
  return Route::kNone;
}

bool Routed(std::string_view method) {
  for (std::string_view m : kMethods)
    if (m == method) return true;
  return false;
}

// The path with one trailing "/" removed, or one added.
std::string Toggled(std::string_view p) {
  // "/" is never shortened: it becomes "//", which matches no route, so the root is never
  // redirected.
  if (p.size() > 1 && p.back() == '/') return std::string(p.substr(0, p.size() - 1));
  return std::string(p) + "/";
}

void NotFound(web::Response& w) {
  w.status = 404;
  w.headers.Set("Content-Type", "text/plain");
  w.body = "404 page not found";
}

void Serve(const RouterParts& parts, const ctx::Context& c, const web::Request& r,
           web::Response& w) {
  const bool routed = Routed(r.method);
  // Only routed methods are redirected: MKCOL on "/caldav" gets no redirect and ends as a 404
  // after the login.
  if (routed && Match(r.path) == Route::kNone && Match(Toggled(r.path)) != Route::kNone) {
    // The raw path is toggled so the redirect keeps the client's percent-encoding, and the query
    // is added back after it.
    std::string target = Toggled(r.raw_path);
    if (!r.query.empty()) target += "?" + r.query;
    w.status = r.method == "GET" ? 301 : 307;
    w.headers.Set("Location", target);
    return;
  }
  parts.auth(c, r, w, [&](const ctx::Context& logged_in) {
    // The route is matched inside the login callback, so unrouted requests pass the login before
    // they get their 404.
    const Route route = routed ? Match(r.path) : Route::kNone;
    if (route == Route::kNone) {
      NotFound(w);
      return;
    }
    const web::Handler& h = route == Route::kCalDAV ? parts.caldav : parts.carddav;
    // The well-known paths carry no principal segment, so they skip the guard and go straight to
    // the handler.
    if (r.path.starts_with("/.well-known/")) {
      h(logged_in, r, w);
      return;
    }
    middlewares::DAVUserPathCheck(logged_in, r, w,
                                  [&](const ctx::Context& guarded) { h(guarded, r, w); });
  });
}

}  // namespace

web::Handler NewRouter(RouterParts parts) {
  return [parts = std::move(parts)](const ctx::Context& c, const web::Request& r,
                                    web::Response& w) {
    try {
      Serve(parts, c, r, w);
    } catch (const std::exception& e) {
      std::cerr << "[DAV] " << r.method << " " << r.path << " failed: " << e.what() << std::endl;
      // The response is replaced whole, so any headers or body written before the throw are not
      // sent with the 500.
      w = web::Response{};
      w.status = 500;
    } catch (...) {
      std::cerr << "[DAV] " << r.method << " " << r.path << " failed" << std::endl;
      w = web::Response{};
      w.status = 500;
    }
  };
}

web::Handler newRouter(const ctx::Context&) {
  return NewRouter({middlewares::Auth, caldav::NewHandler(), carddav::NewHandler()});
}

}  // namespace dav
