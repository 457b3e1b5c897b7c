/*
 * Implements the CalDAV Backend's path builders and calendar listing, plus a memo that lasts one
 * request. NewHandler wraps every request's context with a fresh RequestMemo before the library
 * handler runs. UserGroups and getCalendarPerm check that memo under its mutex, ask the storage on
 * a miss, and store only successful answers. SharedCalendars joins the user's groups with the
 * storage lookup. It turns a domain without the calendar action into an HTTP 404. Every path is
 * built from kPrefix and the logged-in user exactly as written, with no escaping.
 */
#include "dav/caldav/caldav.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "dav/middlewares/middlewares.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/userdb/groups.h"

namespace dav::caldav {

namespace wc = webdav::caldav;
using middlewares::GetDomain;
using middlewares::GetUser;

namespace {

// What one request would otherwise ask the storage again and again (a multiget names many
// events of one calendar): the user's groups and the permission on each calendar. It lives in
// the request's context and dies with the request, so no change made between two requests
// is missed.
struct RequestMemo {
  // Guards groups and perms; it is released during the storage call, so two threads missing at
  // once may both ask the storage and both store their answer.
  std::mutex mu;
  // Unset until the first successful lookup; a failed lookup leaves it unset, so the next call in
  // the request asks again.
  std::optional<std::vector<std::string>> groups;
  // Keyed by calendar id; an empty string (no access) is cached like any other permission.
  std::map<int64_t, std::string> perms;
};
constexpr const char* kMemoKey = "caldav_request_memo";

// Null when c carries no memo or holds another type under the key; callers then go straight to the
// storage each time.
RequestMemo* MemoOf(const ctx::Context& c) {
  const std::any* v = c.Value(kMemoKey);
  auto* memo = v ? std::any_cast<std::shared_ptr<RequestMemo>>(v) : nullptr;
  return memo ? memo->get() : nullptr;
}

commerr::Result<std::vector<std::string>> UserGroups(const ctx::Context& c) {
  RequestMemo* memo = MemoOf(c);
  if (memo) {
    std::lock_guard lock(memo->mu);
    if (memo->groups) return *memo->groups;
  }
  // The storage call runs without the lock held.
  auto groups = plugins::actions::userdb::GetUserGroups(c, GetUser(c));
  if (!groups) return commerr::Err(groups.error());
  if (memo) {
    std::lock_guard lock(memo->mu);
    memo->groups = *groups;
  }
  return groups;
}

commerr::Result<std::vector<osteltypes::Record<osteltypes::SharedCalendar>>> SharedCalendars(
    const ctx::Context& c, int64_t calId) {
  auto groups = UserGroups(c);
  if (!groups) return commerr::Err(groups.error());
  auto page = plugins::actions::mailstorage::GetSharedCalendars(c, GetDomain(c), GetUser(c),
                                                                *groups, calId, "", 0, 0);
  // A domain whose storage keeps no calendars has none to find.
  if (!page && commerr::Is(page.error(), osteltypes::ErrDoActionNotFound))
    return commerr::Unexpected(webdav::NewHTTPError(404, commerr::New("Not found")));
  if (!page) return commerr::Err(page.error());
  // The rows are moved out of the page; the page's other fields are dropped.
  return std::move(page->Rows);
}

}  // namespace

// Every call makes a new, empty memo, so nothing cached in one request reaches the next.
ctx::Context WithRequestMemo(const ctx::Context& c) {
  return ctx::WithValue(c, kMemoKey, std::make_shared<RequestMemo>());
}

// Hands err back unchanged, so a failure path can log and return in one expression.
commerr::Error Logged(const ctx::Context& c, commerr::Error err) {
  journal::Debug(c, err);
  return err;
}

std::string Backend::CalendarHomeSetPath(const ctx::Context& c) const {
  return fmt::format("{}/{}/calendars/", kPrefix, GetUser(c));
}

commerr::Result<std::string> Backend::CurrentUserPrincipal(const ctx::Context& c) const {
  return fmt::format("{}/{}/", kPrefix, GetUser(c));
}

std::string Backend::UserAddressSetPath(const ctx::Context& c) const {
  return "mailto:" + GetUser(c);
}

std::pair<std::string, std::string> Backend::UserOutboxInboxPath(const ctx::Context& c) const {
  return {fmt::format("{}/{}/outbox/", kPrefix, GetUser(c)),
          fmt::format("{}/{}/inbox/", kPrefix, GetUser(c))};
}

// Passes id 0 and turns every non-null shared-calendar record into a calendar whose path ends in
// the record's Id; Internal keeps the record for the later object operations.
commerr::Result<std::vector<wc::Calendar>> Backend::Calendars(const ctx::Context& c) const {
  auto shared = SharedCalendars(c, 0);
  if (!shared) return Logged<std::vector<wc::Calendar>>(c, commerr::Trace(shared.error()));
  std::vector<wc::Calendar> out;
  for (const auto& cal : *shared) {
    if (!cal) continue;
    wc::Calendar dav;
    dav.Path = fmt::format("{}/{}/calendars/{}/", kPrefix, GetUser(c), cal->Id);
    dav.Name = cal->Name;
    dav.Internal = cal;
    out.push_back(std::move(dav));
  }
  return out;
}

commerr::Result<std::string> getCalendarPerm(const ctx::Context& c, int64_t calId) {
  RequestMemo* memo = MemoOf(c);
  if (memo) {
    std::lock_guard lock(memo->mu);
    if (auto it = memo->perms.find(calId); it != memo->perms.end()) return it->second;
  }
  auto shared = SharedCalendars(c, calId);
  if (!shared) return commerr::Err(shared.error());
  // An empty result or a null first record gives "", the value for no access.
  std::string perm = shared->empty() || !shared->front() ? "" : shared->front()->Permissions;
  if (memo) {
    std::lock_guard lock(memo->mu);
    memo->perms[calId] = perm;
  }
  return perm;
}

// The lambda captures both shared pointers, so the Backend that h reaches through a raw pointer
// lives as long as the handler.
web::Handler NewHandler() {
  auto store = std::make_shared<const Backend>();
  auto h = std::make_shared<const wc::Handler>(wc::Handler{store.get(), kPrefix});
  return [store, h](const ctx::Context& c, const web::Request& r, web::Response& w) {
    h->ServeHTTP(WithRequestMemo(c), r, w);
  };
}

}  // namespace dav::caldav
