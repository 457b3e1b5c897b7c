// Calendars of a domain database: the registry (one owner row per calendar, grants to
// addresses and groups), the events with their data, the attendees of each event UID, and
// the two questions asked of them (which events a calendar shows now, which make an attendee
// busy). The calendar itself is made by CalsAddCalendar (shared_folders.h).
//
// Rows belong together by calendar id and by UID alone (no foreign keys); only these
// operations keep them consistent. Deleting a calendar leaves its events, and deleting an
// event leaves the attendee rows of its UID: they belong to the UID, which every calendar
// holding an event of it shares.
//
// Lists are unordered (callers sort). Paged lists are one statement that gives the rows of
// the page together with the count of all matching rows; a page without rows has the total 0.
// The operations check no ownership and no permission: callers do.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace pgsql {
class Conn;
}

namespace plugins::modules::mailstorage::pgsql2::sql {

using osteltypes::Page;
using osteltypes::Record;
using osteltypes::RecordList;

// --- registry and grants -----------------------------------------------------------------

// The calendars user owns in domain (calId 0: all of them); the search matches the name.
// UpdatedAt is not read: the zero time.
Result<Page<osteltypes::Calendar>> CalsGetUserCalendars(const Context& c, Pool& p,
                                                        const std::string& domain,
                                                        const std::string& user, int64_t calId,
                                                        const osteltypes::Pagination& pagi);
// Name, week limits, free-busy and colour; the change time stays.
Error CalsUpdateCalendar(const Context& c, Pool& p, const std::string& domain,
                         const osteltypes::Calendar& cal);
// The only write of a calendar's change time.
Error CalsUpdateCalendarUpdatedAt(const Context& c, Pool& p, const std::string& domain,
                                  const osteltypes::Calendar& cal);
// The calendar and all its access rows, in one transaction; its events stay.
Error CalsDeleteCalendar(const Context& c, Pool& p, const std::string& domain, int64_t calId);
// Written only when the calendar, domain and AccessTo hold no row yet (a group named like a
// granted address, or the owner's own address, changes nothing). access.Domain chooses the
// pool.
Error CalsAddCalendarAccess(const Context& c, Pool& p, const osteltypes::CalendarAccess& access);
// The grants of one kind (isGroup); the owner's row never; the search matches AccessTo.
Result<Page<osteltypes::CalendarAccess>> CalsGetCalendarAccess(const Context& c, Pool& p,
                                                               const std::string& domain,
                                                               int64_t calId, bool isGroup,
                                                               const osteltypes::Pagination& pagi);
// The grant of (CalId, AccessTo, IsGroup), never the owner's row, which keeps "all" and lives
// as long as its calendar.
Error CalsUpdateCalendarAccess(const Context& c, Pool& p, const osteltypes::CalendarAccess& access);
Error CalsDeleteCalendarAccess(const Context& c, Pool& p, const osteltypes::CalendarAccess& access);
// Every calendar that user reaches in domain: owned, granted to the address or to one of
// groups; each once, with the best permission of its rows ("all" before "read"), its stored
// change time and its owner (the owner row's address, whatever its domain). A calendar
// without an owner row is not listed. The search matches the name.
Result<Page<osteltypes::SharedCalendar>> CalsGetSharedCalendars(
    const Context& c, Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, int64_t calId, const osteltypes::Pagination& pagi);

// --- events and attendees ----------------------------------------------------------------

// The event row, its data, the attendees of its UID (see CalsUpdateAttendees) and the
// calendar's change time (object.UpdatedAt) in one transaction; a UID the calendar holds
// already fails with osteltypes::EtagError and nothing stored. On success the caller's
// record gets the new Id and the kept statuses; on failure it is left as it was.
Error CalsAddCalendarObjectData(const Context& c, Pool& p, const std::string& user,
                                const std::string& domain,
                                osteltypes::CalendarObjectWithData& object);
// The data and the event row of object.Id (its UID and calendar stay), the attendees and the
// calendar's change time, in one transaction; the record as for CalsAddCalendarObjectData.
// Given ifUpdatedAt, only an event row that still has that change time is written: one that
// is gone or was changed meanwhile fails with osteltypes::EtagError, nothing stored, so
// that of writers holding one version exactly one succeeds.
Error CalsUpdateCalendarObjectData(
    const Context& c, Pool& p, const std::string& user, const std::string& domain,
    osteltypes::CalendarObjectWithData& object,
    const std::optional<osteltypes::Time>& ifUpdatedAt = std::nullopt);
// The events of cal.Id within its display window around now (objectUid not empty: only that
// UID). ShowFromNWeeks (ShowToNWeeks) other than 0 keeps the events that end after (start
// before) now moved back (forward) by that many weeks of calendar days in the server's local
// zone; repeating events are listed whatever their times and never expanded. One statement.
Result<RecordList<osteltypes::CalendarObject>> CalsGetCalendarObjects(
    const Context& c, Pool& p, const std::string& domain, const osteltypes::Calendar& cal,
    const std::string& objectUid,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The event of that UID in the calendar with its data (as the server normalises jsonb) and
// its attendees; none for no event, or an event without its data row.
Result<Record<osteltypes::CalendarObjectWithData>> CalsGetCalendarObjectData(
    const Context& c, Pool& p, const std::string& domain, int64_t calId,
    const std::string& objectUid);
// The events of uids in the calendar with their data and attendees, as
// CalsGetCalendarObjectData gives one, read in one statement row by row and handed to each
// as they come (in no order; a UID without an event is left out). The first error of each
// cancels the statement and is the answer.
Error CalsEachCalendarObjectData(
    const Context& c, Pool& p, const std::string& domain, int64_t calId,
    const std::vector<std::string>& uids,
    const std::function<Error(Record<osteltypes::CalendarObjectWithData>)>& each);
// The attendee rows of the UID, on conn (inside the caller's transaction, if any).
Result<RecordList<osteltypes::CalendarAttendee>> CalsGetAttendees(const Context& c,
                                                                  ::pgsql::Conn& conn,
                                                                  const std::string& objectUid);
// The same on a connection of the domain's pool.
Result<RecordList<osteltypes::CalendarAttendee>> CalsGetAttendees(const Context& c, Pool& p,
                                                                  const std::string& domain,
                                                                  const std::string& objectUid);
// The organizers stored with the events of the UID in any calendar of domain, each once,
// empty ones left out: whoever holds a UID's attendee rows.
Result<std::vector<std::string>> CalsGetUidOrganizers(const Context& c, Pool& p,
                                                      const std::string& domain,
                                                      const std::string& objectUid);
// The event row and its data, and the change time of calendar calId set to at, in one
// transaction; the attendee rows of its UID stay.
Error CalsDeleteCalendarObject(const Context& c, Pool& p, const std::string& domain,
                               int64_t objectId, int64_t calId, const osteltypes::Time& at);
// The events that make attendee busy between start and end: not transparent, overlapping the
// range (starting before end and ending after start; a repeating event by its first
// occurrence), in a calendar of domain with free-busy allowed that attendee or one of groups
// reaches (owned or granted), and accepted by attendee (status exactly "ACCEPTED") or
// organised by it. Organizer stays empty. One statement.
Result<RecordList<osteltypes::CalendarObject>> CalsGetBusyObjects(
    const Context& c, Pool& p, const std::string& domain, const std::string& attendee,
    const std::vector<std::string>& groups, const osteltypes::Time& start,
    const osteltypes::Time& end);
// The key under which every writer of a UID's attendee rows serialises (a transaction-scoped
// advisory lock), so that no answer stored between a synchronisation's read and its write is
// overwritten with the status read before it.
Error CalsLockUid(const Context& c, ::pgsql::Conn& conn, const std::string& uid);
// Synchronises the attendee rows of object.Uid, on conn inside the caller's transaction,
// which holds CalsLockUid of that UID. When user is the organizer, the submitted list becomes
// the stored one, except that every attendee other than user that is stored already keeps its
// stored status, written into the caller's record too (a repeated address counts once, its
// last status). Anyone else changes only the stored status of their own row (when listed and
// stored) and moves the change time of every event of the UID, in every calendar, to
// object.UpdatedAt. At most three statements, whatever the number of attendees.
Error CalsUpdateAttendees(const Context& c, ::pgsql::Conn& conn, const std::string& user,
                          osteltypes::CalendarObjectWithData& object);
// One attendee's answer (no row, no change) and the change time of every event of the UID
// moved to now, in one transaction.
Error CalsUpdateAttendee(
    const Context& c, Pool& p, const std::string& objectUid, const std::string& domain,
    const osteltypes::CalendarAttendee& attendee,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace plugins::modules::mailstorage::pgsql2::sql
