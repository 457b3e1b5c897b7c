// Write-and-flush of protocol output that ignores a client that went away.
#pragma once

#include <string_view>

#include "libs/ctx/context.h"
#include "libs/net/buffered_writer.h"

namespace util {

// Writes text unchanged (no line ending added) and flushes. A closed connection is ignored
// silently; any other failure goes to the debug log.
void AppendMsg(const ctx::Context& c, net::BufferedWriter& w, std::string_view text);

}  // namespace util
