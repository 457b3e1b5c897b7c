/*
 * Runs g_mime_init on the first call only; a function-local once_flag makes concurrent first
 * callers wait until it has finished.
 */
#include "libs/rawmessage/gmime_init.h"

#include <gmime/gmime.h>

#include <mutex>

namespace rawmessage {

void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace rawmessage
