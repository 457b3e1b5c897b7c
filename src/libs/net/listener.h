// TCP listening sockets. Accept waits at most a short while (one second by default) and
// then reports ErrTimeout, so that accept loops notice the end of their pass.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/net/conn.h"

namespace net {

class Listener {
 public:
  // Listens on host:port. An empty host, or one that is not an IP literal, means every
  // local address (IPv6 and IPv4 where the system has IPv6, else IPv4 only). Port 0
  // lets the system choose; Port() reads it back. Failures read like
  // "listen tcp :8080: bind: address already in use".
  static commerr::Result<std::unique_ptr<Listener>> Listen(std::string_view host, int port);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection, or ErrTimeout when none arrived within `wait`, ErrClosed after
  // Close, an ErrTemporary-wrapped error when the system is short of descriptors or
  // memory (retry after a pause), or another error.
  commerr::Result<std::unique_ptr<Conn>> Accept(
      std::chrono::milliseconds wait = std::chrono::seconds(1));

  // Stops listening; an Accept blocked in another task returns ErrClosed at once.
  commerr::Error Close();

  int Port() const { return port_; }
  // The bound address, "ip:port".
  const std::string& Addr() const { return addr_; }

 private:
  Listener(int fd, int port, std::string addr) : fd_(fd), port_(port), addr_(std::move(addr)) {}

  int fd_;
  int port_;
  std::string addr_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// Connects to host:port (a name is resolved, every address tried in turn) within
// timeout (zero = no limit beyond the system's). Failures read like
// "dial tcp 127.0.0.1:1: connect: connection refused"; a passed timeout wraps ErrTimeout.
commerr::Result<std::unique_ptr<Conn>> Dial(std::string_view host, int port,
                                            std::chrono::milliseconds timeout);

}  // namespace net
