// The router of one DAV server: the login in front of everything that is not redirected,
// the principal guard below /caldav/ and /carddav/, and the protocol handlers.
#pragma once

#include "dav/middlewares/middlewares.h"
#include "libs/ctx/context.h"
#include "web/server.h"

namespace dav {

struct RouterParts {
  middlewares::Middleware auth;
  web::Handler caldav;
  web::Handler carddav;
};

// Routes, for GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT, TRACE, PROPFIND,
// PROPPATCH and REPORT (exact method names): "/.well-known/caldav" and everything from
// "/caldav/" down to CalDAV, the same for CardDAV. In this order:
// - a routed method on a path that matches only with one trailing "/" added or removed is
//   redirected there (301 for GET, else 307), before anything else;
// - the login runs for every other request;
// - unrouted methods and paths get 404 "404 page not found", never 405;
// - the path guard runs below the two prefixes, then the handler.
// A failure thrown anywhere answers 500 with an empty body (reported on standard error) and
// the connection stays usable.
web::Handler NewRouter(RouterParts parts);
// The router with the real login and handlers; c is not used.
web::Handler newRouter(const ctx::Context& c);

}  // namespace dav
