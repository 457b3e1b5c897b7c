/*
 * Drives a router built from a stub login and stub handlers through a table of method and path
 * cases. Each case checks the status, body, Location and whether the login ran. A separate test
 * checks that a redirect keeps the encoded path and the query.
 */
#include "dav/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dav {
namespace {

// A router whose login lets "bob@ex.test" in unless the request says "X-Login: no", and
// whose handlers name themselves in the body (or throw when asked to).
struct Fixture {
  bool auth_ran = false;
  // The login lambda captures this, so a Fixture must stay where it was built. A copied or moved
  // one would still set auth_ran on the original object.
  web::Handler router = NewRouter({
      [this](const ctx::Context& c, const web::Request& r, web::Response& w,
             const middlewares::Next& next) {
        auth_ran = true;
        if (r.headers.Get("X-Login") == "no") {
          w.status = 401;
          return;
        }
        next(*middlewares::WithLogin(c, "bob@ex.test", ""));
      },
      [](const ctx::Context& c, const web::Request& r, web::Response& w) {
        // The throw escapes the handler, and the router's catch must turn it into a bare 500.
        if (r.headers.Has("X-Throw")) throw std::runtime_error("boom");
        w.body = "caldav " + middlewares::GetUser(c);
      },
      [](const ctx::Context&, const web::Request&, web::Response& w) { w.body = "carddav"; },
  });

  web::Response Do(const std::string& method, const std::string& path,
                   const std::string& header = "") {
    web::Request r;
    r.method = method;
    r.path = path;
    // raw_path equals path here, so a redirect's Location shows the plain path.
    r.raw_path = path;
    if (!header.empty()) r.headers.Set(header, "no");
    web::Response w;
    // Cleared per request, so the flag reflects only this call.
    auth_ran = false;
    router(ctx::Background(), r, w);
    return w;
  }
};

TEST(Router, Table) {
  const struct {
    const char* method;
    const char* path;
    const char* header;
    int status;
    const char* body;
    const char* location;
    bool auth;
  } cases[] = {
      {"PROPFIND", "/caldav/", "", 200, "caldav bob@ex.test", "", true},
      {"REPORT", "/caldav/bob@ex.test/calendars/1/", "", 200, "caldav bob@ex.test", "", true},
      {"PATCH", "/carddav/bob@ex.test/", "", 200, "carddav", "", true},
      {"OPTIONS", "/.well-known/caldav", "", 200, "caldav bob@ex.test", "", true},
      {"GET", "/.well-known/carddav", "", 200, "carddav", "", true},
      // The well-known paths are not guarded; the rest is.
      {"PROPFIND", "/caldav/ann@ex.test/", "", 403, "", "", true},
      {"PROPFIND", "/carddav/ann@ex.test/contacts/", "", 403, "", "", true},
      // Unrouted methods and paths: 404 after the login, never 405.
      {"MKCOL", "/caldav/bob@ex.test/calendars/9/", "", 404, "404 page not found", "", true},
      {"MKCALENDAR", "/caldav/", "", 404, "404 page not found", "", true},
      {"propfind", "/caldav/", "", 404, "404 page not found", "", true},
      {"GET", "/", "", 404, "404 page not found", "", true},
      {"GET", "/caldavx", "", 404, "404 page not found", "", true},
      {"GET", "/.well-known/caldav/x", "", 404, "404 page not found", "", true},
      {"MKCOL", "/caldav", "", 404, "404 page not found", "", true},
      {"MKCOL", "/caldav/", "X-Login", 401, "", "", true},
      {"GET", "/", "X-Login", 401, "", "", true},
      // Trailing-slash redirects come before the login.
      {"GET", "/caldav", "X-Login", 301, "", "/caldav/", false},
      {"PROPFIND", "/carddav", "", 307, "", "/carddav/", false},
      {"GET", "/.well-known/caldav/", "", 301, "", "/.well-known/caldav", false},
      {"OPTIONS", "/.well-known/carddav/", "", 307, "", "/.well-known/carddav", false},
      // A failing handler answers 500 with nothing in it.
      {"PROPFIND", "/caldav/", "X-Throw", 500, "", "", true},
  };
  // One Fixture serves every row; Do clears auth_ran before each request.
  Fixture f;
  for (const auto& c : cases) {
    web::Response w = f.Do(c.method, c.path, c.header);
    std::string what = std::string(c.method) + " " + c.path;
    EXPECT_EQ(w.status, c.status) << what;
    EXPECT_EQ(w.body, c.body) << what;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << what;
    // An expected false on the redirect rows shows they are answered before the login, even with
    // "X-Login: no".
    EXPECT_EQ(f.auth_ran, c.auth) << what;
  }
}

TEST(Router, RedirectKeepsTheEncodedPathAndQuery) {
  Fixture f;
  web::Request r;
  r.method = "GET";
  r.path = "/caldav";
  // The raw path differs from the decoded one, so the Location shows which of the two the redirect
  // used.
  r.raw_path = "/%63aldav";
  r.query = "a=1";
  web::Response w;
  f.router(ctx::Background(), r, w);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/%63aldav/?a=1");
}

}  // namespace
}  // namespace dav
