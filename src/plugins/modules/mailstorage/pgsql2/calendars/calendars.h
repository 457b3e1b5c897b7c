// The calendar actions of the storage's table: each handler unpacks the argument map of a
// Do call (see collections/handlers.h for the rules every one keeps), runs one operation of
// sql/calendars.h and packs its answer. The argument and answer kinds are the facades'
// contract (plugins/actions/mailstorage/calendars.h).
#pragma once

#include <any>

#include "libs/osteltypes/plugin.h"
#include "plugins/modules/mailstorage/pgsql2/collections/handlers.h"
#include "plugins/modules/mailstorage/pgsql2/sql/calendars.h"

namespace plugins::modules::mailstorage::pgsql2::calendars {

using commerr::Result;
using ctx::Context;
using osteltypes::DoArgs;

// The calendar registry for the handlers that calendars and address books share.
struct Family {
  using Item = osteltypes::Calendar;
  using Access = osteltypes::CalendarAccess;
  static constexpr const char* kIdKey = "cal_id";
  static constexpr int64_t Access::*kAccessId = &Access::CalId;
  static constexpr auto UserList = sql::CalsGetUserCalendars;
  static constexpr auto SharedList = sql::CalsGetSharedCalendars;
  static constexpr auto Delete = sql::CalsDeleteCalendar;
  static constexpr auto SetUpdatedAt = sql::CalsUpdateCalendarUpdatedAt;
  static constexpr auto AddAccess = sql::CalsAddCalendarAccess;
  static constexpr auto GetAccess = sql::CalsGetCalendarAccess;
  static constexpr auto UpdateAccess = sql::CalsUpdateCalendarAccess;
  static constexpr auto DeleteAccess = sql::CalsDeleteCalendarAccess;
};

inline constexpr auto GetUserCalendars = collections::GetUserCollections<Family>;
inline constexpr auto GetUserCalendar = collections::GetUserCollection<Family>;
inline constexpr auto UpdateCalendarUpdatedAt = collections::TouchCollection<Family>;
inline constexpr auto DeleteCalendar = collections::DeleteCollection<Family>;
inline constexpr auto AddCalendarAccess = collections::AddGrant<Family>;
inline constexpr auto GetCalendarAccess = collections::GetGrants<Family>;
inline constexpr auto UpdateCalendarAccess = collections::UpdateGrant<Family>;
inline constexpr auto DeleteCalendarAccess = collections::DeleteGrant<Family>;
inline constexpr auto GetSharedCalendars = collections::GetSharedCollections<Family>;

// True, whatever the arguments: this storage keeps calendars and address books.
Result<std::any> SupportsCalendarsAndBooks(const Context& c, const DoArgs& args);
Result<std::any> AddCalendar(const Context& c, const DoArgs& args);
Result<std::any> UpdateCalendar(const Context& c, const DoArgs& args);
Result<std::any> GetCalendarObjects(const Context& c, const DoArgs& args);
Result<std::any> GetBusyObjects(const Context& c, const DoArgs& args);
Result<std::any> GetCalendarObjectData(const Context& c, const DoArgs& args);
// "object_uids" and the visitor "each": the events of those UIDs, streamed.
Result<std::any> EachCalendarObjectData(const Context& c, const DoArgs& args);
Result<std::any> AddCalendarObjectData(const Context& c, const DoArgs& args);
// Finds the event by calendar and UID without any display window and deletes it; the
// calendar's change time moves to now, in the same transaction (also when there is none).
Result<std::any> DeleteCalendarObject(const Context& c, const DoArgs& args);
Result<std::any> UpdateCalendarObjectData(const Context& c, const DoArgs& args);
Result<std::any> GetAttendees(const Context& c, const DoArgs& args);
Result<std::any> GetUidOrganizers(const Context& c, const DoArgs& args);
Result<std::any> UpdateAttendee(const Context& c, const DoArgs& args);

}  // namespace plugins::modules::mailstorage::pgsql2::calendars
