// The steps of storing and reading an event that the event operations of Backend share,
// each on the parsed calendar: what is kept of it, its times, organizer and attendees, and
// the entity tag.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/webdav/ical/ical.h"
#include "libs/webdav/webdav.h"

namespace dav::caldav {

using webdav::ical::Component;

// The event of a calendar: its first child named exactly "VEVENT", or null.
Component* eventOf(Component& cal);
const Component* eventOf(const Component& cal);

// Drops every property of the event whose name begins with "X-MOZ" (exactly so).
void removeXMozProps(Component& cal);
// DTSTAMP of now for every component that must hold one and does not.
void addMissingDTStamp(Component& cal, std::chrono::system_clock::time_point now);

struct StartEnd {
  osteltypes::Time Start, End;
};
// DTSTART and DTEND of the event (zero without an event). Without DTEND the end is DTSTART
// plus DURATION, a DATE start plus one day, else the start itself.
commerr::Result<StartEnd> getEventStartEnd(const Component& cal);
// A TRANSP whose value is anything but "OPAQUE".
bool getTransparent(const Component& cal);
// An RRULE whose value begins with "FREQ".
bool getScheduled(const Component& cal);

// An ORGANIZER or ATTENDEE value as an address: one leading "mailto:" (exactly so) taken
// off, the rest in lower case.
std::string Address(std::string_view value);
// One bare mail address, nothing around it: what may become an attendee row and, later, a
// mail recipient.
bool PlainAddress(const std::string& a);

// The status of an attendee who has not answered, and of one listed without a status.
inline constexpr const char* kNeedsAction = "NEEDS-ACTION";
// The most attendees one event may list: enough for any meeting, few enough that its
// invitation stays a bounded piece of work for the queue.
inline constexpr size_t kMaxAttendees = 1000;

struct OrganizerAndAttendees {
  std::string Organizer;
  std::vector<osteltypes::CalendarAttendee> Attendees;
};
// The organizer (ORGANIZER without "mailto:", lower case; the user without one) and the
// attendees, each address once with its first PARTSTAT (NEEDS-ACTION without one), in
// the time of one look-up per ATTENDEE property. The ORGANIZER property loses
// SCHEDULE-AGENT and is marked ACCEPTED, as is the organizer's own ATTENDEE. An attendee
// value that is not one plain mail address is left out: it never becomes a row.
OrganizerAndAttendees getOrganizerAndAttendees(Component& cal, const std::string& user);
// Removes the ATTENDEE properties of the event.
void deleteAttendees(Component& cal);
// ATTENDEE properties for the rows, sorted by address, with ROLE, CUTYPE, RSVP and PARTSTAT
// (NEEDS-ACTION for a row without a status).
void addAttendees(Component& cal, std::vector<osteltypes::CalendarAttendee> rows);

struct AttendeeChanges {
  // The set changed and the user is the organizer.
  bool attendeesChanged = false;
  // The user's own status differs from the stored one.
  bool statusChanged = false;
};
AttendeeChanges isAteendeesChanged(const std::string& user, const std::string& organizer,
                                   const std::vector<osteltypes::CalendarAttendee>& now,
                                   const std::vector<osteltypes::CalendarAttendee>& before);

}  // namespace dav::caldav
