#include "dav/caldav/caldav.h"

#include <fmt/format.h>

#include <memory>

#include "dav/middlewares/middlewares.h"
#include "libs/journal/journal.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/userdb/groups.h"

namespace dav::caldav {

namespace wc = webdav::caldav;
using middlewares::GetDomain;
using middlewares::GetUser;

namespace {

// Every failing operation leaves its traced error in the debug log on the way out.
template <class T>
commerr::Result<T> Logged(const ctx::Context& c, commerr::Error err) {
  journal::Debug(c, err);
  return commerr::Unexpected(std::move(err));
}

// Events are served by the event operations, which are not part of this store yet.
commerr::Error NotYet() { return webdav::NewHTTPError(501, commerr::New("Not implemented")); }

commerr::Result<std::vector<osteltypes::Record<osteltypes::SharedCalendar>>> SharedCalendars(
    const ctx::Context& c, int64_t calId) {
  auto groups = plugins::actions::userdb::GetUserGroups(c, GetUser(c));
  if (!groups) return commerr::Err(groups.error());
  auto page = plugins::actions::mailstorage::GetSharedCalendars(c, GetDomain(c), GetUser(c),
                                                                *groups, calId, "", 0, 0);
  if (!page) return commerr::Err(page.error());
  return std::move(page->Rows);
}

}  // namespace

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

commerr::Error Backend::DeleteCalendarObject(const ctx::Context&, const std::string&) const {
  return NotYet();
}

commerr::Result<wc::CalendarObject> Backend::GetCalendarObject(
    const ctx::Context&, const std::string&, const wc::CalendarCompRequest&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::ListCalendarObjects(
    const ctx::Context& c, const wc::CalendarCompRequest&, const wc::Calendar& cal) const {
  osteltypes::Calendar stored;
  if (cal.Internal) stored = *cal.Internal;
  auto events = plugins::actions::mailstorage::GetCalendarObjects(c, GetDomain(c), stored);
  if (!events) return Logged<std::vector<wc::CalendarObject>>(c, commerr::Trace(events.error()));
  std::vector<wc::CalendarObject> out;
  for (const auto& e : *events) {
    if (!e) continue;
    wc::CalendarObject obj;
    obj.Path = formFullPath(GetUser(c), stored.Id, e->Uid);
    obj.ModTime = e->UpdatedAt.At;
    obj.ETag = ETagOf(e->UpdatedAt);
    out.push_back(std::move(obj));
  }
  return out;
}

commerr::Result<wc::PostOutboxResult> Backend::PostOutboxObject(const ctx::Context&,
                                                                const wc::ICalendar&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::string> Backend::PutCalendarObject(const ctx::Context&, const std::string&,
                                                        const wc::ICalendar&,
                                                        const wc::PutCalendarObjectOptions&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::QueryCalendarObjects(
    const ctx::Context&, const std::string&, const wc::CalendarQuery&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::string> getCalendarPerm(const ctx::Context& c, int64_t calId) {
  auto shared = SharedCalendars(c, calId);
  if (!shared) return commerr::Err(shared.error());
  if (shared->empty() || !shared->front()) return std::string();
  return shared->front()->Permissions;
}

web::Handler NewHandler() {
  auto store = std::make_shared<const Backend>();
  auto h = std::make_shared<const wc::Handler>(wc::Handler{store.get(), kPrefix});
  return [store, h](const ctx::Context& c, const web::Request& r, web::Response& w) {
    h->ServeHTTP(c, r, w);
  };
}

}  // namespace dav::caldav
