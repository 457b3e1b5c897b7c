// What a storage may offer, on its INBOX folder object, when it can read everything a
// delivery asks before its store at once: the mailbox's usage (as MailboxUsage gives it),
// its own rules and the domain's incoming rules. A storage whose lookups each cost a round
// trip to a server then makes one instead of three; the others need not offer it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/records.h"

namespace osteltypes {

struct DeliveryLookups {
  int64_t usage = 0;                    // bytes, as MailboxUsage::GetMailboxUsage
  std::vector<RuleStruct> rules;        // the mailbox's own, as ImapFolder::GetParsedRules
  std::vector<RuleStruct> domainRules;  // the domain's incoming rules, in their stored form
};

class DeliveryLookupsReader {
 public:
  virtual ~DeliveryLookupsReader() = default;
  // The three readings as of one moment; domain is the mail domain the domain's rules are
  // kept under. Fails as each reading would (a mailbox no longer registered, for one).
  virtual commerr::Result<DeliveryLookups> ReadDeliveryLookups(const ctx::Context& c,
                                                               const std::string& domain) = 0;
};

}  // namespace osteltypes
