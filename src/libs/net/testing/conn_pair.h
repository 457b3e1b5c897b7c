// Test support: the two connected ends of a local stream socket, each a net::Conn.
// Header-only so only test binaries compile it.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "libs/net/conn.h"

namespace net::testing {

struct ConnPair {
  std::unique_ptr<Conn> a, b;
  ConnPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = std::make_unique<Conn>(fds[0]);
    b = std::make_unique<Conn>(fds[1]);
  }
};

}  // namespace net::testing
