/*
 * Routes the console's HTTP requests. Router builds a fixed, ordered table of path patterns bound
 * to handlers, which the access checks wrap, and returns one closure for every request. The
 * closure first normalizes the path. A path that is not already in canonical form gets a 301 to
 * its clean form, with the query kept. Otherwise the first matching route runs, and a path no
 * route matches gets a plain 404. An exception from any handler is caught, the response is
 * replaced by an empty 500, and the failure text and call stack are logged. The view handlers
 * share one Services object through a shared pointer.
 */
#include "ctl_ng/router.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cfg/ini.h"
#include "ctl_ng/static_fs.h"
#include "ctl_ng/views/http.h"
#include "ctl_ng/views/views.h"
#include "libs/commerr/error.h"
#include "libs/helpers/utf8/utf8.h"
#include "logutils/logutils.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/mailstorage/shared_folders.h"
#include "plugins/actions/userdb/userdb.h"
#include "security/bans.h"
#include "util/auth_helper.h"

namespace ctl_ng {

namespace {

struct Route {
  // Path segments; "{file}" stands for exactly one non-empty segment.
  std::vector<std::string> segments;
  RouteHandler handler;
};

// Starts after the first character, so callers must give a path that begins with "/". Examples:
// "/static/css/a.css" gives ["static", "css", "a.css"], and "/" gives [""].
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;
  // Using "<=" makes a trailing slash produce a final empty segment: "/a/" gives ["a", ""]. The
  // segment counts of "/a/" and "/a" therefore differ.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The path and the route must have the same number of segments. The "{file}" segment captures its
// part into file, and every other segment must equal the path's part exactly.
bool Match(const Route& route, std::string_view path, std::string_view& file) {
  if (path.empty() || path.front() != '/') return false;
  auto parts = Split(path);
  if (parts.size() != route.segments.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (route.segments[i] == "{file}") {
      if (parts[i].empty()) return false;
      file = parts[i];
    } else if (parts[i] != route.segments[i]) {
      return false;
    }
  }
  return true;
}

// The pattern is split the same way as request paths, so segment counts line up in Match; "/"
// becomes one empty segment.
Route Make(std::string_view pattern, RouteHandler h) {
  Route r;
  for (auto s : Split(pattern)) r.segments.emplace_back(s);
  r.handler = std::move(h);
  return r;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void ServeStatic(web::Response& w, std::string_view folder, std::string_view file,
                 std::string_view extension, std::string_view type) {
  auto& fs = staticFS();
  auto it = fs.find(fmt::format("static/{}/{}", folder, file));
  if (it == fs.end()) {
    views::PlainError(w, "Not found", 404);
    return;
  }
  w.status = 200;
  w.headers.Set(
      "Content-Type",
      std::string(!extension.empty() && EndsWith(helpers::utf8::AsciiLower(file), extension)
                      ? type
                      : DetectContentType(it->second)));
  w.body = std::string(it->second);
}

std::string FailureText(const std::exception_ptr& failure) {
  // Rethrows the captured exception to pick the text by its type.
  try {
    std::rethrow_exception(failure);
  } catch (const commerr::Panic& p) {
    // For a Panic, the text of a wrapped error comes first, then a plain text payload, and
    // otherwise the type name with the text.
    if (p.error()) return p.error().Text();
    if (p.is_text()) return p.text();
    return fmt::format("{}: {}", p.type_name(), p.text());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The call stack of the failure wrapper, one frame a line.
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The symbol array from backtrace_symbols is freed once through free. If it is null, each frame
  // prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

using ViewFn = void (*)(const views::Services&, const ctx::Context&, const web::Request&,
                        web::Response&);

// Adapts a view function to the route signature and ignores the file segment. The captured shared
// pointer keeps the Services alive as long as the handler.
RouteHandler View(std::shared_ptr<const views::Services> sv, ViewFn fn) {
  return [sv = std::move(sv), fn](const ctx::Context& c, const web::Request& r, web::Response& w,
                                  std::string_view) { fn(*sv, c, r, w); };
}

}  // namespace

// Drops empty and "." segments, and lets ".." remove the segment before it; at the root ".." is
// ignored. Examples: "/a/./b/../c/" gives "/a/c/", "//x" gives "/x", "/.." gives "/", and "a"
// gives "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string clean;
  for (auto seg : out) clean.append(1, '/').append(seg);
  if (clean.empty()) clean.push_back('/');
  // A trailing "/" names another resource, so it stays.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// A request without a logged-in user is sent to the login page with a 303, and the handler does
// not run.
RouteHandler authRequired(RouteHandler next) {
  return [next = std::move(next)](const ctx::Context& c, const web::Request& r, web::Response& w,
                                  std::string_view file) {
    if (views::LoggedIn(r).user.empty()) {
      views::Redirect(r, w, "/login", 303);
      return;
    }
    next(c, r, w, file);
  };
}

// Users who are not logged in go to the login page; logged-in users who are not admins go to "/".
// Only admins reach next.
RouteHandler adminRequired(RouteHandler next) {
  return [next = std::move(next)](const ctx::Context& c, const web::Request& r, web::Response& w,
                                  std::string_view file) {
    auto login = views::LoggedIn(r);
    if (login.user.empty()) {
      views::Redirect(r, w, "/login", 303);
    } else if (!login.admin) {
      views::Redirect(r, w, "/", 303);
    } else {
      next(c, r, w, file);
    }
  };
}

// Already logged-in users are sent to "/" instead of seeing the login view.
RouteHandler unauthRequired(RouteHandler next) {
  return [next = std::move(next)](const ctx::Context& c, const web::Request& r, web::Response& w,
                                  std::string_view file) {
    if (!views::LoggedIn(r).user.empty()) {
      views::Redirect(r, w, "/", 303);
      return;
    }
    next(c, r, w, file);
  };
}

// Only POST is checked, so GET requests always pass. As the outer wrapper in Router, it answers a
// cross-origin POST with 403 before any login check can redirect it.
RouteHandler sameOriginPosts(RouteHandler next) {
  return [next = std::move(next)](const ctx::Context& c, const web::Request& r, web::Response& w,
                                  std::string_view file) {
    if (r.method == "POST" && !views::SameOrigin(r)) {
      views::PlainError(w, "Forbidden", 403);
      return;
    }
    next(c, r, w, file);
  };
}

void iconsHandler(const ctx::Context&, const web::Request&, web::Response& w,
                  std::string_view file) {
  ServeStatic(w, "icons", file, "", "");
}

void cssHandler(const ctx::Context&, const web::Request&, web::Response& w, std::string_view file) {
  ServeStatic(w, "css", file, ".css", "text/css");
}

void jsHandler(const ctx::Context&, const web::Request&, web::Response& w, std::string_view file) {
  ServeStatic(w, "js", file, ".js", "application/javascript; charset=utf-8");
}

// Binds the production implementations. The two-argument Router accepts any other Services.
views::Services DefaultServices() {
  views::Services sv;
  sv.IsBanned = [](const ctx::Context& c, const std::string& a) {
    return security::IsBanned(c, a);
  };
  sv.AuthFailed = [](const ctx::Context& c, const std::string& a) {
    return security::AuthFailed(c, a);
  };
  // Reads the configuration on every call, so the current password value is used.
  sv.AdminPassword = [] { return cfg::Ini().WEB.AdminPassword; };
  sv.UserLogin = [](const ctx::Context& c, const std::string& login, const std::string& password) {
    views::UserLoginResult out;
    auto r = util::AuthHelper(c, login, password, plugins::actions::userdb::Auth,
                              plugins::actions::userdb::LoginMailbox);
    // On failure only err is set and user stays empty.
    if (!r) {
      out.err = r.error();
      return out;
    }
    out.user = r->User;
    out.master = r->MasterUser;
    return out;
  };
  sv.AdminFlags.HaveSharedFolders = plugins::actions::mailstorage::HaveSharedFolders;
  sv.AdminFlags.HaveCalendarsAndBooks = plugins::actions::mailstorage::HaveCalendarsAndBooks;
  sv.DomainsHaveSharedFolders = plugins::actions::mailstorage::GetDomainsHaveSharedFolders;
  sv.DomainsSupportsCalendarsAndBooks =
      plugins::actions::mailstorage::GetDomainsSupportsCalendarsAndBooks;
  sv.IsRecoveryEnabled = plugins::actions::mailstorage::IsRecoveryEnabled;
  return sv;
}

web::Handler Router(const ctx::Context& c) { return Router(c, DefaultServices()); }

web::Handler Router(const ctx::Context& c, views::Services services) {
  // One copy of the Services is shared by every View closure.
  auto sv = std::make_shared<const views::Services>(std::move(services));
  // Matched in this order; the first match wins.
  auto routes = std::make_shared<const std::vector<Route>>(std::vector<Route>{
      Make("/static/icons/{file}", iconsHandler),
      Make("/static/css/{file}", cssHandler),
      Make("/static/js/{file}", jsHandler),
      Make("/login", sameOriginPosts(unauthRequired(View(sv, views::Login)))),
      Make("/logout", authRequired(View(sv, views::Logout))),
      Make("/", authRequired(View(sv, views::Index))),
      Make("/ctl", sameOriginPosts(adminRequired(View(sv, views::MainCtl)))),
      Make("/user_ctl", sameOriginPosts(authRequired(View(sv, views::UserCtl)))),
  });
  // The logger is held by pointer because the returned closure may be copied.
  auto logger = std::make_shared<logutils::CtlLogger>(logutils::NewCtlLogger(c));

  return [routes, logger](const ctx::Context& rc, const web::Request& r, web::Response& w) {
    try {
      std::string clean = CleanPath(r.path);
      // Any path that differs from its clean form is redirected instead of being matched. This is
      // why Match can compare the raw path.
      if (clean != r.path) {
        views::Redirect(r, w, r.query.empty() ? clean : clean + "?" + r.query, 301);
        return;
      }
      // Points into r.path, so it stays valid only during the handler call.
      std::string_view file;
      for (const Route& route : *routes) {
        if (Match(route, r.path, file)) {
          route.handler(rc, r, w, file);
          return;
        }
      }
      views::PlainError(w, "404 page not found", 404);
    } catch (...) {
      const std::string failure = FailureText(std::current_exception());
      // Replacing the whole response drops any headers or body a handler had already written
      // before it failed.
      w = web::Response{};
      w.status = 500;
      logger->Println(failure, StackText());
    }
  };
}

}  // namespace ctl_ng
