// Writing one message into the mail queue: one copy per envelope recipient, each with a
// Received trace field and two private lines in front of it (the relay host chosen for the
// message and the moderation mark of its sender), which the delivery stage reads and
// removes before the message leaves.
#pragma once

#include <chrono>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace ostelfuncs {

// "queue header value holds a control character": a value that would break out of its
// header line.
extern const commerr::Error ErrQueueHeaderValue;

// The values written into the header of one copy.
struct QueueEntryFields {
  std::string IP;
  std::string Helo;
  std::string ServerName;
  bool TLS = false;
  std::string Sender;
  std::string ID;
  std::string Rcpt;
  // RFC 5322 date-time.
  std::string Date;
  std::string SmartHost;
  std::string ModeratedSender;
};

// The header lines of one copy, each ended by CRLF and at most 998 characters long. What
// the client wrote is kept in its place: the HELO name and the sender inside their
// comments with "(", ")" and "\" escaped, cut with "..." where the line would grow too
// long; the recipient with its local part quoted when it is no dot-atom, and its "for"
// clause left out when it would not fit on a line. Any other value is written as it is.
// A value holding CR, LF or another control character fails with ErrQueueHeaderValue.
commerr::Result<std::string> QueueEntryHeader(const QueueEntryFields& f);

// RFC 5322 date-time in the machine's local time zone: "Tue, 05 Mar 2024 09:07:03 +0300".
std::string LocalRFC5322Date(std::chrono::system_clock::time_point t);

// Stores one copy of msg per recipient through one "add_message_for_rcpts" of the open
// queue plugin: every copy is queued or, on any failure, none is, so that a sender who
// is told to try again cannot make a recipient get the message twice. Takes ownership of
// msg.ReaderWriter: it is destroyed on every way out. No recipients: nothing is stored
// and nothing fails.
commerr::Error AddToQueue(const ctx::Context& c, const osteltypes::QueueMessage& msg,
                          const std::string& smart_host, const std::string& moderated_sender);

}  // namespace ostelfuncs
