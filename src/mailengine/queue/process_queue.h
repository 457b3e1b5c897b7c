// The queue pass that the queue tick starts.
#pragma once

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace mailengine::queue {

// Handles the due entries of the open queue store. Returns at once, without error, when
// an earlier pass is still running. Until delivery is built there is nothing to hand on.
commerr::Error ProcessQueue(const ctx::Context& c);

}  // namespace mailengine::queue
