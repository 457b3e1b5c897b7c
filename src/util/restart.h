// Restart requests: the console asks for a new pass after a settings change.
#pragma once

#include "libs/ctx/context.h"

namespace util {

// Returns at once; one second later a task offers a restart to the pass of the context.
// Only the first request of a pass is taken; later ones are dropped.
void Restart(const ctx::Context& c);

}  // namespace util
