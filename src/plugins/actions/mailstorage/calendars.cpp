/*
 * Thin wrappers that turn calendar, event, attendee and free-busy requests into named actions on a
 * domain's mail-storage plugin. Each function packs its inputs into a keyed argument map, wrapping
 * every value in a typed holder (Text, Id, Flag, TextList, Pagination, TimePointValue or a shared
 * copy of a record), and hands the map with the domain and action name to Run, RunPage, RunRecord
 * or RunAs, which find the plugin and convert its answer. No state is kept between calls. Only the
 * calendar delete and the shared-calendar listing add steps of their own around the action.
 */
#include "plugins/actions/mailstorage/calendars.h"

#include "plugins/actions/mailstorage/domain_actions.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using osteltypes::Calendar;
using osteltypes::CalendarAttendee;
using osteltypes::CalendarObject;
using osteltypes::CalendarObjectWithData;
using osteltypes::Flag;
using osteltypes::Id;
using osteltypes::Pagination;
using osteltypes::SharedCalendar;
using osteltypes::Text;
using osteltypes::TextList;

// The probe is put to every registered domain; the tests show a domain whose probe fails or
// answers something other than a Flag is left out, while a domain whose plugin cannot be found
// fails the whole call.
Result<std::vector<std::string>> GetDomainsSupportsCalendarsAndBooks(const Context& c) {
  return DomainsAnswering(c, "supports_calendars_and_books");
}

Result<bool> DomainSupportsCalendarsAndBooks(const Context& c, const std::string& domain) {
  auto p = getPluginByMailDomain(c, domain);
  // Only the not-found error becomes false, so a domain with no storage plugin reads as
  // unsupported; any other lookup failure is passed up below.
  if (!p && commerr::Is(p.error(), ErrPluginForDomainNotFound)) return false;
  if (!p) return commerr::Err(p.error());
  // The probe carries an empty argument map, which the tests check.
  return osteltypes::DoProbe(**p, c, "supports_calendars_and_books", {});
}

// The tests show an unfindable plugin is logged as "plugin not found" and answers false rather
// than an error.
bool HaveCalendarsAndBooks(const Context& c) {
  return AnyDomainAnswers(c, "supports_calendars_and_books");
}

Error AddUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                      const std::string& name, int64_t from_weeks, int64_t to_weeks,
                      bool allow_freebusy, const std::string& color) {
  // The week bounds travel as Id and the free-busy switch under "allow_fb"; UpdateUserCalendar
  // uses the same keys, so both must change together.
  return Run(c, domain, "cals_add_calendar",
             {{"domain", Text(domain)},
              {"name", Text(name)},
              {"user", Text(user)},
              {"from_weeks", Id{from_weeks}},
              {"to_weeks", Id{to_weeks}},
              {"allow_fb", Flag{allow_freebusy}},
              {"color", Text(color)}});
}

Result<Page<Calendar>> GetUserCalendars(const Context& c, const std::string& domain,
                                        const std::string& user, const std::string& search,
                                        int64_t page_num, int64_t page_size) {
  // RunPage converts the storage's PaginationResult into a Page; an answer holding rows of another
  // record type fails with ErrUnknownResultType.
  return RunPage<Calendar>(c, domain, "cals_get_user_calendars",
                           {{"domain", Text(domain)},
                            {"user", Text(user)},
                            {"pagination", Pagination{search, page_num, page_size}}});
}

Result<Record<Calendar>> GetUserCalendar(const Context& c, const std::string& domain,
                                         const std::string& user, int64_t cal_id) {
  // RunRecord gives a null record, with success, for an empty answer, a NoRecord or a null Record;
  // a Calendar passed by value fails with ErrUnknownResultType.
  return RunRecord<Calendar>(
      c, domain, "cals_get_user_calendar",
      {{"domain", Text(domain)}, {"user", Text(user)}, {"cal_id", Id{cal_id}}});
}

Error UpdateUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                         const Calendar& cal) {
  // Every editable field is taken from cal and sent, not only changed ones, so the whole Calendar
  // must be filled in by the caller.
  return Run(c, domain, "cals_update_calendar",
             {{"domain", Text(domain)},
              {"user", Text(user)},
              {"cal_id", Id{cal.Id}},
              {"name", Text(cal.Name)},
              {"from_weeks", Id{cal.ShowFromNWeeks}},
              {"to_weeks", Id{cal.ShowToNWeeks}},
              {"allow_fb", Flag{cal.AllowFreebusy}},
              {"color", Text(cal.Color)}});
}

Error DeleteUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                         int64_t cal_id, const std::string& search, int64_t page_num,
                         int64_t page_size) {
  // One lambda serves both the single and the bulk path, so each delete sends the same three keys.
  auto del = [&](int64_t id) {
    return Run(c, domain, "cals_delete_calendar",
               {{"domain", Text(domain)}, {"user", Text(user)}, {"cal_id", Id{id}}});
  };
  // A nonzero id deletes just that calendar; search and paging are then ignored.
  if (cal_id != 0) return del(cal_id);
  // With id 0 the page is fetched and each row deleted in turn; e.g. 25 calendars, page 1 of size
  // 10 deletes ids 1 to 10 and leaves 11 to 25, while page 0 deletes all of them.
  return DeleteEach(GetUserCalendars(c, domain, user, search, page_num, page_size),
                    [&](const Calendar& cal) { return del(cal.Id); });
}

Result<Page<SharedCalendar>> GetSharedCalendars(const Context& c, const std::string& domain,
                                                const std::string& user,
                                                const std::vector<std::string>& groups,
                                                int64_t cal_id, const std::string& search,
                                                int64_t page_num, int64_t page_size) {
  // cal_id is sent even when it is 0.
  auto page = RunPage<SharedCalendar>(c, domain, "cals_get_shared_calendars",
                                      {{"domain", Text(domain)},
                                       {"user", Text(user)},
                                       {"groups", TextList(groups)},
                                       {"cal_id", Id{cal_id}},
                                       {"pagination", Pagination{search, page_num, page_size}}});
  // A failed listing returns before any reordering.
  if (!page) return Err(page.error());
  // Reordering happens here, after the storage has paged, so it only moves rows inside this page
  // and leaves Total as is; e.g. rows 5 (other), 3 (own), 12 (other), 9 (own) become 9, 3, 12, 5.
  OwnFirst(page->Rows, user);
  return page;
}

Error AddCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                            const CalendarObjectWithData& object) {
  // Unlike most facades, user comes before domain in the parameters; the object is copied into a
  // shared record, which is the argument kind the action receives.
  return Run(c, domain, "cals_add_calendar_object_data",
             {{"domain", Text(domain)},
              {"object", std::make_shared<CalendarObjectWithData>(object)},
              {"user", Text(user)}});
}

Error UpdateCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                               const CalendarObjectWithData& object,
                               const std::optional<osteltypes::Time>& ifUpdatedAt) {
  osteltypes::DoArgs args{{"domain", Text(domain)},
                          {"object", std::make_shared<CalendarObjectWithData>(object)},
                          {"user", Text(user)}};
  // The key is added only when a time is given, so a plain update sends just domain, object and
  // user.
  if (ifUpdatedAt) args["if_updated_at"] = osteltypes::TimePointValue(*ifUpdatedAt);
  return Run(c, domain, "cals_update_calendar_object_data", std::move(args));
}

Result<RecordList<CalendarObject>> GetCalendarObjects(const Context& c, const std::string& domain,
                                                      const Calendar& cal) {
  // The whole calendar is sent as a record under "cal" rather than by id, so the storage has the
  // calendar's own fields to work from.
  return RunAs<RecordList<CalendarObject>>(
      c, domain, "cals_get_calendar_objects",
      {{"domain", Text(domain)}, {"cal", std::make_shared<Calendar>(cal)}});
}

Result<Record<CalendarObjectWithData>> GetCalendarObjectData(const Context& c,
                                                             const std::string& domain,
                                                             int64_t cal_id,
                                                             const std::string& uid) {
  // Same null handling as GetUserCalendar: a missing event is a null record, not an error.
  return RunRecord<CalendarObjectWithData>(
      c, domain, "cals_get_calendar_object_data",
      {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}, {"object_uid", Text(uid)}});
}

Error EachCalendarObjectData(const Context& c, const std::string& domain, int64_t cal_id,
                             const std::vector<std::string>& uids,
                             const std::function<Error(Record<CalendarObjectWithData>)>& each) {
  // The callback itself travels as an argument and is invoked by the storage for each row it
  // reads; its first error ends the reading.
  return Run(c, domain, "cals_each_calendar_object_data",
             {{"domain", Text(domain)},
              {"cal_id", Id{cal_id}},
              {"object_uids", TextList(uids)},
              {"each", each}});
}

Error DeleteCalendarObject(const Context& c, const std::string& domain, int64_t cal_id,
                           const std::string& uid) {
  return Run(c, domain, "cals_delete_calendar_object",
             {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}, {"object_uid", Text(uid)}});
}

Error UpdateCalendarCtag(const Context& c, const std::string& domain, int64_t cal_id) {
  // Only domain and cal_id are sent; no time value goes with the request.
  return Run(c, domain, "cals_update_calendar_updated_at",
             {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}});
}

Result<RecordList<CalendarObject>> GetBusyObjects(const Context& c, const std::string& domain,
                                                  const std::string& attendee,
                                                  const std::vector<std::string>& groups,
                                                  const osteltypes::Time& start,
                                                  const osteltypes::Time& end) {
  // Both time bounds are wrapped as TimePointValue and the attendee's groups go along as a
  // TextList.
  return RunAs<RecordList<CalendarObject>>(c, domain, "cals_get_busy_objects",
                                           {{"domain", Text(domain)},
                                            {"attendee", Text(attendee)},
                                            {"start", osteltypes::TimePointValue(start)},
                                            {"end", osteltypes::TimePointValue(end)},
                                            {"groups", TextList(groups)}});
}

Result<RecordList<CalendarAttendee>> GetAttendees(const Context& c, const std::string& domain,
                                                  const std::string& uid) {
  return RunAs<RecordList<CalendarAttendee>>(c, domain, "cals_get_attendees",
                                             {{"domain", Text(domain)}, {"object_uid", Text(uid)}});
}

Result<std::vector<std::string>> GetUidOrganizers(const Context& c, const std::string& domain,
                                                  const std::string& uid) {
  // The storage answers a TextList, which RunAs hands back as the plain string vector.
  return RunAs<TextList>(c, domain, "cals_get_uid_organizers",
                         {{"domain", Text(domain)}, {"object_uid", Text(uid)}});
}

Error UpdateAttendee(const Context& c, const std::string& domain, const std::string& uid,
                     const CalendarAttendee& attendee) {
  // The attendee is copied into a shared record, the kind the action receives.
  return Run(c, domain, "cals_update_attendee",
             {{"domain", Text(domain)},
              {"object_uid", Text(uid)},
              {"attendee", std::make_shared<CalendarAttendee>(attendee)}});
}

}  // namespace plugins::actions::mailstorage
