#include "plugins/actions/mailstorage/calendars.h"

#include <algorithm>

#include "libs/journal/journal.h"

namespace plugins::actions::mailstorage {

using commerr::Err;
using commerr::Trace;
using osteltypes::Calendar;
using osteltypes::CalendarAccess;
using osteltypes::CalendarAttendee;
using osteltypes::CalendarObject;
using osteltypes::CalendarObjectWithData;
using osteltypes::DoArgs;
using osteltypes::Flag;
using osteltypes::Id;
using osteltypes::Pagination;
using osteltypes::SharedCalendar;
using osteltypes::Text;
using osteltypes::TextList;

namespace {

// Runs one action that promises no result on the domain's plugin.
Error Run(const Context& c, const std::string& domain, std::string_view action, DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Trace(p.error());
  if (Error err = osteltypes::DoNoResult(**p, c, action, std::move(args))) return Trace(err);
  return {};
}

template <class R>
Result<Page<R>> RunPage(const Context& c, const std::string& domain, std::string_view action,
                        DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoPage<R>(**p, c, action, std::move(args));
  if (!r) return Err(r.error());
  return r;
}

template <class R>
Result<Record<R>> RunRecord(const Context& c, const std::string& domain, std::string_view action,
                            DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoRecord<R>(**p, c, action, std::move(args));
  if (!r) return Err(r.error());
  return r;
}

template <class T>
Result<T> RunAs(const Context& c, const std::string& domain, std::string_view action, DoArgs args) {
  auto p = getPluginByMailDomain(c, domain);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<T>(**p, c, action, std::move(args));
  if (!r) return Err(r.error());
  return r;
}

}  // namespace

Result<std::vector<std::string>> GetDomainsSupportsCalendarsAndBooks(const Context& c) {
  auto domains = GetLocalDomains(c);
  if (!domains) return Err(domains.error());
  std::vector<std::string> out;
  for (const auto& d : *domains) {
    auto p = getPluginByMailDomain(c, d);
    if (!p) return Err(p.error());
    if (osteltypes::DoProbe(**p, c, "supports_calendars_and_books", {})) out.push_back(d);
  }
  return out;
}

bool HaveCalendarsAndBooks(const Context& c) {
  auto domains = GetDomainsSupportsCalendarsAndBooks(c);
  if (!domains) {
    journal::Debug(c, Trace(domains.error()));
    return false;
  }
  return !domains->empty();
}

Error AddUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                      const std::string& name, int64_t from_weeks, int64_t to_weeks,
                      bool allow_freebusy, const std::string& color) {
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
  return RunPage<Calendar>(c, domain, "cals_get_user_calendars",
                           {{"domain", Text(domain)},
                            {"user", Text(user)},
                            {"pagination", Pagination{search, page_num, page_size}}});
}

Result<Record<Calendar>> GetUserCalendar(const Context& c, const std::string& domain,
                                         const std::string& user, int64_t cal_id) {
  return RunRecord<Calendar>(
      c, domain, "cals_get_user_calendar",
      {{"domain", Text(domain)}, {"user", Text(user)}, {"cal_id", Id{cal_id}}});
}

Error UpdateUserCalendar(const Context& c, const std::string& domain, const std::string& user,
                         const Calendar& cal) {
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
  auto del = [&](int64_t id) {
    return Run(c, domain, "cals_delete_calendar",
               {{"domain", Text(domain)}, {"user", Text(user)}, {"cal_id", Id{id}}});
  };
  if (cal_id != 0) return del(cal_id);
  auto page = GetUserCalendars(c, domain, user, search, page_num, page_size);
  if (!page) return Trace(page.error());
  for (const auto& cal : page->Rows) {
    if (!cal) continue;
    if (Error err = del(cal->Id)) return Trace(err);
  }
  return {};
}

Error AddCalendarAccess(const Context& c, const std::string& domain, int64_t cal_id,
                        const std::string& access_to, const std::string& permissions,
                        bool is_group) {
  return Run(c, domain, "cals_add_calendar_access",
             {{"domain", Text(domain)},
              {"access_to", Text(access_to)},
              {"cal_id", Id{cal_id}},
              {"permissions", Text(permissions)},
              {"is_group", Flag{is_group}}});
}

Result<Page<CalendarAccess>> GetCalendarAccess(const Context& c, const std::string& domain,
                                               int64_t cal_id, bool is_group,
                                               const std::string& search, int64_t page_num,
                                               int64_t page_size) {
  return RunPage<CalendarAccess>(c, domain, "cals_get_calendar_access",
                                 {{"domain", Text(domain)},
                                  {"cal_id", Id{cal_id}},
                                  {"is_group", Flag{is_group}},
                                  {"pagination", Pagination{search, page_num, page_size}}});
}

Error UpdateCalendarAccess(const Context& c, const std::string& domain, int64_t cal_id,
                           const std::string& access_to, bool is_group,
                           const std::string& permissions) {
  return Run(c, domain, "cals_update_calendar_access",
             {{"domain", Text(domain)},
              {"cal_id", Id{cal_id}},
              {"access_to", Text(access_to)},
              {"permissions", Text(permissions)},
              {"is_group", Flag{is_group}}});
}

Error DeleteCalendarAccess(const Context& c, const std::string& domain, int64_t cal_id,
                           const std::string& access_to, bool is_group, const std::string& search,
                           int64_t page_num, int64_t page_size) {
  auto del = [&](const std::string& who) {
    return Run(c, domain, "cals_delete_calendar_access",
               {{"domain", Text(domain)},
                {"cal_id", Id{cal_id}},
                {"access_to", Text(who)},
                {"is_group", Flag{is_group}}});
  };
  if (!access_to.empty()) return del(access_to);
  auto page = GetCalendarAccess(c, domain, cal_id, is_group, search, page_num, page_size);
  if (!page) return Trace(page.error());
  for (const auto& grant : page->Rows) {
    if (!grant) continue;
    if (Error err = del(grant->AccessTo)) return Trace(err);
  }
  return {};
}

Result<Page<SharedCalendar>> GetSharedCalendars(const Context& c, const std::string& domain,
                                                const std::string& user,
                                                const std::vector<std::string>& groups,
                                                int64_t cal_id, const std::string& search,
                                                int64_t page_num, int64_t page_size) {
  auto page = RunPage<SharedCalendar>(c, domain, "cals_get_shared_calendars",
                                      {{"domain", Text(domain)},
                                       {"user", Text(user)},
                                       {"groups", TextList(groups)},
                                       {"cal_id", Id{cal_id}},
                                       {"pagination", Pagination{search, page_num, page_size}}});
  if (!page) return Err(page.error());
  auto& rows = page->Rows;
  // Null rows (which a plugin should never send) sort last and count as not owned.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a && !b;
    return a->Id > b->Id;
  });
  std::stable_partition(rows.begin(), rows.end(),
                        [&](const auto& cal) { return cal && cal->Owner == user; });
  return page;
}

Error AddCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                            const CalendarObjectWithData& object) {
  return Run(c, domain, "cals_add_calendar_object_data",
             {{"domain", Text(domain)},
              {"object", std::make_shared<CalendarObjectWithData>(object)},
              {"user", Text(user)}});
}

Error UpdateCalendarObjectData(const Context& c, const std::string& user, const std::string& domain,
                               const CalendarObjectWithData& object) {
  return Run(c, domain, "cals_update_calendar_object_data",
             {{"domain", Text(domain)},
              {"object", std::make_shared<CalendarObjectWithData>(object)},
              {"user", Text(user)}});
}

Result<RecordList<CalendarObject>> GetCalendarObjects(const Context& c, const std::string& domain,
                                                      const Calendar& cal) {
  return RunAs<RecordList<CalendarObject>>(
      c, domain, "cals_get_calendar_objects",
      {{"domain", Text(domain)}, {"cal", std::make_shared<Calendar>(cal)}});
}

Result<Record<CalendarObjectWithData>> GetCalendarObjectData(const Context& c,
                                                             const std::string& domain,
                                                             int64_t cal_id,
                                                             const std::string& uid) {
  return RunRecord<CalendarObjectWithData>(
      c, domain, "cals_get_calendar_object_data",
      {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}, {"object_uid", Text(uid)}});
}

Error DeleteCalendarObject(const Context& c, const std::string& domain, int64_t cal_id,
                           const std::string& uid) {
  return Run(c, domain, "cals_delete_calendar_object",
             {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}, {"object_uid", Text(uid)}});
}

Error UpdateCalendarCtag(const Context& c, const std::string& domain, int64_t cal_id) {
  return Run(c, domain, "cals_update_calendar_updated_at",
             {{"domain", Text(domain)}, {"cal_id", Id{cal_id}}});
}

Result<RecordList<CalendarObject>> GetBusyObjects(const Context& c, const std::string& domain,
                                                  const std::string& attendee,
                                                  const std::vector<std::string>& groups,
                                                  const osteltypes::Time& start,
                                                  const osteltypes::Time& end) {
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

Error UpdateAttendee(const Context& c, const std::string& domain, const std::string& uid,
                     const CalendarAttendee& attendee) {
  return Run(c, domain, "cals_update_attendee",
             {{"domain", Text(domain)},
              {"object_uid", Text(uid)},
              {"attendee", std::make_shared<CalendarAttendee>(attendee)}});
}

}  // namespace plugins::actions::mailstorage
