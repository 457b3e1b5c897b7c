// A mailbox's quota as the mailbox engine compares it with usage, in KiB: the user
// database's own quota for the user when it sets one, else the default quota of the
// storage of the user's domain; the Trash folder gets the storage's extra allowance on
// top. User databases and storages speak MB; 0 means no limit.
#pragma once

#include <cstdint>
#include <string>

#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"

namespace plugins::actions::quota {

// On failure the value is -1 and err the traced error.
osteltypes::ValueAndError<int64_t> GetUserQuota(const ctx::Context& c, const std::string& user);
// GetUserQuota plus the Trash allowance; -1 with the traced error when either fails.
osteltypes::ValueAndError<int64_t> GetUserTrashQuota(const ctx::Context& c,
                                                     const std::string& user);

}  // namespace plugins::actions::quota
