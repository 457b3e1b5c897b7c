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

// The free-busy answer comes with scheduling.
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

commerr::Result<wc::PostOutboxResult> Backend::PostOutboxObject(const ctx::Context&,
                                                                const wc::ICalendar&) const {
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
