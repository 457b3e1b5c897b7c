// The two console addresses: reading a request into the parameters and the session record,
// dispatching its action and answering the page.
#include <algorithm>
#include <optional>

#include "ctl_ng/form/form.h"
#include "ctl_ng/macros/page.h"
#include "ctl_ng/views/http.h"
#include "ctl_ng/views/views.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/base64/base64.h"
#include "libs/journal/journal.h"

namespace ctl_ng::views {

namespace {

// Actions that work before a settings database is chosen.
bool WorksWithoutSettingsDb(std::string_view action) {
  return action == "edit_settingsdb" || action == "save_settingsdb" || action == "settingsdb_check";
}

// What Read gathers from a request: the action to dispatch, the remaining form fields, the session
// built for it, and the user name from the login cookie (empty when none). That name is kept apart
// from session.User, which a form may override.
struct Incoming {
  std::string action;
  actions::Params params;
  structs::Session session;
  std::string logged_in;
};

// The steps both addresses share. On failure the answer is already set.
std::optional<Incoming> Read(const ctx::Context& c, const web::Request& r, web::Response& w) {
  Incoming in;
  const LoginState login = LoggedIn(r);
  in.logged_in = login.user;
  // Every failure in Read logs the error, if there is one, and answers a 303 to the root, so
  // callers only return on nullopt.
  auto back = [&](const commerr::Error& e) -> std::optional<Incoming> {
    if (e) journal::Debug(c, e);
    Redirect(r, w, "/", 303);
    return std::nullopt;
  };

  if (r.method == "POST") {
    auto f = form::ParseForm(r.method, r.query, r.headers.Get("Content-Type"), r.body);
    if (f.err) return back(commerr::Trace(f.err));
    // Only the first uploaded file of the "attachment" field is kept, base64-encoded into the
    // plain fields so that actions see it as text.
    if (auto files = f.files.find("attachment"); files != f.files.end() && !files->second.empty()) {
      f.fields["attachment"] = {helpers::base64::Encode(files->second.front().content)};
    }
    in.params = tools::Form2map(f.fields);
    // The action is taken out of the parameters; a POST without one is sent back to the root.
    auto action = tools::PopFromMap("action", in.params);
    if (!action) return back(action.error());
    in.action = std::move(*action);
  } else {
    form::Fields fields;
    if (auto e = form::ParseQuery(r.query, fields)) return back(commerr::Trace(e));
    in.params = tools::Form2map(fields);
    // A GET always runs "main"; its query only supplies parameters.
    in.action = "main";
  }

  in.session.IsAdmin = login.admin;
  auto email = in.params.find("user_email");
  // Form2map has trimmed it.
  const std::string acting = email == in.params.end() ? std::string() : email->second;
  // An absent or empty user_email means acting as the logged-in user.
  in.session.User = acting.empty() ? login.user : acting;
  return in;
}

void AnswerPage(web::Response& w, std::string html) {
  w.status = 200;
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(html);
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

void MainCtl(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w) {
  auto in = Read(c, r, w);
  if (!in) return;
  auto cv = ctx_funcs::GetCtxValues(c);
  plaztk::tk::Result page;
  // Without a settings database only the three database actions are dispatched. Any other action
  // gets the database-type choice, or the unavailable page when that choice is not registered.
  if (!cv->Settings && !WorksWithoutSettingsDb(in->action)) {
    // A fresh server shows only the choice of its settings database.
    auto choice = sv.List->find("settingsdb_type");
    page = choice == sv.List->end() ? actions::Unavailable(c, in->session, in->params)
                                    : choice->second(c, in->session, in->params);
  } else {
    // In this branch only, the console session is set up before the action runs, and a failure
    // sends the user to the root.
    if (auto e = tools::SetCtlSession(c, in->session, sv.AdminFlags)) {
      journal::Debug(c, e);
      Redirect(r, w, "/", 303);
      return;
    }
    // A failed action is logged and answered with a redirect to the root rather than an error
    // page.
    auto res = actions::Do(*sv.List, c, in->session, in->action, in->params);
    if (!res) {
      journal::Debug(c, res.error());
      Redirect(r, w, "/", 303);
      return;
    }
    page = std::move(*res);
  }
  AnswerPage(w, macros::Page(in->session, page));
}

void UserCtl(const Services& sv, const ctx::Context& c, const web::Request& r, web::Response& w) {
  auto in = Read(c, r, w);
  if (!in) return;
  structs::Session& s = in->session;

  const std::string& user = s.User;
  size_t at = user.find('@');
  std::string domain;
  if (at != std::string::npos) {
    size_t next = user.find('@', at + 1);
    domain = user.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
  }
  if (domain.empty()) {
    Redirect(r, w, "/", 303);
    return;
  }
  s.Domain = domain;
  // A mailbox user acts only as itself, the administrator as anyone. Checked before any
  // lookup is made for the acting user.
  if (!s.IsAdmin && s.User != in->logged_in) {
    Redirect(r, w, "/", 303);
    return;
  }
  if (auto e = setUserCtlSession(sv, c, s)) {
    journal::Debug(c, e);
    Redirect(r, w, "/", 303);
    return;
  }
  // Overwrites any mail_domain the form sent, so actions see the domain of the acting user.
  in->params["mail_domain"] = s.Domain;
  auto res = actions::UserDo(*sv.UserList, c, s, in->action, in->params);
  if (!res) {
    journal::Debug(c, res.error());
    Redirect(r, w, "/", 303);
    return;
  }
  AnswerPage(w, macros::UserPage(s, *res));
}

commerr::Error setUserCtlSession(const Services& sv, const ctx::Context& c, structs::Session& s) {
  // Without a settings database no flag is looked up, and the session keeps its defaults.
  if (!ctx_funcs::GetCtxValues(c)->Settings) return {};
  // Each service may be unset; its flag is then left as it was.
  if (sv.DomainsHaveSharedFolders) {
    auto domains = sv.DomainsHaveSharedFolders(c);
    if (!domains) return commerr::Trace(domains.error());
    s.HaveSharedFolders = Contains(*domains, s.Domain);
  }
  if (sv.DomainsSupportsCalendarsAndBooks) {
    auto domains = sv.DomainsSupportsCalendarsAndBooks(c);
    if (!domains) return commerr::Trace(domains.error());
    s.HaveCalendarsAndBooks = Contains(*domains, s.Domain);
  }
  if (sv.IsRecoveryEnabled) {
    auto on = sv.IsRecoveryEnabled(c, s.Domain);
    // The flag is false when the check fails, and the failure is then returned.
    s.RecoveryEnabled = on && *on;
    if (!on) return commerr::Trace(on.error());
  }
  return {};
}

}  // namespace ctl_ng::views
