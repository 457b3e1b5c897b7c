/*
 * Handles the calendar requests. Each handler reads its arguments from DoArgs with the collections
 * readers: TargetOf supplies the domain and its pools, and Arg, IdArg, RecordArg and the object
 * readers supply the rest. A handler returns the error of the first argument that fails to read,
 * so the order of the reads decides which error a caller sees. It then makes one or two sql::Cals
 * calls and wraps the result with Done, ListAnswer or std::any.
 */
#include "plugins/modules/mailstorage/pgsql2/calendars/calendars.h"

#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"

namespace plugins::modules::mailstorage::pgsql2::calendars {

using namespace collections;  // NOLINT: the argument readers and shared handlers
using osteltypes::Calendar;
using osteltypes::CalendarAccess;
using osteltypes::CalendarAttendee;
using osteltypes::CalendarObjectWithData;
using osteltypes::Text;

namespace {

// "name", "from_weeks", "to_weeks", "allow_fb", "color" as a calendar.
Result<Calendar> CalendarArg(const DoArgs& args) {
  // Texts returns the values in the order asked, so index 0 is the name and 1 the color.
  auto t = Texts(args, {"name", "color"});
  if (!t) return Err(t.error());
  Calendar cal;
  cal.Name = (*t)[0];
  cal.Color = (*t)[1];
  // The week limits are read with the same reader as ids.
  auto from = IdArg(args, "from_weeks");
  if (!from) return Err(from.error());
  auto to = IdArg(args, "to_weeks");
  if (!to) return Err(to.error());
  auto fb = Arg<osteltypes::Flag>(args, "allow_fb");
  if (!fb) return Err(fb.error());
  cal.ShowFromNWeeks = *from;
  cal.ShowToNWeeks = *to;
  cal.AllowFreebusy = *fb;
  return cal;
}

}  // namespace

// Answers true without reading any argument.
Result<std::any> SupportsCalendarsAndBooks(const Context&, const DoArgs&) {
  return std::any(osteltypes::Flag(true));
}

Result<std::any> AddCalendar(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto user = Arg<Text>(args, "user");
  if (!user) return Err(user.error());
  auto cal = CalendarArg(args);
  if (!cal) return Err(cal.error());
  // The creating user becomes the owner of the new calendar in the target's domain, with
  // kPermissionAll.
  CalendarAccess owner{0, t->domain, *user, true, osteltypes::kPermissionAll, false};
  return Done(sql::CalsAddCalendar(c, *t->pools, *cal, owner));
}

Result<std::any> UpdateCalendar(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto id = IdArg(args, "cal_id");
  if (!id) return Err(id.error());
  auto cal = CalendarArg(args);
  if (!cal) return Err(cal.error());
  // CalendarArg leaves Id unset, so the id from cal_id is written afterwards.
  cal->Id = *id;
  return Done(sql::CalsUpdateCalendar(c, *t->pools, t->domain, *cal));
}

Result<std::any> GetCalendarObjects(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto cal = RecordArg<Calendar>(args, "cal");
  if (!cal) return Err(cal.error());
  // Passes an empty uid, whereas DeleteCalendarObject passes one to find a single object.
  return ListAnswer(sql::CalsGetCalendarObjects(c, *t->pools, t->domain, **cal, ""));
}

Result<std::any> GetBusyObjects(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto attendee = Arg<Text>(args, "attendee");
  if (!attendee) return Err(attendee.error());
  auto start = Arg<osteltypes::TimePointValue>(args, "start");
  if (!start) return Err(start.error());
  auto end = Arg<osteltypes::TimePointValue>(args, "end");
  if (!end) return Err(end.error());
  auto groups = Arg<osteltypes::TextList>(args, "groups");
  if (!groups) return Err(groups.error());
  // The attendee, their groups and the start and end points are all passed to one query.
  return ListAnswer(
      sql::CalsGetBusyObjects(c, *t->pools, t->domain, *attendee, *groups, *start, *end));
}

Result<std::any> GetCalendarObjectData(const Context& c, const DoArgs& args) {
  auto k = ObjectKeyArgs(args, "cal_id");
  if (!k) return Err(k.error());
  // ObjectKeyArgs supplies the target, the calendar id and the object uid.
  auto object = sql::CalsGetCalendarObjectData(c, *k->t.pools, k->t.domain, k->id, k->uid);
  if (!object) return Err(object.error());
  return std::any(std::move(*object));
}

Result<std::any> EachCalendarObjectData(const Context& c, const DoArgs& args) {
  // The visitor in v->each is called by the query for each object it finds among v->uids.
  auto v = ObjectsVisitArgs<CalendarObjectWithData>(args, "cal_id");
  if (!v) return Err(v.error());
  return Done(
      sql::CalsEachCalendarObjectData(c, *v->t.pools, v->t.domain, v->id, v->uids, v->each));
}

Result<std::any> AddCalendarObjectData(const Context& c, const DoArgs& args) {
  auto w = ObjectWriteArgs<CalendarObjectWithData>(args);
  if (!w) return Err(w.error());
  return Done(sql::CalsAddCalendarObjectData(c, *w->t.pools, w->user, w->t.domain, *w->object));
}

Result<std::any> DeleteCalendarObject(const Context& c, const DoArgs& args) {
  auto k = ObjectKeyArgs(args, "cal_id");
  if (!k) return Err(k.error());
  Calendar whole;  // no week limits: the event is found wherever it lies
  whole.Id = k->id;
  // Looks up the uid in the whole calendar, because whole carries only the id.
  auto found = sql::CalsGetCalendarObjects(c, *k->t.pools, k->t.domain, whole, k->uid);
  if (!found) return Err(found.error());
  // Both branches use the same timestamp.
  whole.UpdatedAt = Now();
  // When the uid is not found, only the calendar's update time is bumped and the request still
  // succeeds.
  if (found->empty())
    return Done(sql::CalsUpdateCalendarUpdatedAt(c, *k->t.pools, k->t.domain, whole));
  // Only the first object found is deleted, by its stored Id.
  return Done(sql::CalsDeleteCalendarObject(c, *k->t.pools, k->t.domain, found->front()->Id,
                                            whole.Id, whole.UpdatedAt));
}

Result<std::any> UpdateCalendarObjectData(const Context& c, const DoArgs& args) {
  auto w = ObjectWriteArgs<CalendarObjectWithData>(args);
  if (!w) return Err(w.error());
  // The update-time condition is read after the object and is passed to the update.
  auto since = IfUpdatedAtArg(args);
  if (!since) return Err(since.error());
  return Done(
      sql::CalsUpdateCalendarObjectData(c, *w->t.pools, w->user, w->t.domain, *w->object, *since));
}

Result<std::any> GetAttendees(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto uid = Arg<Text>(args, "object_uid");
  if (!uid) return Err(uid.error());
  return ListAnswer(sql::CalsGetAttendees(c, *t->pools, t->domain, *uid));
}

Result<std::any> GetUidOrganizers(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto uid = Arg<Text>(args, "object_uid");
  if (!uid) return Err(uid.error());
  auto organizers = sql::CalsGetUidOrganizers(c, *t->pools, t->domain, *uid);
  if (!organizers) return Err(organizers.error());
  // The organizers are returned as a TextList, not as a list answer.
  return std::any(osteltypes::TextList(std::move(*organizers)));
}

Result<std::any> UpdateAttendee(const Context& c, const DoArgs& args) {
  auto t = TargetOf(args);
  if (!t) return Err(t.error());
  auto uid = Arg<Text>(args, "object_uid");
  if (!uid) return Err(uid.error());
  auto attendee = RecordArg<CalendarAttendee>(args, "attendee");
  if (!attendee) return Err(attendee.error());
  // RecordArg returns a pointer inside the result, so the attendee is dereferenced twice.
  return Done(sql::CalsUpdateAttendee(c, *t->pools, *uid, t->domain, **attendee));
}

}  // namespace plugins::modules::mailstorage::pgsql2::calendars
