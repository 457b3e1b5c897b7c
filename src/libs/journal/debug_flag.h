// How a pass hands its debug flag to the journal: the context carries a pointer to the
// live flag, so a change shows at the next line and the journal needs nothing of the
// pass's own value types.
#pragma once

#include <memory>

#include "libs/ctx/context.h"

namespace journal {

// c with flag as the debug flag that Debug lines of c and its children follow.
ctx::Context WithDebugFlag(const ctx::Context& c, std::shared_ptr<const bool> flag);

}  // namespace journal
