// Calendars, their events, access grants (grants.h) and free-busy data, kept by the mail-storage
// plugin of each domain. Every facade finds the plugin with getPluginByMailDomain and
// makes one named action (the deletes over a list make several). The mail domain travels
// under "domain"; search, page number and page size travel together as one Pagination.
//
// These facades take no acting user for access decisions: callers check ownership or
// permission first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/actions/mailstorage/grants.h"
#include "plugins/actions/mailstorage/mailstorage.h"

namespace plugins::actions::mailstorage {

using osteltypes::Page;
using osteltypes::Record;
using osteltypes::RecordList;

// The local domains (registry order) whose storage keeps calendars and address books.
Result<std::vector<std::string>> GetDomainsSupportsCalendarsAndBooks(const Context& c);
// Whether the storage of that domain does (one lookup where the list makes one per domain);
// false for a domain without a storage.
Result<bool> DomainSupportsCalendarsAndBooks(const Context& c, const std::string& domain);
// Whether any does; a failure is logged and answers false.
bool HaveCalendarsAndBooks(const Context& c);

Error AddUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                      const std::string& name, int64_t from_weeks, int64_t to_weeks,
                      bool allow_freebusy, const std::string& color);
// The calendars the user owns.
Result<Page<osteltypes::Calendar>> GetUserCalendars(const Context& c, const std::string& domain,
                                                    const std::string& user,
                                                    const std::string& search, int64_t page_num,
                                                    int64_t page_size);
// The user's calendar of that id, or null when the user owns no such calendar.
Result<Record<osteltypes::Calendar>> GetUserCalendar(const Context& c, const std::string& domain,
                                                     const std::string& user, int64_t cal_id);
Error UpdateUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                         const osteltypes::Calendar& cal);
// Id 0 deletes the calendars of the given page (all of them for a page number of 0 or
// less); the first failure stops the walk.
Error DeleteUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                         int64_t cal_id, const std::string& search, int64_t page_num,
                         int64_t page_size);

// The access grants of calendars, by calendar id ("cal_id").
inline constexpr Grants<osteltypes::CalendarAccess> kCalendarGrants{
    {"cals_add_calendar_access", "cals_get_calendar_access", "cals_update_calendar_access",
     "cals_delete_calendar_access", "cal_id"}};
// The calendars the user may see (own ones first, each group by id, highest first).
Result<Page<osteltypes::SharedCalendar>> GetSharedCalendars(
    const Context& c, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, int64_t cal_id, const std::string& search,
    int64_t page_num, int64_t page_size);

// The event, its attendee rows and the calendar's change time, written together. A UID the
// calendar holds already fails with osteltypes::EtagError.
Error AddCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                            const osteltypes::CalendarObjectWithData& object);
// The same for a stored event; given ifUpdatedAt, only while its change time is still that
// one (else osteltypes::EtagError, nothing written).
Error UpdateCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                               const osteltypes::CalendarObjectWithData& object,
                               const std::optional<osteltypes::Time>& ifUpdatedAt = std::nullopt);
// The events within the calendar's display window.
Result<RecordList<osteltypes::CalendarObject>> GetCalendarObjects(const Context& c,
                                                                  const std::string& domain,
                                                                  const osteltypes::Calendar& cal);
// The event with that UID, or null.
Result<Record<osteltypes::CalendarObjectWithData>> GetCalendarObjectData(const Context& c,
                                                                         const std::string& domain,
                                                                         int64_t cal_id,
                                                                         const std::string& uid);
// The events of those UIDs in the calendar with their data and attendees, read in one
// statement and handed to each as they come (in no particular order; a UID without an event
// is left out); the first error of each stops the reading and is the answer.
Error EachCalendarObjectData(
    const Context& c, const std::string& domain, int64_t cal_id,
    const std::vector<std::string>& uids,
    const std::function<Error(Record<osteltypes::CalendarObjectWithData>)>& each);
// The event, and the calendar's change time moved in the same write.
Error DeleteCalendarObject(const Context& c, const std::string& domain, int64_t cal_id,
                           const std::string& uid);
// Moves the calendar's change time to now.
Error UpdateCalendarCtag(const Context& c, const std::string& domain, int64_t cal_id);
Result<RecordList<osteltypes::CalendarObject>> GetBusyObjects(
    const Context& c, const std::string& domain, const std::string& attendee,
    const std::vector<std::string>& groups, const osteltypes::Time& start,
    const osteltypes::Time& end);
Result<RecordList<osteltypes::CalendarAttendee>> GetAttendees(const Context& c,
                                                              const std::string& domain,
                                                              const std::string& uid);
// The organizers stored with the events of the UID in the domain's calendars, each once.
Result<std::vector<std::string>> GetUidOrganizers(const Context& c, const std::string& domain,
                                                  const std::string& uid);
Error UpdateAttendee(const Context& c, const std::string& domain, const std::string& uid,
                     const osteltypes::CalendarAttendee& attendee);

}  // namespace plugins::actions::mailstorage
