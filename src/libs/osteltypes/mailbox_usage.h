// What a storage offers, on its INBOX folder object, when it keeps the usage of a whole
// mailbox as a running total: a quota check then reads one figure instead of visiting every
// folder and summing its messages.
#pragma once

#include <cstdint>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace osteltypes {

class MailboxUsage {
 public:
  virtual ~MailboxUsage() = default;
  // The bytes the quota counts: every folder the mailbox owns, none shared with it.
  virtual commerr::Result<int64_t> GetMailboxUsage(const ctx::Context& c) = 0;
};

}  // namespace osteltypes
