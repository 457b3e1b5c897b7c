// The record a message is queued with: what the SMTP intake and every internal sender
// (notices, rule actions, replies, invitations) hand to the queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/helpers/string_set.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/records.h"

namespace util {

// A QueueMessage with a fresh ID (32 lower-case hex digits of a random version-4 UUID, "@",
// the setting ServerName), the sender and every recipient lower-cased. Internal senders
// pass the address "127.0.0.1", TLS false and no zones.
commerr::Result<osteltypes::QueueMessage> NewQueueMessage(
    const ctx::Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> body,
    const std::string& ip, const std::string& helo, const std::string& sender, bool tls,
    const helpers::StringSet& recipients, std::vector<std::string> listed_at);

}  // namespace util
