// Login, logout and the root page.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "ctl_ng/form/form.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/session/store.h"
#include "ctl_ng/views/http.h"
#include "ctl_ng/views/views.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/htmlbuilder/htmlbuilder.h"
#include "libs/journal/journal.h"
#include "logutils/logutils.h"
#include "util/auth_helper.h"

namespace ctl_ng::views {

namespace hb = htmlbuilder;

namespace {

constexpr const char* kAdmin = "admin";
// Shown above the form when a login could not be checked.
constexpr const char* kUnavailable = "Service is currently unavailable. Try again later";

std::string First(const form::Fields& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

// Compares in time independent of where the texts differ.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsAdminLogin(const Services& sv, const std::string& user, const std::string& password) {
  if (user != kAdmin || !sv.AdminPassword) return false;
  const std::string want = sv.AdminPassword();
  return !want.empty() && SecretEquals(password, want);
}

void AuthFailedLine(const std::string& client) {
  logutils::WEBInfo(fmt::format("Auth failed. Client [{}]", client));
}

void TemporaryFailureLine(const std::string& client) {
  logutils::WEBInfo(fmt::format("Temporary authentication failure. Client [{}]", client));
}

// The login form; a notice, when given, above it.
std::string LoginPage(std::string_view redirectUrl, std::string_view notice) {
  hb::El form = hb::Tag(
      "form",
      {{"action", "/login"},
       {"method", "post"},
       {"accept-charset", "utf-8"},
       {"enctype", "application/x-www-form-urlencoded"}},
      {hb::BsInput("username", "Username", ""), hb::BsPassword("password", "Password"),
       hb::Hidden("rurl", redirectUrl), hb::Submit("Login", "btn btn-outline-primary btn-block")});
  hb::Children body;
  if (!notice.empty())
    body.push_back(
        hb::Div({{"class", "alert alert-warning"}, {"role", "alert"}}, {hb::Text(notice)}));
  body.push_back(form);
  hb::El page = hb::Html(
      {{"lang", "ru"}}, {macros::Head("Авторизация", nullptr, nullptr),
                         macros::BodyWithoutFooter(hb::Div({{"class", "container p-3"}}, body))});
  return "<!DOCTYPE html>\n" + page->Html(0);
}

// A login that could not be checked (the ban list or a user database could not be read) is
// neither refused nor counted: the form comes back with a word that the service is away, so
// that it is not taken for a wrong password.
void Unavailable(web::Response& w, std::string_view rurl) {
  w.status = 503;
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.body = LoginPage(SafeReturnPath(rurl), kUnavailable);
}

}  // namespace

LoginState LoggedIn(const web::Request& r) {
  auto d = session::Store().New(r);
  LoginState s;
  auto user = d.values.find(session::kOstelUserName);
  if (user != d.values.end()) s.user = user->second;
  auto admin = d.values.find(session::kOstelIsAdmin);
  s.admin = !s.user.empty() && admin != d.values.end() && admin->second == "1";
  return s;
}

std::string constructLoginPage(std::string_view redirectUrl) { return LoginPage(redirectUrl, ""); }

void Index(const Services&, const ctx::Context&, const web::Request& r, web::Response& w) {
  Redirect(r, w, LoggedIn(r).admin ? "/ctl" : "/user_ctl", 303);
}

void Login(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w) {
  if (r.method == "GET") {
    w.status = 200;
    w.headers.Set("Content-Type", "text/html; charset=utf-8");
    w.body = constructLoginPage("/");
    return;
  }
  if (r.method != "POST") {
    PlainError(w, "Bad request", 400);
    return;
  }

  auto f = form::ParseForm(r.method, r.query, r.headers.Get("Content-Type"), r.body);
  const std::string user = First(f.fields, "username");
  const std::string password = First(f.fields, "password");
  const std::string rurl = First(f.fields, "rurl");
  const std::string client = ClientAddress(r.remote_addr);

  std::string logged_in;
  bool admin = false;
  auto cv = ctx_funcs::GetCtxValues(c);
  if (cv->Settings) {
    // A banned address is sent back before its password is looked at.
    auto banned = sv.IsBanned ? sv.IsBanned(c, client) : commerr::Result<bool>(false);
    if (!banned) {
      journal::Debug(c, commerr::Trace(banned.error()));
      TemporaryFailureLine(client);
      Unavailable(w, rurl);
      return;
    }
    if (*banned) {
      Redirect(r, w, "/login", 303);
      return;
    }
    if (IsAdminLogin(sv, user, password)) {
      logged_in = kAdmin;
      admin = true;
    } else {
      UserLoginResult res;
      if (sv.UserLogin)
        res = sv.UserLogin(c, user, password);
      else
        res.err = commerr::New("no user database login in this build");
      if (res.err) journal::Debug(c, res.err);
      // A database that could not be asked said nothing of the password: not counted.
      if (res.err && !util::IsLoginRefusal(res.err)) {
        TemporaryFailureLine(client);
        Unavailable(w, rurl);
        return;
      }
      if (res.err || res.user.empty()) {
        AuthFailedLine(client);
        if (sv.AuthFailed) {
          if (auto counted = sv.AuthFailed(c, client); !counted)
            journal::Debug(c, commerr::Trace(counted.error()));
        }
        Redirect(r, w, "/login", 303);
        return;
      }
      logged_in = res.user;
    }
  } else if (IsAdminLogin(sv, user, password)) {
    logged_in = kAdmin;
    admin = true;
  } else {
    // Without a settings database only the administrator can log in, and nothing is counted.
    AuthFailedLine(client);
    Redirect(r, w, "/login", 303);
    return;
  }

  logutils::WEBInfo(fmt::format("Auth completed. User [{}]. Client [{}]", logged_in, client));
  const auto& store = session::Store();
  auto d = store.New(r);
  if (d.err && !session::IsCookieValueError(d.err)) journal::Debug(c, d.err);
  // Nothing of an earlier session is carried into the new one.
  session::Values values{{session::kOstelUserName, logged_in}};
  if (admin) values[session::kOstelIsAdmin] = "1";
  if (auto e = store.Save(r, w, values)) journal::Debug(c, e);
  Redirect(r, w, SafeReturnPath(rurl), 303);
}

void Logout(const Services&, const ctx::Context& c, const web::Request& r, web::Response& w) {
  const auto& store = session::Store();
  auto d = store.New(r);
  if (d.err && !session::IsCookieValueError(d.err)) journal::Debug(c, d.err);
  if (auto e = store.Save(r, w, {})) journal::Debug(c, e);
  Redirect(r, w, "/", 303);
}

}  // namespace ctl_ng::views
