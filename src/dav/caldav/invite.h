// Invitation mails of stored events, and the attendees' answers that come back by mail.
// Invitations leave through the queue like any other mail, from the calendar sender address
// of the request domain; the answers arrive at that address and reach PutIcsFromEmail
// through the mailbox engine's local delivery.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/webdav/ical/ical.h"

namespace dav::caldav {

// What an invitation takes from outside itself: the time of its Date field and the bytes of
// its two boundaries. The server's own reads the clock and the system's random source.
struct InviteSource {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(unsigned char* out, size_t n)> fill;
};
InviteSource SystemInviteSource();

// The text cut into lines of 76 characters joined by CRLF, without one after the last.
std::string lineFeededBase64(std::string_view text);

// The first SUMMARY of the event as written (escapes kept); empty without one.
std::string getEventTitle(const webdav::ical::Component& cal);

// The whole invitation mail: a multipart/mixed message with an empty plain part, the
// calendar as a REQUEST, and the same calendar as the attachment "invite.ics"; every line
// ended by CRLF. The Date field is in the server's zone; the To field lists every recipient,
// folded so that its lines keep within 78 octets where an address allows.
std::string formInviteMessage(const std::string& title, const std::string& from,
                              const std::vector<std::string>& to, std::string_view calendarData,
                              const InviteSource& src = SystemInviteSource());

// The attendee rows an event store mails, given the rows before the store, the attendees the
// writer sent, the rows the storage left, and whether the stored data differ (always so for
// a new event): every row after a change of the data or, from its organizer, of the set;
// after a change of the writer's own status alone, the rows of other domains than the
// request domain; else none.
std::vector<osteltypes::CalendarAttendee> invitedRows(
    const std::string& user, const std::string& organizer, const std::string& domain,
    bool dataDiffers, const std::vector<osteltypes::CalendarAttendee>& before,
    const std::vector<osteltypes::CalendarAttendee>& sent,
    const std::vector<osteltypes::CalendarAttendee>& after);

// The addresses an invitation to these rows is queued for: each once, never the writer's,
// never one that is not a single plain mail address.
std::vector<std::string> inviteRecipients(const std::string& user,
                                          const std::vector<osteltypes::CalendarAttendee>& rows);

// Queues the invitation of cal (an event without ATTENDEE properties, changed here) to the
// attendees: one message for all its recipients, from the calendar sender address of the
// request domain. Nobody to tell: nothing happens. No open queue store fails with
// ErrNoOpenQueue; a calendar that cannot be written fails too, and nothing is queued.
commerr::Error sendInvite(const ctx::Context& c, const std::string& user,
                          const std::string& organizer,
                          const std::vector<osteltypes::CalendarAttendee>& attendees,
                          webdav::ical::Component& cal);

// An attendee's answer carried by a mailed calendar.
struct MailedReply {
  std::string uid;
  osteltypes::CalendarAttendee answer;
};
// The answer of sender in ics: a calendar with METHOD REPLY whose event has a UID and an
// ATTENDEE of exactly that address; the error says why the text is none.
commerr::Result<MailedReply> readMailedReply(std::string_view ics, const std::string& sender);

// A calendar that arrived by mail at the calendar sender address of domain: the answer of
// sender sets only sender's own status on an event of that uid in the domain that lists
// sender. Anything else changes nothing and leaves one debug line: the mail is settled.
// Only a failing storage is an error.
commerr::Error PutIcsFromEmail(const ctx::Context& c, const std::string& domain,
                               const std::string& sender, const std::string& ics);

}  // namespace dav::caldav
