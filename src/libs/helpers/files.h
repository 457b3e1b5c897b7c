// File tests.
#pragma once

#include <string>

namespace helpers {

// True when the path can be examined (symbolic links followed) and is not a directory;
// false on any failure.
bool FileExists(const std::string& path);

}  // namespace helpers
