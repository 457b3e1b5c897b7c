// The entry points through which the intake calls the sender checks and the milter scan.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/message_rw.h"

namespace mailengine::smtp {

// What the sender checks know of one message.
struct Checker {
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

// The milter scan: ErrValidateOK with the store that replaces the message (null to keep it),
// ErrValidateMilterScanDiscard, or an error.
commerr::Error MilterScan(const ctx::Context& c,
                          std::shared_ptr<osteltypes::MessageReaderWriter>& store,
                          const std::string& sender, const std::vector<std::string>& recipients);

}  // namespace mailengine::smtp
