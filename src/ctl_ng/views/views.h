// The console's HTTP handlers: the root page, login and logout, and the two console
// addresses "/ctl" (administrator) and "/user_ctl" (mailbox users). The router puts its
// access wrappers in front of them.
#pragma once

#include <string>
#include <string_view>

#include "ctl_ng/structs/session.h"
#include "ctl_ng/views/services.h"
#include "web/server.h"

namespace ctl_ng::views {

// The logged-in state of a request, read from the session cookie: the user's name (empty
// when not logged in) and whether the administrator's login made the session.
struct LoginState {
  std::string user;
  bool admin = false;
};
LoginState LoggedIn(const web::Request& r);

// "/": the administrator goes on to "/ctl", everyone else to "/user_ctl".
void Index(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w);
// "/login": the form (GET) and its handling (POST).
void Login(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w);
// "/logout": empties the session.
void Logout(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w);
// The complete login page, with redirectUrl in the hidden field "rurl".
std::string constructLoginPage(std::string_view redirectUrl);

// "/ctl" and "/user_ctl".
void MainCtl(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w);
void UserCtl(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w);

// Fills HaveSharedFolders, HaveCalendarsAndBooks and RecoveryEnabled of a mailbox user's
// session for its Domain; nothing without a settings database.
commerr::Error setUserCtlSession(const Services& sv, const ctx::Context& c, structs::Session& s);

}  // namespace ctl_ng::views
