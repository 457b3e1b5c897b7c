// What the console's request handlers call outside the console: the ban store, the login
// over the user databases, the INI administrator password and the facades behind the menu
// flags. The router fills it with the real ones; tests put stand-ins in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ctl_ng/actions/actions.h"
#include "ctl_ng/tools/tools.h"
#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace ctl_ng::views {

// What a login over the user databases gives: the mailbox the session works on and, for a
// master-user login, the master user's name.
struct UserLoginResult {
  std::string user;
  std::string master;
  commerr::Error err;
};

struct Services {
  std::function<commerr::Result<bool>(const ctx::Context&, const std::string& address)> IsBanned;
  std::function<commerr::Result<bool>(const ctx::Context&, const std::string& address)> AuthFailed;
  // The administrator password of the INI file; empty admits no administrator.
  std::function<std::string()> AdminPassword;
  // The login helper over the user databases; unset, no mailbox user can log in.
  std::function<UserLoginResult(const ctx::Context&, const std::string& login,
                                const std::string& password)>
      UserLogin;

  // Administrator menu flags that come from the mail storages.
  tools::StorageFlagSources AdminFlags;
  // Mailbox-user menu flags: the domains that offer shared folders, the domains that offer
  // calendars and address books, and whether a domain keeps deleted messages. Unset ones
  // answer "none" and false.
  std::function<commerr::Result<std::vector<std::string>>(const ctx::Context&)>
      DomainsHaveSharedFolders;
  std::function<commerr::Result<std::vector<std::string>>(const ctx::Context&)>
      DomainsSupportsCalendarsAndBooks;
  std::function<commerr::Result<bool>(const ctx::Context&, const std::string& domain)>
      IsRecoveryEnabled;

  // The action tables.
  const actions::Table* List = &actions::List();
  const actions::Table* UserList = &actions::UserList();
};

}  // namespace ctl_ng::views
