/*
 * Holds the login middleware and the principal guard. Credentials are parsed, the client address
 * is checked against bans, and the login is asked of the injected services. The result is stored
 * as three context values that GetUser and GetDomain read back. DAVUserPathCheck compares the path
 * with that stored user, so it must run after the login.
 */
#include "dav/middlewares/middlewares.h"

#include <cctype>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "plugins/actions/userdb/userdb.h"
#include "security/bans.h"
#include "server/listener.h"

namespace middlewares {

namespace {

// Gives an empty string both when the key is absent and when it holds something other than a
// std::string.
std::string ValueOf(const ctx::Context& c, const char* key) {
  const std::any* v = c.Value(key);
  if (!v) return {};
  const std::string* s = std::any_cast<std::string>(v);
  return s ? *s : std::string();
}

void Challenge(web::Response& w) {
  w.status = 401;
  // The challenge header goes only with a 401; every other refusal uses Empty and sends no header.
  w.headers.Set("WWW-Authenticate", "Basic realm=OstelWebServices");
  w.body.clear();
}

void Empty(web::Response& w, int status) {
  w.status = status;
  w.body.clear();
}

}  // namespace

std::string GetUser(const ctx::Context& c) { return ValueOf(c, kUserKey); }
std::string GetDomain(const ctx::Context& c) { return ValueOf(c, kDomainKey); }

std::optional<std::string> DomainOf(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 1);
  // Example: "a@b@c" gives "b", and "bob@" gives an empty domain, which is still a value.
  return std::string(rest.substr(0, rest.find('@')));
}

std::optional<ctx::Context> WithLogin(const ctx::Context& c, const std::string& user,
                                      const std::string& master_user) {
  auto domain = DomainOf(user);
  if (!domain) return std::nullopt;
  // The three values are layered one on another, so the returned context holds all of them while c
  // itself is not touched.
  ctx::Context out = ctx::WithValue(c, kUserKey, user);
  out = ctx::WithValue(out, kMasterUserKey, master_user);
  return ctx::WithValue(out, kDomainKey, *domain);
}

LoginServices DefaultLoginServices() {
  LoginServices s;
  s.IsBanned = [](const ctx::Context& c, const std::string& ip) {
    return security::IsBanned(c, ip);
  };
  s.AuthFailed = [](const ctx::Context& c, const std::string& ip) {
    return security::AuthFailed(c, ip);
  };
  s.Login = [](const ctx::Context& c, const std::string& login, const std::string& password) {
    return util::AuthHelper(c, login, password, plugins::actions::userdb::Auth,
                            plugins::actions::userdb::LoginMailbox);
  };
  return s;
}

Middleware NewAuth(LoginServices services) {
  // The services are moved into the closure, so the middleware keeps its own copies for every
  // request it handles.
  return [sv = std::move(services)](const ctx::Context& c, const web::Request& r, web::Response& w,
                                    const Next& next) {
    auto creds = ParseBasicAuth(r.headers.Get("Authorization"));
    if (!creds) {
      Challenge(w);
      return;
    }
    const std::string ip = server::ClientAddress(r.remote_addr);
    // A banned address is turned away before its password is looked at. A ban list that
    // cannot be read is a database that is down, as is a login that cannot be checked.
    auto banned = sv.IsBanned(c, ip);
    // A failed ban check answers 503 before any password is read, and AuthFailed is not called.
    if (!banned) {
      journal::Debug(c, commerr::Trace(banned.error()));
      Empty(w, 503);
      return;
    }
    if (*banned) {
      Empty(w, 403);
      return;
    }
    auto login = sv.Login(c, creds->login, creds->password);
    if (!login) {
      journal::Debug(c, commerr::Trace(login.error()));
      // Only a refusal counts towards a ban; any other login error is treated as an outage.
      if (!util::IsLoginRefusal(login.error())) {
        Empty(w, 503);
        return;
      }
      auto now_banned = sv.AuthFailed(c, ip);
      // When the counting itself fails, the error is logged and the client gets the ordinary 401
      // challenge, not 403.
      if (!now_banned) journal::Debug(c, commerr::Trace(now_banned.error()));
      if (now_banned && *now_banned) {
        Empty(w, 403);
      } else {
        Challenge(w);
      }
      return;
    }
    auto logged_in = WithLogin(c, helpers::utf8::AsciiLower(login->User), login->MasterUser);
    if (!logged_in) {
      journal::Debug(
          c, commerr::Trace(commerr::New("mailbox address without domain: " + login->User)));
      Empty(w, 500);
      return;
    }
    next(*logged_in);
  };
}

void Auth(const ctx::Context& c, const web::Request& r, web::Response& w, const Next& next) {
  // Built once, on the first request, with the real services; later calls reuse it.
  static const Middleware auth = NewAuth(DefaultLoginServices());
  auth(c, r, w, next);
}

void DAVUserPathCheck(const ctx::Context& c, const web::Request& r, web::Response& w,
                      const Next& next) {
  // Pieces: "" before the leading "/", the protocol, then the principal.
  std::string_view p = r.path;
  size_t first = p.find('/');
  // Example: "/caldav" has no second slash and passes untouched. "/caldav//calendars/" yields an
  // empty principal and passes too.
  size_t second = first == std::string_view::npos ? first : p.find('/', first + 1);
  if (second != std::string_view::npos) {
    std::string_view principal = p.substr(second + 1);
    principal = principal.substr(0, principal.find('/'));
    if (!principal.empty() && principal != GetUser(c)) {
      Empty(w, 403);
      return;
    }
  }
  next(c);
}

}  // namespace middlewares
