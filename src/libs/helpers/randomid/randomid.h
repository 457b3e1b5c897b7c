// Random ids for names that must not collide: message ids, node ids, file and record names.
#pragma once

#include <string>

namespace helpers::randomid {

// 128 random bits as 32 lower-case hex digits. libuuid draws them from the kernel and falls
// back to its own generator, so there is always an answer.
std::string NewHex();

}  // namespace helpers::randomid
