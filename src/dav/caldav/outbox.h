// Free-busy answers of the schedule outbox, in the steps that need no storage: reading the
// posted request and forming one attendee's reply from its busy events.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/values.h"
#include "libs/webdav/ical/ical.h"

namespace dav::caldav {

struct FreeBusyRequest {
  // The VFREEBUSY asked about; points into the posted calendar.
  const webdav::ical::Component* query = nullptr;
  // Every ATTENDEE of it, in request order: each gets an answer of its own.
  std::vector<const webdav::ical::Property*> attendees;
  osteltypes::Time start, end;
};

// Each attendee asked about gets a reply of its own that repeats the calendar's properties,
// ORGANIZER, DTSTART and DTEND: both are bounded so that the answer stays within a small
// multiple of the request.
inline constexpr size_t kMaxFreeBusyAttendees = 1000;
inline constexpr size_t kMaxFreeBusyShared = 16 << 10;

// The first VFREEBUSY child ("unsupported" without one), which must hold ORGANIZER, ATTENDEE,
// DTSTART and DTEND (the first missing one is named), at most kMaxFreeBusyAttendees
// attendees, and calendar properties, ORGANIZER, DTSTART and DTEND of at most
// kMaxFreeBusyShared octets together; DTSTART and DTEND as instants, a value that does not
// convert failing with the converter's error.
commerr::Result<FreeBusyRequest> readFreeBusyRequest(const webdav::ical::Component& cal);

// The address of an ATTENDEE: its value with one leading "mailto:" taken off, as written.
std::string attendeeAddress(const webdav::ical::Property& attendee);

// The reply to one attendee: the request calendar's properties with METHOD set to REPLY
// (added when the request has none) and a VFREEBUSY as its only component, holding the request's
// ORGANIZER, DTSTART and DTEND, this attendee, DTSTAMP of now, uid, and one FREEBUSY per busy event
// (in UTC, in the given order).
webdav::ical::Component formFreeBusyReply(
    const webdav::ical::Component& request, const FreeBusyRequest& fb,
    const webdav::ical::Property& attendee,
    const osteltypes::RecordList<osteltypes::CalendarObject>& busy,
    std::chrono::system_clock::time_point now, const std::string& uid);

// A random version-4 UUID in its 36-character text form.
std::string newUUID();

}  // namespace dav::caldav
