// Free-busy answers of the schedule outbox, in the steps that need no storage: reading the
// posted request and forming one attendee's reply from its busy events.
#pragma once

#include <chrono>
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

// The first VFREEBUSY child ("unsupported" without one), which must hold ORGANIZER, ATTENDEE,
// DTSTART and DTEND (the first missing one is named); DTSTART and DTEND as instants, a
// value that does not convert failing with the converter's error.
commerr::Result<FreeBusyRequest> readFreeBusyRequest(const webdav::ical::Component& cal);

// The address of an ATTENDEE: its value with one leading "mailto:" taken off, as written.
std::string attendeeAddress(const webdav::ical::Property& attendee);

// The reply to one attendee: the request calendar with METHOD set to REPLY (added when the
// request has none) and a VFREEBUSY as its only child, holding the request's ORGANIZER,
// DTSTART and DTEND, this attendee, DTSTAMP of now, uid, and one FREEBUSY per busy event
// (in UTC, in the given order).
webdav::ical::Component formFreeBusyReply(
    const webdav::ical::Component& request, const FreeBusyRequest& fb,
    const webdav::ical::Property& attendee,
    const osteltypes::RecordList<osteltypes::CalendarObject>& busy,
    std::chrono::system_clock::time_point now, const std::string& uid);

// A random version-4 UUID in its 36-character text form.
std::string newUUID();

}  // namespace dav::caldav
