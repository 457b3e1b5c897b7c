// The server's calendar store for CalDAV: the calendars of the logged-in mailbox in the
// storage of its mail domain, reached through the calendar actions of the facades. It holds
// no state; the login comes from the request context.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libs/webdav/caldav/caldav.h"
#include "web/server.h"

namespace dav::caldav {

inline constexpr const char* kPrefix = "/caldav";

class Backend final : public webdav::caldav::Backend {
 public:
  std::string CalendarHomeSetPath(const ctx::Context& c) const override;
  commerr::Result<std::vector<webdav::caldav::Calendar>> Calendars(
      const ctx::Context& c) const override;
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context& c) const override;
  commerr::Error DeleteCalendarObject(const ctx::Context& c,
                                      const std::string& path) const override;
  commerr::Result<webdav::caldav::CalendarObject> GetCalendarObject(
      const ctx::Context& c, const std::string& path,
      const webdav::caldav::CalendarCompRequest& req) const override;
  // One statement per calendar for all the paths of it.
  commerr::Error GetCalendarObjects(
      const ctx::Context& c, const std::vector<std::string>& paths,
      const webdav::caldav::CalendarCompRequest& req,
      const webdav::caldav::Backend::EachCalendarObject& each) const override;
  commerr::Result<std::vector<webdav::caldav::CalendarObject>> ListCalendarObjects(
      const ctx::Context& c, const webdav::caldav::CalendarCompRequest& req,
      const webdav::caldav::Calendar& cal) const override;
  commerr::Result<std::vector<webdav::caldav::PostOutboxResult>> PostOutboxObject(
      const ctx::Context& c, const webdav::caldav::ICalendar& request) const override;
  commerr::Result<std::string> PutCalendarObject(
      const ctx::Context& c, const std::string& path, const webdav::caldav::ICalendar& cal,
      const webdav::caldav::PutCalendarObjectOptions& opts) const override;
  commerr::Result<std::vector<webdav::caldav::CalendarObject>> QueryCalendarObjects(
      const ctx::Context& c, const std::string& path,
      const webdav::caldav::CalendarQuery& query) const override;
  std::string UserAddressSetPath(const ctx::Context& c) const override;
  std::pair<std::string, std::string> UserOutboxInboxPath(const ctx::Context& c) const override;

 private:
  // The calendar's events within its display window; with a filter, only those that may lie
  // within its time ranges.
  commerr::Result<std::vector<webdav::caldav::CalendarObject>> listObjects(
      const ctx::Context& c, const webdav::caldav::Calendar& cal,
      const webdav::caldav::CompFilter* filter) const;
};

// The path of an event: "/caldav/<user>/calendars/<id>/<uid>.ics".
std::string formFullPath(const std::string& user, int64_t calId, const std::string& uid);

struct CalIdObjectUid {
  int64_t calId = 0;
  std::string uid;
};
// The calendar id (fifth piece of the path split at "/") and the event uid (the pieces
// after it joined with "/", one ".ics" taken off the end); fewer than six pieces or a
// calendar id that is no decimal integer fail, traced.
commerr::Result<CalIdObjectUid> getCalIdObjectUid(std::string_view path);
// The user's permission on the calendar ("all", "read"), empty without access; id 0 gives
// the permission on the first calendar of the user's list. Asked once per request and
// calendar when c carries a request memo.
commerr::Result<std::string> getCalendarPerm(const ctx::Context& c, int64_t calId);
// The text between the first and second "@"; empty without "@".
std::string getUserDomain(std::string_view address);

// Every failing operation leaves its error in the debug log on the way out.
commerr::Error Logged(const ctx::Context& c, commerr::Error err);
template <class T>
commerr::Result<T> Logged(const ctx::Context& c, commerr::Error err) {
  return commerr::Unexpected(Logged(c, std::move(err)));
}

// c with a memo for one request: the user's groups and calendar permissions are then asked
// of the storage once per request (NewHandler gives every request one).
ctx::Context WithRequestMemo(const ctx::Context& c);

// The route handler of one router: the CalDAV entry on a Backend under "/caldav".
web::Handler NewHandler();

}  // namespace dav::caldav
