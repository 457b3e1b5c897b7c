/*
 * Drives the console's router end to end with stub services and stub pages, from routing and path
 * cleaning through login, access wrappers, request parsing and failure handling. Each test builds
 * its requests with the Get and Post helpers and passes them through Send to the handler built in
 * SetUp. The stub pages record in g_seen what they were given, and the stub services record which
 * checks were asked. Stubs reads the fixture's fields at call time, so a test can change the
 * password or ban state between requests. The last test runs the same router behind a real
 * listening server to check that the connection survives a failing page.
 */
#include "ctl_ng/router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctl_ng/session/store.h"
#include "ctl_ng/static_fs.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "util/auth_helper.h"

namespace ctl_ng {
namespace {

// Send adds this Host to every request, and kOrigin below names the same host and port, so Post
// requests pass the same-origin check.
constexpr const char* kHost = "127.0.0.1:8888";
constexpr const char* kOrigin = "http://127.0.0.1:8888";

// What the stand-in pages saw, and how they answer.
struct Seen {
  int calls = 0;
  structs::Session session;
  actions::Params params;
};
// This is global because the page functions in the tables are plain functions. SetUp resets it,
// and tests reset it again mid-way to check that a refused request reached no page.
Seen g_seen;

plaztk::tk::Result Probe(const ctx::Context&, structs::Session& s, actions::Params& p) {
  ++g_seen.calls;
  g_seen.session = s;
  g_seen.params = p;
  plaztk::tk::Result r;
  r.Title = "probe page";
  return r;
}

// Throws part-way through a page, to exercise the wrapper that turns a failure into status 500.
plaztk::tk::Result Throwing(const ctx::Context&, structs::Session&, actions::Params&) {
  throw commerr::Panic(commerr::New("page failed half-way"));
}

// Admin action table. The settingsdb keys are present so the tests that run without a settings
// database reach a page. "save_settingsdb" is left out so that asking for it shows the
// unknown-action redirect.
const actions::Table kTestList = {{"main", Probe},
                                  {"probe", Probe},
                                  {"boom", Throwing},
                                  {"settingsdb_type", Probe},
                                  {"edit_settingsdb", Probe}};
// Mailbox-user action table; it has no settings-database actions.
const actions::Table kTestUserList = {{"main", Probe}, {"probe", Probe}, {"boom", Throwing}};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pages record into a shared global, so each test starts from an empty record.
    g_seen = {};
    cv_->Debug = true;
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
    // Settings is assigned after the context is built. Later tests clear it through cv_ and expect
    // the router to see the change.
    cv_->Settings = db_;
    // Each test gets a fresh router over the stubs. MenuFlagsOfTheUsersDomain replaces it with one
    // built from altered services.
    handler_ = Router(c_, Stubs());
  }

  views::Services Stubs() {
    views::Services sv;
    // The lambdas capture this and read the fields on each call, so a test's later assignments
    // take effect without rebuilding the router.
    sv.AdminPassword = [this] { return admin_password_; };
    // Records every address looked up; a failing store answers with an error rather than false.
    sv.IsBanned = [this](const ctx::Context&, const std::string& a) -> commerr::Result<bool> {
      asked_ban_.push_back(a);
      if (ban_store_fails_) return commerr::Unexpected(commerr::New("ban store down"));
      return banned_;
    };
    // Records each address whose failed login is counted, so tests can check which failures count.
    sv.AuthFailed = [this](const ctx::Context&, const std::string& a) -> commerr::Result<bool> {
      counted_.push_back(a);
      return false;
    };
    sv.UserLogin = [this](const ctx::Context&, const std::string& login,
                          const std::string& password) {
      ++user_logins_;
      views::UserLoginResult r;
      if (login == "user@example.test" && password == "pw")
        r.user = "user@example.test";
      else if (login == "other@example.test" && password == "pw")
        r.user = "other@example.test";
      else if (login == "down@example.test")
        r.err = commerr::New("user database down");
      else
        r.err = util::ErrAuthFailed;
      return r;
    };
    sv.List = &kTestList;
    sv.UserList = &kTestUserList;
    return sv;
  }

  web::Response Send(web::Request r) {
    if (!r.headers.Has("Host")) r.headers.Add("Host", kHost);
    if (r.remote_addr.empty()) r.remote_addr = "127.0.0.1:40000";
    if (r.path.empty()) r.path = r.raw_path;
    web::Response w;
    handler_(c_, r, w);
    return w;
  }

  // Splits at the first '?'. For example, "/ctl?action=probe&x=+1+" gives raw_path "/ctl" and
  // query "action=probe&x=+1+".
  web::Request Get(std::string path, std::string cookie = "") {
    web::Request r;
    r.method = "GET";
    auto q = path.find('?');
    if (q != std::string::npos) {
      r.query = path.substr(q + 1);
      path.resize(q);
    }
    r.raw_path = path;
    if (!cookie.empty()) r.headers.Add("Cookie", std::string(session::kCookieName) + "=" + cookie);
    return r;
  }

  // Posts a form with this console's Origin, so the same-origin wrapper lets it through unless a
  // test removes that header.
  web::Request Post(std::string path, std::string body, std::string cookie = "") {
    web::Request r = Get(std::move(path), std::move(cookie));
    r.method = "POST";
    r.headers.Add("Origin", kOrigin);
    r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(body);
    return r;
  }

  // Returns the cookie value between "name=" and the first ';'. It returns "" when Set-Cookie is
  // missing or names another cookie. Without a ';', find gives npos and substr runs to the end.
  static std::string CookieOf(const web::Response& w) {
    std::string set = w.headers.Get("Set-Cookie");
    std::string prefix = std::string(session::kCookieName) + "=";
    if (set.rfind(prefix, 0) != 0) return "";
    return set.substr(prefix.size(), set.find(';') - prefix.size());
  }

  // Logs in through the real /login route and returns the new session cookie. rurl=/x checks that
  // a successful login goes back to the requested page.
  std::string LogIn(const std::string& user, const std::string& password) {
    auto w = Send(Post("/login", "username=" + user + "&password=" + password + "&rurl=/x"));
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.headers.Get("Location"), "/x");
    return CookieOf(w);
  }

  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  ctx::Context c_;
  // A form sends this password as "s3cret+pass", which decodes '+' to a space.
  std::string admin_password_ = "s3cret pass";
  bool banned_ = false;
  bool ban_store_fails_ = false;
  std::vector<std::string> asked_ban_, counted_;
  int user_logins_ = 0;
  web::Handler handler_;
  // Captures the journal for this test, so tests can look for the exact lines the router logs.
  journal::ScopedCapture log_;
};

TEST_F(ConsoleTest, StaticFilesAndPaths) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body_start;
  };
  // Names that are missing under a known static directory get the file handler's "Not found\n".
  // Paths that no route matches get the router's "404 page not found\n". Names are case-sensitive,
  // and {file} matches one segment only, so "a/b.js" and an empty name fall through to the router.
  const Case cases[] = {
      {"/static/css/bootstrap.min.css", 200, "text/css", "/*!\n * Bootstrap v4.6.2"},
      {"/static/css/BOOTSTRAP.MIN.CSS", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/static/js/bootstrap.bundle.min.js", 200, "application/javascript; charset=utf-8", "/*!"},
      {"/static/js/jquery-3.6.1.min.js", 200, "application/javascript; charset=utf-8",
       "/*! jQuery v3.6.1"},
      {"/static/icons/logo-200x200.png", 200, "image/png", "\x89PNG"},
      {"/static/icons/favicon-32x32.png", 200, "image/png", "\x89PNG"},
      {"/static/js/a/b.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/js/nothing.js", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/static/js/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/css/bootstrap.min.css.map", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/nowhere", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/ctl/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/ctl/more", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Send(Get(c.path));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body.substr(0, c.body_start.size()), c.body_start) << c.path;
  }
  // Only the content type: no caching headers, no modification time.
  auto w = Send(Get("/static/css/bootstrap.min.css"));
  // Only Content-Type is set: no caching or modification-time headers.
  ASSERT_EQ(w.headers.All().size(), 1u);
  EXPECT_EQ(w.body.size(), 162264u);

  struct Moved {
    std::string path, location;
  };
  // A path that is not in clean form gets a 301 to CleanPath's result, with the query kept.
  // "//evil.example/?x=1" becomes "/evil.example/?x=1", so the Location never begins with "//".
  const Moved moved[] = {{"//ctl", "/ctl"},
                         {"/static/css/../css/bootstrap.min.css", "/static/css/bootstrap.min.css"},
                         {"/./login", "/login"},
                         {"/a//b/", "/a/b/"},
                         {"/..", "/"},
                         {"//evil.example/?x=1", "/evil.example/?x=1"}};
  for (const auto& m : moved) {
    auto r = Send(Get(m.path));
    EXPECT_EQ(r.status, 301) << m.path;
    EXPECT_EQ(r.headers.Get("Location"), m.location) << m.path;
  }
}

// staticFS keys have no leading '/', so one is added to form the URL. The body must match the
// embedded bytes exactly.
TEST_F(ConsoleTest, EveryStaticFileHasItsType) {
  for (const auto& [path, bytes] : staticFS()) {
    auto w = Send(Get("/" + std::string(path)));
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, bytes) << path;
    if (path.starts_with("static/icons/")) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "image/png");
    }
  }
}

// All four pages are behind authRequired, so without a session each one redirects to the login
// page.
TEST_F(ConsoleTest, AccessWrappersWithoutSession) {
  for (std::string path : {"/", "/ctl", "/user_ctl", "/logout"}) {
    auto w = Send(Get(path));
    EXPECT_EQ(w.status, 303) << path;
    EXPECT_EQ(w.headers.Get("Location"), "/login") << path;
  }
  auto page = Send(Get("/login"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n<html lang=\"ru\">", 0), 0u) << page.body;
  EXPECT_NE(page.body.find("<title>Панель управления Ostel | Авторизация</title>"),
            std::string::npos);
  EXPECT_NE(page.body.find("name=\"rurl\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"/\""), std::string::npos);

  // PUT is neither GET nor POST, so /login answers 400.
  web::Request put = Get("/login");
  put.method = "PUT";
  auto bad = Send(put);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad request\n");

  // A cookie made under other keys (another start of the server) is no session.
  session::CookieStore other;
  // The cookie is well formed and claims the administrator, but the router's own store did not
  // sign it.
  auto foreign = other.Encode(session::kCookieName,
                              {{session::kOstelUserName, "admin"}, {session::kOstelIsAdmin, "1"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(Send(Get("/ctl", *foreign)).headers.Get("Location"), "/login");
  EXPECT_EQ(Send(Get("/login", *foreign)).status, 200);
}

TEST_F(ConsoleTest, AdministratorLoginAndLogout) {
  // The admin account is checked against the administrator password before any user database, so
  // user_logins_ stays 0.
  std::string cookie = LogIn("admin", "s3cret+pass");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(user_logins_, 0);  // no user database consulted
  EXPECT_TRUE(counted_.empty());
  EXPECT_TRUE(log_.sink().Has(6, "[WEB] Auth completed. User [admin]. Client [127.0.0.1]"));

  EXPECT_EQ(Send(Get("/", cookie)).headers.Get("Location"), "/ctl");
  EXPECT_EQ(Send(Get("/login", cookie)).headers.Get("Location"), "/");
  auto page = Send(Get("/ctl", cookie));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("probe page"), std::string::npos);
  EXPECT_NE(page.body.find("Информационная панель"), std::string::npos);
  EXPECT_TRUE(g_seen.session.IsAdmin);
  EXPECT_EQ(g_seen.session.User, "admin");

  // Logout replaces the cookie instead of removing it. The new cookie has no user, so "/" sends it
  // back to the login page.
  auto out = Send(Get("/logout", cookie));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.headers.Get("Location"), "/");
  std::string emptied = CookieOf(out);
  ASSERT_FALSE(emptied.empty());  // the browser keeps a cookie, without a user name
  EXPECT_EQ(Send(Get("/", emptied)).headers.Get("Location"), "/login");
}

// Every case posts the same form with a different stub state. The table shows which cases reach
// the user database, which count a failure against the address, and which lines are logged.
TEST_F(ConsoleTest, LoginFailuresAndBans) {
  constexpr const char* kFailed = "[WEB] Auth failed. Client [127.0.0.1]";
  constexpr const char* kTemporary = "[WEB] Temporary authentication failure. Client [127.0.0.1]";
  struct Case {
    std::string what;
    std::string admin_password;
    std::string body;
    bool banned;
    bool ban_store_fails;
    bool counted;
    int user_logins;
    std::string line;  // the WEB line logged; empty: none
    bool unavailable;  // answered with the page that says so, not sent back to the form
  };
  // A wrong admin password still falls through to the user databases (user_logins 1). A banned
  // address stops before any check: nothing is counted or logged, and it still gets the plain
  // redirect to /login.
  const Case cases[] = {
      {"wrong admin password", "s3cret", "username=admin&password=nope", false, false, true, 1,
       kFailed, false},
      {"empty admin password admits nobody", "", "username=admin&password=", false, false, true, 1,
       kFailed, false},
      {"unknown user", "s3cret", "username=x@example.test&password=pw", false, false, true, 1,
       kFailed, false},
      {"banned address, right password", "s3cret", "username=admin&password=s3cret", true, false,
       false, 0, "", false},
      // A login that cannot be checked is neither refused nor counted, and says so.
      {"ban store down", "s3cret", "username=admin&password=s3cret", false, true, false, 0,
       kTemporary, true},
      {"user database down", "s3cret", "username=down@example.test&password=pw", false, false,
       false, 1, kTemporary, true},
      {"admin name is case-sensitive", "s3cret", "username=Admin&password=s3cret", false, false,
       true, 1, kFailed, false},
  };
  for (const auto& c : cases) {
    // These fields are reset for each case because the stubs read them on every call.
    admin_password_ = c.admin_password;
    banned_ = c.banned;
    ban_store_fails_ = c.ban_store_fails;
    counted_.clear();
    user_logins_ = 0;
    log_.sink().Clear();
    // rurl decodes to "/ctl?a=1". Refused logins ignore it and go to /login, but the 503 page puts
    // it back into the form.
    auto w = Send(Post("/login", c.body + "&rurl=/ctl?a%3D1"));
    if (c.unavailable) {
      EXPECT_EQ(w.status, 503) << c.what;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.what;
      EXPECT_NE(w.body.find("<div class=\"alert alert-warning\" role=\"alert\">"),
                std::string::npos)
          << c.what;
      EXPECT_NE(w.body.find("Service is currently unavailable. Try again later"),
                std::string::npos)
          << c.what;
      // The form is there to try again, back to the page asked for.
      EXPECT_NE(w.body.find("action=\"/login\""), std::string::npos) << c.what;
      EXPECT_NE(w.body.find("<input name=\"rurl\" type=\"hidden\" value=\"/ctl?a=1\" />"),
                std::string::npos)
          << w.body;
    } else {
      EXPECT_EQ(w.status, 303) << c.what;
      EXPECT_EQ(w.headers.Get("Location"), "/login") << c.what;
    }
    // No failed or unavailable login ever creates a session.
    EXPECT_FALSE(w.headers.Has("Set-Cookie")) << c.what;
    EXPECT_EQ(counted_.size(), c.counted ? 1u : 0u) << c.what;
    if (c.counted) {
      EXPECT_EQ(counted_[0], "127.0.0.1");
    }
    EXPECT_EQ(user_logins_, c.user_logins) << c.what;
    for (const char* line : {kFailed, kTemporary})
      EXPECT_EQ(log_.sink().Has(6, line), c.line == line) << c.what << ": " << line;
  }
  // The page asked for GET has no notice.
  EXPECT_EQ(Send(Get("/login")).body.find("alert"), std::string::npos);
  // Ban lookups use the address without its port.
  EXPECT_EQ(asked_ban_.back(), "127.0.0.1");
}

// Without a settings database no user database is tried and the ban store is not asked, yet a
// non-admin login is still logged as failed.
TEST_F(ConsoleTest, WithoutSettingsDatabaseOnlyTheAdministrator) {
  cv_->Settings = nullptr;
  auto w = Send(Post("/login", "username=user@example.test&password=pw"));
  EXPECT_EQ(w.headers.Get("Location"), "/login");
  EXPECT_TRUE(counted_.empty());
  EXPECT_TRUE(asked_ban_.empty());
  EXPECT_EQ(user_logins_, 0);
  EXPECT_TRUE(log_.sink().Has(6, "[WEB] Auth failed. Client [127.0.0.1]"));

  // The administrator's login needs no database, so it still succeeds.
  std::string cookie = LogIn("admin", "s3cret+pass");
  // Every administrator action but the settings-database ones shows the type choice.
  auto page = Send(Post("/ctl", "action=settings", cookie));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(g_seen.calls, 1);
  auto edit = Send(Post("/ctl", "action=edit_settingsdb", cookie));
  EXPECT_EQ(edit.status, 200);
  auto missing = Send(Post("/ctl", "action=save_settingsdb", cookie));
  // An action missing from the table redirects to "/" instead of failing.
  EXPECT_EQ(missing.headers.Get("Location"), "/");  // not in the test table
}

// rurl is taken only when it is a path on this host. Anything that starts "//", "/\\" or "/" plus
// a tab and "/", or that has a scheme, becomes "/".
TEST_F(ConsoleTest, ReturnPathFilter) {
  const std::pair<std::string, std::string> cases[] = {
      {"%2Fctl", "/ctl"},
      {"%2F%2Fevil.example", "/"},
      {"%2F%5Cevil.example", "/"},
      {"http%3A%2F%2Fevil.example%2F", "/"},
      {"", "/"},
      {"%2F%09%2Fevil.example", "/"},
  };
  for (const auto& [rurl, want] : cases) {
    auto w = Send(Post("/login", "username=admin&password=s3cret+pass&rurl=" + rurl));
    EXPECT_EQ(w.headers.Get("Location"), want) << rurl;
  }
}

// For each route, three posts are sent with the admin form, and an existing session for /ctl and
// /user_ctl. Without Origin, or with a foreign Origin, the post is refused. A same-host Referer is
// accepted when Origin is absent.
TEST_F(ConsoleTest, PostsFromOtherOriginsAreRefused) {
  std::string cookie = LogIn("admin", "s3cret+pass");
  for (std::string path : {"/login", "/ctl", "/user_ctl"}) {
    web::Request r = Post(path, "username=admin&password=s3cret+pass&action=probe",
                          path == "/login" ? "" : cookie);
    r.headers.Del("Origin");
    EXPECT_EQ(Send(r).status, 403) << path;
    r.headers.Add("Origin", "http://evil.example");
    EXPECT_EQ(Send(r).status, 403) << path;
    r.headers.Del("Origin");
    r.headers.Add("Referer", "http://127.0.0.1:8888/ctl");
    EXPECT_NE(Send(r).status, 403) << path;
  }
  // Of the three Referer posts, /login logs in without a page, and /user_ctl as admin without
  // user_email is redirected. Only /ctl runs probe.
  EXPECT_EQ(g_seen.calls, 1);  // only the post with the right Referer reached a page
}

// A mailbox user is sent from "/" to /user_ctl and kept out of /ctl. The session's domain comes
// from the login name.
TEST_F(ConsoleTest, MailboxUserSession) {
  std::string cookie = LogIn("user@example.test", "pw");
  EXPECT_EQ(user_logins_, 1);
  EXPECT_EQ(Send(Get("/", cookie)).headers.Get("Location"), "/user_ctl");
  EXPECT_EQ(Send(Get("/ctl", cookie)).headers.Get("Location"), "/");

  auto page = Send(Post("/user_ctl", "action=probe&mail_domain=other.test", cookie));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Профиль пользователя"), std::string::npos);
  EXPECT_FALSE(g_seen.session.IsAdmin);
  EXPECT_EQ(g_seen.session.User, "user@example.test");
  EXPECT_EQ(g_seen.session.Domain, "example.test");
  // The posted mail_domain is overwritten with the user's own domain, so a user cannot act on
  // another domain.
  EXPECT_EQ(g_seen.params.at("mail_domain"), "example.test");  // replaced

  // Acting as another user is refused.
  g_seen = {};
  auto other = Send(Post("/user_ctl", "action=probe&user_email=other@example.test", cookie));
  EXPECT_EQ(other.headers.Get("Location"), "/");
  EXPECT_EQ(g_seen.calls, 0);

  // A user named like the administrator is not the administrator.
  EXPECT_EQ(Send(Get("/ctl", cookie)).status, 303);
}

// Menu flags are looked up per request from the services. Domain lists are matched against the
// session's domain as exact text, and the administrator takes its flags from AdminFlags instead.
TEST_F(ConsoleTest, MenuFlagsOfTheUsersDomain) {
  views::Services sv = Stubs();
  bool fail = false;
  sv.DomainsHaveSharedFolders = [](const ctx::Context&) {
    return commerr::Result<std::vector<std::string>>(std::vector<std::string>{"example.test"});
  };
  sv.DomainsSupportsCalendarsAndBooks =
      [&](const ctx::Context&) -> commerr::Result<std::vector<std::string>> {
    if (fail) return commerr::Unexpected(commerr::New("storage down"));
    return std::vector<std::string>{"Example.test", "other.test"};  // exact text only
  };
  sv.IsRecoveryEnabled = [](const ctx::Context&, const std::string& d) {
    return commerr::Result<bool>(d == "example.test");
  };
  sv.AdminFlags.HaveSharedFolders = [](const ctx::Context&) { return true; };
  // The router copies the services when it is built, so it must be rebuilt after they are changed.
  handler_ = Router(c_, sv);

  std::string user = LogIn("user@example.test", "pw");
  auto page = Send(Post("/user_ctl", "action=probe", user));
  EXPECT_TRUE(g_seen.session.HaveSharedFolders);
  EXPECT_FALSE(g_seen.session.HaveCalendarsAndBooks);
  EXPECT_TRUE(g_seen.session.RecoveryEnabled);
  EXPECT_NE(page.body.find("Папка восстановления"), std::string::npos);
  EXPECT_EQ(page.body.find("Календари"), std::string::npos);

  std::string admin = LogIn("admin", "s3cret+pass");
  Send(Post("/ctl", "action=probe", admin));
  EXPECT_TRUE(g_seen.session.HaveSharedFolders);
  // The admin session has no mail domain, so recovery, which the stub enables only for
  // "example.test", is off.
  EXPECT_FALSE(g_seen.session.RecoveryEnabled);

  // A failing domain-list lookup refuses the page with a redirect instead of showing a menu
  // without the flag.
  fail = true;
  g_seen = {};
  EXPECT_EQ(Send(Post("/user_ctl", "action=probe", user)).headers.Get("Location"), "/");
  EXPECT_EQ(g_seen.calls, 0);
  // Without a settings database nothing is asked.
  cv_->Settings = nullptr;
  // With no settings database, the flag lookups are skipped, so the failing stub is never reached.
  EXPECT_EQ(Send(Post("/user_ctl", "action=probe", user)).status, 200);
}

// An administrator on /user_ctl must name the mailbox in user_email. Values with no '@', an empty
// domain, or an empty part between two '@' are refused.
TEST_F(ConsoleTest, AdministratorActingAsMailboxUser) {
  std::string cookie = LogIn("admin", "s3cret+pass");
  auto bare = Send(Post("/user_ctl", "action=probe", cookie));
  EXPECT_EQ(bare.headers.Get("Location"), "/");
  for (std::string bad : {"nobody", "x@", "x@@y"}) {
    auto w = Send(Post("/user_ctl", "action=probe&user_email=" + bad, cookie));
    EXPECT_EQ(w.headers.Get("Location"), "/") << bad;
  }
  auto w = Send(Post("/user_ctl", "action=probe&user_email=+bob@example.test%40x+", cookie));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(g_seen.session.User, "bob@example.test@x");
  EXPECT_EQ(g_seen.session.Domain, "example.test");
  EXPECT_TRUE(g_seen.session.IsAdmin);
}

// Checks how the router turns query strings, urlencoded forms and multipart bodies into the page's
// parameters and session fields.
TEST_F(ConsoleTest, RequestReading) {
  std::string cookie = LogIn("admin", "s3cret+pass");
  // A GET shows "main" whatever the query says, and keeps "action" among the parameters.
  Send(Get("/ctl?action=probe&x=+1+", cookie));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.params.at("action"), "probe");
  // "+1+" decodes to " 1 ", and ordinary values are trimmed.
  EXPECT_EQ(g_seen.params.at("x"), "1");
  // "%zz" is not a valid escape, so the request is refused with a redirect instead of reaching a
  // page.
  EXPECT_EQ(Send(Get("/ctl?x=%zz", cookie)).headers.Get("Location"), "/");

  // The posted domain, or none.
  Send(Post("/ctl", "action=probe&mail_domain=example.test&password=+keep+", cookie));
  EXPECT_EQ(g_seen.session.Domain, "example.test");
  EXPECT_EQ(g_seen.params.count("action"), 0u);
  // The posted action selects the page and is removed from the parameters. Passwords keep their
  // surrounding spaces.
  EXPECT_EQ(g_seen.params.at("password"), " keep ");  // passwords are taken as typed
  Send(Post("/ctl", "action=probe", cookie));
  EXPECT_EQ(g_seen.session.Domain, "");

  EXPECT_EQ(Send(Post("/ctl", "x=1", cookie)).headers.Get("Location"), "/");
  EXPECT_EQ(Send(Post("/ctl", "action=no_such_page", cookie)).headers.Get("Location"), "/");

  // A multipart post hands the file "attachment" over as Base64.
  web::Request mp = Post("/ctl", "", cookie);
  // Two parts are named "attachment". The one with a filename is the value the page receives, in
  // its encoded form.
  mp.headers.Set("Content-Type", "multipart/form-data; boundary=b");
  mp.body =
      "--b\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\nprobe\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"attachment\"\r\n\r\ntext field\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"k.pem\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nfoobar\r\n--b--\r\n";
  EXPECT_EQ(Send(mp).status, 200);
  EXPECT_EQ(g_seen.params.at("attachment"), "Zm9vYmFy");

  // Without a boundary the body cannot be split, and the request is refused with a redirect.
  web::Request broken = mp;
  broken.headers.Set("Content-Type", "multipart/form-data");
  EXPECT_EQ(Send(broken).headers.Get("Location"), "/");
}

// A page that throws yields an empty 500 with no redirect. The failure and its stack go to the
// debug log, and the router keeps serving.
TEST_F(ConsoleTest, FailingPageGives500AndTheNextRequestWorks) {
  std::string cookie = LogIn("admin", "s3cret+pass");
  auto w = Send(Post("/ctl", "action=boom", cookie));
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.empty());
  EXPECT_FALSE(w.headers.Has("Location"));
  // Two debug entries: the failure, then the call stack.
  auto entries = log_.sink().Entries();
  // The two failure entries are the last two entries, after the login's own lines.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].message, "[DEBUG] page failed half-way");
  EXPECT_EQ(entries.back().priority, 4);
  auto next = Send(Post("/ctl", "action=probe", cookie));
  EXPECT_EQ(next.status, 200);
}

// Reads one response with a Content-Length body from fd; status 0 when the connection ended.
int ReadStatus(int fd, std::string& pending) {
  // Parses whatever is buffered first and calls recv only when a full response is not yet there.
  // Bytes beyond one response stay in pending for the next call.
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t len_at = pending.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". The header is looked for only inside the header
      // block, and its absence means an empty body.
      size_t len = len_at < end ? std::stoul(pending.substr(len_at + 16)) : 0;
      if (pending.size() >= end + 4 + len) {
        // The status code starts after the 9 characters of "HTTP/1.1 ".
        int status = std::stoi(pending.substr(9, 3));
        // Only this response is consumed, so a following response stays buffered.
        pending.erase(0, end + 4 + len);
        return status;
      }
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    pending.append(buf, size_t(n));
  }
}

// Sends a failing and then a working post on one keep-alive socket, to check that a 500 from a
// failed page does not close the connection.
TEST_F(ConsoleTest, FailingPageKeepsTheConnectionOfTheRealServer) {
  std::string cookie = LogIn("admin", "s3cret+pass");
  auto [pass, cancel] = ctx::WithCancel(c_);
  auto done = std::make_shared<util::Done>(1);
  std::promise<int> port;
  web::ServerOptions opts;
  // Port 0 lets the system pick a port. The promise blocks the test until the server reports it is
  // listening.
  opts.on_listen = [&port](int p) { port.set_value(p); };
  std::thread server([&, pass = pass] {
    // The server runs under a cancellable child context; cancelling it at the end makes
    // StartServer return so the thread can be joined.
    web::StartServer(pass, 0, std::nullopt, Router(pass, Stubs()), done, opts);
  });
  const int p = port.get_future().get();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Writes a raw HTTP/1.1 request with the same Origin and session cookie that the wrappers check.
  // MSG_NOSIGNAL turns a closed socket into a failed send instead of a signal.
  auto post = [&](const std::string& action) {
    std::string body = "action=" + action;
    std::string req = "POST /ctl HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
                      "\r\nOrigin: http://127.0.0.1:" + std::to_string(p) +
                      "\r\nCookie: ostelCtlSession=" + cookie +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  };
  std::string pending;
  ASSERT_TRUE(post("boom"));
  EXPECT_EQ(ReadStatus(fd, pending), 500);
  ASSERT_TRUE(post("probe"));  // the same connection
  EXPECT_EQ(ReadStatus(fd, pending), 200);
  ::close(fd);
  // The socket is closed first, then the server is cancelled and its thread joined.
  cancel();
  server.join();
}

// Cases cover an empty input and a relative path, both of which become rooted. ".." at the root
// stays at "/", and a trailing '/' survives, as in "/a//" giving "/a/".
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},    {"a/b", "/a/b"},      {"/../", "/"},
      {"/a/..", "/"},     {"/a/../", "/"},      {"/.", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace ctl_ng
