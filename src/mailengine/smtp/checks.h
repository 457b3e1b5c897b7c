// The entry points through which the intake calls the sender checks, the milter scan and
// the rule engines. Until those are built each one lets every message pass unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/helpers/string_set.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/records.h"

namespace mailengine::smtp {

// What the sender checks know of one message.
struct checker {
  std::string sid;
  std::string ip;
  int port = 0;
  std::string helo;
  std::string lp;
  std::string domain;

  // Whether the SPF check passes; tolerant also passes none and neutral.
  bool SpfPass(const ctx::Context& c, bool tolerant) const;
  bool InWhitelist(const ctx::Context& c) const;
  bool InBlacklist(const ctx::Context& c) const;
  commerr::Result<bool> Greylisted(const ctx::Context& c) const;
  // The DNS blocklist zones that list the client.
  std::vector<std::string> DnsBlacklisted(const ctx::Context& c) const;
};

// The address rewrite rules over the envelope, changed in place.
commerr::Error AddressRulesProcess(const ctx::Context& c, std::string& sender,
                                   helpers::StringSet& recipients);

// The milter scan: ErrValidateOK with the store that replaces the message (null to keep it),
// ErrValidateMilterScanDiscard, or an error.
commerr::Error MilterScan(const ctx::Context& c,
                          std::shared_ptr<osteltypes::MessageReaderWriter>& store,
                          const std::string& sender, const std::vector<std::string>& recipients);

// A release of a held message: the moderation id (0 for none) and the held sender.
struct ModerationRelease {
  int64_t id = 0;
  std::string heldSender;
};
commerr::Result<ModerationRelease> TryGetModeratedMsgSender(
    const ctx::Context& c, const osteltypes::ImapMessage& view, const std::string& sender);
commerr::Error DeleteModeratedMsgSender(const ctx::Context& c, int64_t id);

// What the outgoing rules of a local sender decided.
struct OutgoingRulesResult {
  bool discard = false;
  std::optional<osteltypes::QueueMessage> notice;
  std::string smartHost;
  std::string moderatedSender;
};
commerr::Result<OutgoingRulesResult> OutgoingRulesProcess(const ctx::Context& c,
                                                          const std::string& sid,
                                                          const std::string& domain,
                                                          osteltypes::QueueMessage& msg,
                                                          const osteltypes::ImapMessage& view,
                                                          const std::string& heldSender);

}  // namespace mailengine::smtp
