// The one login routine of every user login (IMAP, SMTP AUTH, DAV Basic, console): a plain
// mailbox login, or the master-user form "target<sep>master", in which a master user opens
// another user's mailbox with the master user's own password.
#pragma once

#include <functional>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace util {

// "invalid master user login format": a master-user login with an empty side.
extern const commerr::Error ErrInvalidMasterUserLogin;
// "auth failed": the check refused the password.
extern const commerr::Error ErrAuthFailed;
// "user mailbox for master-user not found": the mailbox lookup answered nothing.
extern const commerr::Error ErrMasterUserMailboxNotFound;

// Checks name and password; master is set for the master user of a master-user login.
// False refuses the login (a wrong password, a name the database does not know); an error
// means the database could not be asked, which says nothing about the password.
using AuthCheckFunc = std::function<commerr::Result<bool>(
    const ctx::Context&, const std::string& name, const std::string& password, bool master)>;
// The mailbox address of an address, as the user database knows it; empty when it knows no
// such mailbox, an error only when it could not be asked.
using FindMailboxFunc =
    std::function<commerr::Result<std::string>(const ctx::Context&, const std::string& address)>;

struct AuthResult {
  // The mailbox the session works on.
  std::string User;
  // The master user's name as typed (trimmed); empty for a plain login.
  std::string MasterUser;
};

// Reads the separator MasterUserSep. A login without it is plain: check(login, password,
// false), then find(login). With it, the text before its first occurrence is the target
// mailbox and the text up to the next occurrence the master user, both trimmed:
// check(master, password, true), then find(target). An empty separator admits plain
// logins only.
// A refused login is answered by one of the three errors above (see IsLoginRefusal); any
// other error is a settings or user-database read that failed.
commerr::Result<AuthResult> AuthHelper(const ctx::Context& c, const std::string& login,
                                       const std::string& credentials, const AuthCheckFunc& check,
                                       const FindMailboxFunc& find);

// Whether an error of AuthHelper refuses the credentials. Only a refusal is a failed login
// (answered as wrong and counted towards a ban); a lookup that failed is a temporary
// failure the client may retry at once, and never counts.
bool IsLoginRefusal(const commerr::Error& e);

}  // namespace util
