/*
 * Reports whether stat succeeds on the path, following links, and the result is not a directory.
 */
#include "libs/helpers/files.h"

#include <sys/stat.h>

namespace helpers {

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

}  // namespace helpers
