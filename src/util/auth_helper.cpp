/*
 * Authenticates a login that may name a master user: with the configured separator,
 * "target<sep>master" checks the credentials against master and then finds target's mailbox.
 * Without the separator, the whole login is both checked and looked up. IsLoginRefusal picks out
 * the three refusal errors defined here from any other failure.
 */
#include "util/auth_helper.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/ostelsettings/settings.h"

namespace util {

const commerr::Error ErrInvalidMasterUserLogin = commerr::New("invalid master user login format");
const commerr::Error ErrAuthFailed = commerr::New("auth failed");
const commerr::Error ErrMasterUserMailboxNotFound =
    commerr::New("user mailbox for master-user not found");

commerr::Result<AuthResult> AuthHelper(const ctx::Context& c, const std::string& login,
                                       const std::string& credentials, const AuthCheckFunc& check,
                                       const FindMailboxFunc& find) {
  auto sep = ctx_funcs::GetCtxParams(c)->Auth->MasterUserSep.Get(c);
  if (!sep) return commerr::Err(sep.error());

  std::string check_name = login;
  std::string lookup_name = login;
  std::string master;
  // An empty separator turns master logins off entirely.
  size_t first = sep->empty() ? std::string::npos : login.find(*sep);
  if (first != std::string::npos) {
    size_t rest = first + sep->size();
    // Anything after a second separator is dropped. With "*", "ann * admin * x" gives target "ann"
    // and master "admin" after trimming.
    size_t second = login.find(*sep, rest);
    std::string target(helpers::utf8::TrimSpace(std::string_view(login).substr(0, first)));
    master = std::string(helpers::utf8::TrimSpace(std::string_view(login).substr(
        rest, second == std::string::npos ? std::string::npos : second - rest)));
    if (target.empty() || master.empty()) return commerr::Unexpected(ErrInvalidMasterUserLogin);
    check_name = master;
    lookup_name = target;
  }

  // The last argument tells check whether this is a master-user login.
  auto ok = check(c, check_name, credentials, first != std::string::npos);
  if (!ok) return commerr::Err(ok.error());
  if (!*ok) return commerr::Unexpected(ErrAuthFailed);

  auto user = find(c, lookup_name);
  if (!user) return commerr::Err(user.error());
  // An empty mailbox name counts as not found, for plain logins as well as master logins.
  if (user->empty()) return commerr::Err(ErrMasterUserMailboxNotFound);
  return AuthResult{std::move(*user), std::move(master)};
}

bool IsLoginRefusal(const commerr::Error& e) {
  return commerr::Is(e, ErrAuthFailed) || commerr::Is(e, ErrInvalidMasterUserLogin) ||
         commerr::Is(e, ErrMasterUserMailboxNotFound);
}

}  // namespace util
