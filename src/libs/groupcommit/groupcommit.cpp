/*
 * Defines the errors a Group returns when a leader throws or a deadline passes.
 */
#include "libs/groupcommit/groupcommit.h"

namespace groupcommit {

const Error ErrLeaderFailed = commerr::New("group commit failed");
const Error ErrNotTaken = commerr::New("not taken in time");

}  // namespace groupcommit
