// The outgoing rules of a local domain, applied at SMTP time to every message of its users
// before it is queued, and the moderation of held messages: holding a message for a
// moderator, recognising the moderator's release and deleting the record once the release
// is queued. The rules are read anew for every message, so a saved rule applies to the
// next one. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/records.h"

namespace mailengine::rules::outgoing_rules {

// The word of the tag " [OSTEL-MODERATION-ID: <id>]" at the end of a held message's Subject.
inline constexpr const char* kModerationTagWord = "OSTEL-MODERATION-ID";

struct RulesOutcome {
  // No recipient is left: nothing is queued, the client is still told the message is.
  bool discard = false;
  // The notice to the sender, queued after the message.
  std::optional<osteltypes::QueueMessage> response;
  // For the queue field of the smart host; empty: none.
  std::string smarthost;
  // For the queue field of moderation: the record id of a held message, the held sender
  // of a release, else empty.
  std::string moderatedMsgSenderHeaderValue;
};

// One pass of the rules of mailDomain (the sender's lower-cased local domain) over the
// message. info's sender and recipients are changed in place to what is to be queued.
// moderatedMsgSender is the held sender of an accepted release, else empty. Every failure
// (rules that cannot be read or built, a lookup an action needs, storing the moderation
// record, building the notice) fails the pass and names the rule where there is one.
commerr::Result<RulesOutcome> GlobalRulesProcess(const ctx::Context& c, const std::string& sid,
                                                 const std::string& mailDomain,
                                                 osteltypes::QueueMessage& info,
                                                 osteltypes::ImapMessage& imapMsg,
                                                 const std::string& moderatedMsgSender);

// --- moderation records, kept by the open queue ------------------------------------------

// Stores the held sender; the new record's id.
commerr::Result<int64_t> AddModeratedMsgSender(const ctx::Context& c, const std::string& sender);

struct ModeratedMsg {
  // 0: no release.
  int64_t id = 0;
  std::string sender;
};
// A release: the Subject ends with the moderation tag of an existing record and the
// envelope sender is a moderator in an enabled rule of the held sender's domain. No
// release is {0, ""} without error; a failed record or rule lookup is an error.
commerr::Result<ModeratedMsg> TryGetModeratedMsgSender(const ctx::Context& c,
                                                       osteltypes::ImapMessageHeader& header,
                                                       const std::string& sender);
// Deleting an id without a record is no error.
commerr::Error DeleteModeratedMsgSender(const ctx::Context& c, int64_t id);

}  // namespace mailengine::rules::outgoing_rules
