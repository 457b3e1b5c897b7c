// The login and the principal guard in front of the DAV handlers. Every request carries
// HTTP Basic credentials; nothing of a login outlives its request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "util/auth_helper.h"
#include "web/server.h"

namespace middlewares {

// Runs the rest of the chain with the given context.
using Next = std::function<void(const ctx::Context&)>;
// Either answers (and does not call next) or calls next.
using Middleware =
    std::function<void(const ctx::Context&, const web::Request&, web::Response&, const Next&)>;

// The context values of a login.
inline constexpr const char* kUserKey = "user";
inline constexpr const char* kMasterUserKey = "master_user";
inline constexpr const char* kDomainKey = "domain";

// The logged-in mailbox (lower case) and its mail domain; empty without a login.
std::string GetUser(const ctx::Context& c);
std::string GetDomain(const ctx::Context& c);

// The domain of an address: the text after its first "@" up to a second one; none
// without "@".
std::optional<std::string> DomainOf(std::string_view address);
// c with the login's three values; none when the address has no "@".
std::optional<ctx::Context> WithLogin(const ctx::Context& c, const std::string& user,
                                      const std::string& master_user);

struct BasicCredentials {
  std::string login;
  std::string password;
};
// The credentials of an Authorization header: the scheme "Basic" in any case and one
// blank, then standard padded Base64 of the login, ":" and the password (split at the first
// colon). None for any other header, one that does not decode, or one without a colon.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// What the login asks of the rest of the server; the defaults are the real ones.
struct LoginServices {
  std::function<commerr::Result<bool>(const ctx::Context&, const std::string& ip)> IsBanned;
  std::function<commerr::Result<bool>(const ctx::Context&, const std::string& ip)> AuthFailed;
  std::function<commerr::Result<util::AuthResult>(const ctx::Context&, const std::string& login,
                                                  const std::string& password)>
      Login;
};
LoginServices DefaultLoginServices();

// The login of every request. Without usable credentials: 401 with the Basic challenge,
// nothing counted. A banned client address: 403, empty, before the password is looked at.
// A refused login (util::IsLoginRefusal) counts towards a ban of the address: 403 when it
// bans it, else 401. A ban check or a login that could not be made (a database is down):
// 503, empty, nothing counted. A mailbox address without "@": 500. Otherwise the rest of the chain
// runs with "user" (lower case), "master_user" and "domain".
Middleware NewAuth(LoginServices services);
void Auth(const ctx::Context& c, const web::Request& r, web::Response& w, const Next& next);

// Below /caldav/ and /carddav/ only the caller's own principal: a non-empty second segment
// of the decoded path must equal "user" byte for byte, else 403 with an empty body.
void DAVUserPathCheck(const ctx::Context& c, const web::Request& r, web::Response& w,
                      const Next& next);

}  // namespace middlewares
