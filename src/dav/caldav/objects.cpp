// The event operations of the calendar store: reading, listing, storing and deleting events,
// with the entity-tag preconditions, the organizer's hold on a UID's attendees, and the
// calendar's change tag.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "dav/caldav/caldav.h"
#include "dav/caldav/events.h"
#include "dav/caldav/invite.h"
#include "dav/etags/by_collection.h"
#include "dav/etags/etags.h"
#include "dav/middlewares/middlewares.h"
#include "libs/osteltypes/errors.h"
#include "plugins/actions/mailstorage/calendars.h"

namespace dav::caldav {

namespace wc = webdav::caldav;
namespace ms = plugins::actions::mailstorage;
using middlewares::GetDomain;
using middlewares::GetUser;
using osteltypes::CalendarAttendee;

namespace {

commerr::Error Forbidden() { return webdav::NewHTTPError(403, commerr::New("Forbidden")); }
commerr::Error NotFound() { return webdav::NewHTTPError(404, commerr::New("Not found")); }

// The refusal of a calendar the user holds no right to. A user who owns no calendar at all has
// a mailbox the storage has not made yet (it comes with its first calendar at the first
// delivery or IMAP login): the answer says so rather than a bare 403.
commerr::Error Refused(const ctx::Context& c, const std::string& perm) {
  if (!perm.empty()) return Forbidden();
  auto own = ms::GetUserCalendars(c, GetDomain(c), GetUser(c), "", 1, 1);
  if (!own) {
    Logged(c, commerr::Trace(own.error()));
    return Forbidden();
  }
  if (!own->Rows.empty()) return Forbidden();
  return webdav::NewHTTPError(
      403, commerr::New("the mailbox has no calendar yet; it is made with the mailbox "
                        "at its first delivery or IMAP login"));
}

// A path that names no calendar (the home set, a calendar that is not a number) is answered as
// one that is not there; the parser's text stays in the debug log.
commerr::Result<CalIdObjectUid> CalIds(const ctx::Context& c, std::string_view path) {
  auto ids = getCalIdObjectUid(path);
  if (!ids) {
    Logged(c, commerr::Trace(ids.error()));
    return commerr::Unexpected(NotFound());
  }
  return ids;
}

std::vector<CalendarAttendee> Rows(const osteltypes::RecordList<CalendarAttendee>& list) {
  std::vector<CalendarAttendee> out;
  for (const auto& a : list)
    if (a) out.push_back(*a);
  return out;
}

// Whether two stored forms hold the same JSON document (members in any order, any spacing);
// a text that does not read is different from everything.
bool SameDocument(const std::string& a, const std::string& b) {
  const auto x = nlohmann::json::parse(a, nullptr, false);
  const auto y = nlohmann::json::parse(b, nullptr, false);
  return !x.is_discarded() && !y.is_discarded() && x == y;
}

// Whether the write of these attendees leaves the UID's stored rows listing the same
// addresses (statuses aside: only the writer's own may change then).
bool SameAddresses(const std::vector<CalendarAttendee>& sent,
                   const std::vector<CalendarAttendee>& stored) {
  std::unordered_set<std::string_view> a, b;
  for (const CalendarAttendee& x : sent) a.insert(x.Attendee);
  for (const CalendarAttendee& x : stored) b.insert(x.Attendee);
  return a == b;
}

osteltypes::RecordList<CalendarAttendee> Records(const std::vector<CalendarAttendee>& rows) {
  osteltypes::RecordList<CalendarAttendee> out;
  for (const auto& a : rows) out.push_back(std::make_shared<CalendarAttendee>(a));
  return out;
}

// A user whose domain keeps no calendars stores nothing but their own answer to an event
// of the request domain; without such a row there is nothing to change, and the refusal
// says why, as a bare 403 does not.
commerr::Result<std::string> PutOwnAnswer(const ctx::Context& c, const std::string& uid,
                                          wc::ICalendar cal) {
  const std::string user = GetUser(c);
  const auto refused = [&] {
    return commerr::Unexpected(webdav::NewHTTPError(
        403, commerr::New(fmt::format("the mail storage of {} keeps no calendars (only the "
                                      "PostgreSQL storage does): only an answer to an "
                                      "invitation is taken",
                                      getUserDomain(user)))));
  };
  OrganizerAndAttendees oa = getOrganizerAndAttendees(*cal, user);
  auto own = std::find_if(oa.Attendees.begin(), oa.Attendees.end(),
                          [&](const CalendarAttendee& a) { return a.Attendee == user; });
  if (own == oa.Attendees.end()) return refused();
  auto rows = ms::GetAttendees(c, GetDomain(c), uid);
  if (!rows && commerr::Is(rows.error(), osteltypes::ErrDoActionNotFound)) return refused();
  if (!rows) return commerr::Err(rows.error());
  if (std::none_of(rows->begin(), rows->end(),
                   [&](const auto& r) { return r && r->Attendee == user; }))
    return refused();
  if (commerr::Error err = ms::UpdateAttendee(c, GetDomain(c), uid, *own)) return commerr::Err(err);
  return std::string();
}

// The answer for a stored event of the logged-in user's calendar.
commerr::Result<wc::CalendarObject> ObjectOf(const ctx::Context& c,
                                             const osteltypes::CalendarObjectWithData& stored) {
  auto cal = webdav::ical::FromJCal(stored.Data);
  if (!cal) return commerr::Err(cal.error());
  addAttendees(*cal, Rows(stored.Attendees));
  wc::CalendarObject out;
  out.Path = formFullPath(GetUser(c), stored.CalId, stored.Uid);
  out.ModTime = stored.UpdatedAt.At;
  out.ETag = etags::ETagOf(stored.UpdatedAt);
  out.Data = std::make_shared<Component>(std::move(*cal));
  return out;
}

// Whether a listed event may lie within the query's time ranges, judged on the start and
// end the storage keeps: a repeating event always may (it is not expanded), and so may an
// object without times (a to-do, a journal).
bool MayOverlap(const osteltypes::CalendarObject& e, const wc::CompFilter& f) {
  using TP = std::chrono::system_clock::time_point;
  auto within = [&](const wc::CompFilter& r) {
    if (r.Start == TP{} && r.End == TP{}) return true;
    const TP s = e.Start.At, en = e.End.At;
    const bool startsBeforeEnd = r.End == TP{} || s < r.End;
    const bool endsAfterStart = r.Start == TP{} || en > r.Start || (en == s && s >= r.Start);
    return startsBeforeEnd && endsAfterStart;
  };
  if (e.Scheduled || (e.Start.At == TP{} && e.End.At == TP{})) return true;
  if (!f.IsNotDefined && !within(f)) return false;
  return std::all_of(f.Comps.begin(), f.Comps.end(),
                     [&](const wc::CompFilter& sub) { return sub.IsNotDefined || within(sub); });
}

}  // namespace

commerr::Result<wc::CalendarObject> Backend::GetCalendarObject(
    const ctx::Context& c, const std::string& path, const wc::CalendarCompRequest&) const {
  using R = wc::CalendarObject;
  auto ids = CalIds(c, path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  auto perm = getCalendarPerm(c, ids->calId);
  if (!perm) return Logged<R>(c, commerr::Trace(perm.error()));
  if (*perm != osteltypes::kPermissionAll && *perm != osteltypes::kPermissionRead)
    return Logged<R>(c, Refused(c, *perm));
  auto stored = ms::GetCalendarObjectData(c, GetDomain(c), ids->calId, ids->uid);
  if (!stored) return Logged<R>(c, commerr::Trace(stored.error()));
  if (!*stored) return Logged<R>(c, NotFound());
  auto out = ObjectOf(c, **stored);
  if (!out) return Logged<R>(c, commerr::Trace(out.error()));
  return out;
}

commerr::Error Backend::GetCalendarObjects(const ctx::Context& c,
                                           const std::vector<std::string>& paths,
                                           const wc::CalendarCompRequest&,
                                           const wc::Backend::EachCalendarObject& each) const {
  etags::PathsByCollection byCalendar;
  for (const std::string& path : paths) {
    auto ids = getCalIdObjectUid(path);
    if (!ids || ids->uid.empty()) {
      if (commerr::Error err = each(path, commerr::Unexpected(NotFound()))) return err;
      continue;
    }
    byCalendar[ids->calId].try_emplace(ids->uid, path);
  }
  using Stored = osteltypes::CalendarObjectWithData;
  commerr::Error err = etags::EachByCollection<wc::CalendarObject, Stored>(
      std::move(byCalendar),
      [&](int64_t calId) -> commerr::Result<bool> {
        auto perm = getCalendarPerm(c, calId);
        if (!perm) return commerr::Err(perm.error());
        return *perm == osteltypes::kPermissionAll || *perm == osteltypes::kPermissionRead;
      },
      [&](int64_t calId, const std::vector<std::string>& uids, const auto& visit) {
        return ms::EachCalendarObjectData(c, GetDomain(c), calId, uids, visit);
      },
      [&](const Stored& stored) { return ObjectOf(c, stored); }, each);
  return err ? Logged(c, commerr::Trace(err)) : commerr::Error();
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::ListCalendarObjects(
    const ctx::Context& c, const wc::CalendarCompRequest&, const wc::Calendar& cal) const {
  return listObjects(c, cal, nullptr);
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::listObjects(
    const ctx::Context& c, const wc::Calendar& cal, const wc::CompFilter* filter) const {
  osteltypes::Calendar stored;
  if (cal.Internal) stored = *cal.Internal;
  auto events = ms::GetCalendarObjects(c, GetDomain(c), stored);
  if (!events) return Logged<std::vector<wc::CalendarObject>>(c, commerr::Trace(events.error()));
  std::vector<wc::CalendarObject> out;
  out.reserve(events->size());
  for (const auto& e : *events) {
    if (!e || (filter && !MayOverlap(*e, *filter))) continue;
    wc::CalendarObject obj;
    obj.Path = formFullPath(GetUser(c), stored.Id, e->Uid);
    obj.ModTime = e->UpdatedAt.At;
    obj.ETag = etags::ETagOf(e->UpdatedAt);
    out.push_back(std::move(obj));
  }
  return out;
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::QueryCalendarObjects(
    const ctx::Context& c, const std::string& path, const wc::CalendarQuery& query) const {
  using R = std::vector<wc::CalendarObject>;
  auto ids = CalIds(c, path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  auto cals = Calendars(c);
  if (!cals) return Logged<R>(c, commerr::Trace(cals.error()));
  for (const wc::Calendar& cal : *cals)
    if (cal.Internal && cal.Internal->Id == ids->calId)
      return listObjects(c, cal, &query.CompFilter);
  return Logged<R>(c, NotFound());
}

commerr::Error Backend::DeleteCalendarObject(const ctx::Context& c, const std::string& path) const {
  // A collection is deleted in the console, never over DAV.
  if (path.ends_with('/')) return Logged(c, Forbidden());
  auto ids = CalIds(c, path);
  if (!ids) return Logged(c, commerr::Trace(ids.error()));
  if (ids->uid.empty()) return Logged(c, Forbidden());
  auto perm = getCalendarPerm(c, ids->calId);
  if (!perm) return Logged(c, commerr::Trace(perm.error()));
  if (*perm != osteltypes::kPermissionAll) return Logged(c, Refused(c, *perm));
  if (commerr::Error err = ms::DeleteCalendarObject(c, GetDomain(c), ids->calId, ids->uid))
    return Logged(c, commerr::Trace(err));
  return {};
}

commerr::Result<std::string> Backend::PutCalendarObject(
    const ctx::Context& c, const std::string& path, const wc::ICalendar& received,
    const wc::PutCalendarObjectOptions& opts) const {
  using R = std::string;
  const std::string user = GetUser(c);
  const std::string domain = GetDomain(c);
  auto ids = CalIds(c, path);
  if (!ids) return Logged<R>(c, commerr::Trace(ids.error()));
  if (ids->uid.empty()) return Logged<R>(c, Forbidden());
  // Whether the user's own domain is among those that keep calendars.
  auto keeps = ms::DomainSupportsCalendarsAndBooks(c, getUserDomain(user));
  if (!keeps) return Logged<R>(c, commerr::Trace(keeps.error()));
  // The calendar is changed here; the caller's copy stays as it came.
  auto cal = std::make_shared<Component>(*received);
  if (!*keeps) {
    auto done = PutOwnAnswer(c, ids->uid, cal);
    if (!done) return Logged<R>(c, done.error());
    return done;
  }
  auto perm = getCalendarPerm(c, ids->calId);
  if (!perm) return Logged<R>(c, commerr::Trace(perm.error()));
  if (*perm != osteltypes::kPermissionAll) return Logged<R>(c, Refused(c, *perm));

  const auto now = std::chrono::system_clock::now();
  // Nothing is stored that could not be written back: a missing DTSTAMP is supplied, any
  // other fault refused.
  addMissingDTStamp(*cal, now);
  if (commerr::Error err = webdav::ical::Check(*cal))
    return Logged<R>(c, webdav::NewHTTPError(400, err));

  removeXMozProps(*cal);
  auto times = getEventStartEnd(*cal);
  if (!times) return Logged<R>(c, commerr::Trace(times.error()));
  const bool transparent = getTransparent(*cal);
  const bool scheduled = getScheduled(*cal);
  OrganizerAndAttendees oa = getOrganizerAndAttendees(*cal, user);
  // Each attendee costs a row and a recipient of every invitation: past the bound the event
  // is refused whole.
  if (oa.Attendees.size() > kMaxAttendees)
    return Logged<R>(
        c, webdav::NewHTTPError(403, commerr::New(fmt::format(
                                         "caldav: an event lists at most {} attendees, this one {}",
                                         kMaxAttendees, oa.Attendees.size()))));
  // The rows as they were, before this store changes them: who is told depends on it.
  auto before = ms::GetAttendees(c, domain, ids->uid);
  if (!before) return Logged<R>(c, commerr::Trace(before.error()));
  deleteAttendees(*cal);
  const std::string data = webdav::ical::ToJCal(*cal);

  // Whoever stores a UID as its organizer replaces its attendee rows, which every copy of
  // the UID in the domain shows: only the organizer the domain knows for it may change them.
  // A write that leaves them as they are (two colleagues importing one file of holidays)
  // takes nothing from anybody.
  if (oa.Organizer == user && !SameAddresses(oa.Attendees, Rows(*before))) {
    auto organizers = ms::GetUidOrganizers(c, domain, ids->uid);
    if (!organizers) return Logged<R>(c, commerr::Trace(organizers.error()));
    for (const std::string& o : *organizers)
      if (o != user) return Logged<R>(c, Forbidden());
  }

  auto existing = ms::GetCalendarObjectData(c, domain, ids->calId, ids->uid);
  if (!existing) return Logged<R>(c, commerr::Trace(existing.error()));
  std::optional<osteltypes::Time> storedAt;
  if (*existing) storedAt = (*existing)->UpdatedAt;
  if (commerr::Error err = etags::CheckCondition(opts.IfMatch, true, storedAt))
    return Logged<R>(c, err);
  if (commerr::Error err = etags::CheckCondition(opts.IfNoneMatch, false, storedAt))
    return Logged<R>(c, err);

  const bool dataDiffers = !*existing || !SameDocument((*existing)->Data, data);
  osteltypes::CalendarObjectWithData obj;
  if (*existing) obj = **existing;
  obj.Uid = ids->uid;
  obj.CalId = ids->calId;
  obj.UpdatedAt = osteltypes::Time{now, 0};
  obj.Start = times->Start;
  obj.End = times->End;
  obj.Transparent = transparent;
  obj.Organizer = oa.Organizer;
  obj.Scheduled = scheduled;
  obj.Data = data;
  obj.Attendees = Records(oa.Attendees);
  // A condition holds for the event as it was read: the write happens only if it is still
  // so, in the same statement (another writer may have come in between). The calendar's
  // change tag moves with it.
  commerr::Error err = *existing
                           ? ms::UpdateCalendarObjectData(
                                 c, user, domain, obj,
                                 etags::WriteCondition(opts.IfMatch, opts.IfNoneMatch, storedAt))
                           : ms::AddCalendarObjectData(c, user, domain, obj);
  if (err) return Logged<R>(c, commerr::Trace(err));

  // The event stays stored whatever becomes of its mail.
  auto after = ms::GetAttendees(c, domain, ids->uid);
  if (!after) return Logged<R>(c, commerr::Trace(after.error()));
  const auto invited = invitedRows(user, oa.Organizer, domain, dataDiffers, Rows(*before),
                                   oa.Attendees, Rows(*after));
  if (commerr::Error err = sendInvite(c, user, oa.Organizer, invited, *cal))
    return Logged<R>(
        c, commerr::Trace(commerr::Wrap(err, fmt::format("invitation of {} not sent: {}", ids->uid,
                                                         commerr::UnTrace(err).Text()))));
  return path;
}

}  // namespace dav::caldav
