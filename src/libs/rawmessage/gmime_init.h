// GMime needs one g_mime_init per process before any other call; this does it once, safely
// from any thread.
#pragma once

namespace rawmessage {

void EnsureGMime();

}  // namespace rawmessage
