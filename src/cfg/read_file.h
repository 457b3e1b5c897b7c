// Reads a whole configuration file, reporting a failed read as such: a directory or an
// unreadable file must never pass for an empty or a broken one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libs/commerr/error.h"

namespace cfg {

inline commerr::Result<std::string> ReadConfigFile(const std::string& path) {
  auto fail = [&](const char* op) {
    return commerr::Err(commerr::New(std::string(op) + " " + path + ": " + std::strerror(errno)));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fail("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace cfg
