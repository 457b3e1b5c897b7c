/*
 * Opens TCP listening sockets, accepts connections under a deadline and dials outward, tuning each
 * accepted or dialed non-blocking descriptor before handing it to a Conn. Listen builds the bind
 * address from an IP literal or the wildcard, falls back to IPv4 where the system lacks IPv6, then
 * binds and reads back the real port and address. Accept loops over accept4 and poll until it gets
 * a connection, the deadline passes or Close is seen. Close sets closed_ and shuts the socket down
 * so a waiting poll returns, and only the destructor closes the descriptor. Dial tries each
 * resolved address in turn, with a non-blocking connect bounded by one overall deadline.
 */
#include "libs/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/net/addr.h"

namespace net {
namespace {

// Sends small writes at once, with no Nagle delay, and turns on keepalive probes; return values
// are ignored, so on failure the defaults stay.
void TuneStream(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

std::string ListenAddrText(std::string_view host, int port) { return JoinHostPort(host, port); }

// Builds texts like "listen tcp :8080: bind: address already in use" from the operation, address,
// failing call and errno.
commerr::Error SysError(std::string_view what, std::string_view addr, const char* call, int err) {
  return commerr::New(fmt::format("{} tcp {}: {}: {}", what, addr, call, ErrnoText(err)));
}

// Negative once the deadline has passed; truncation to whole milliseconds makes a deadline under 1
// ms away give 0, which callers treat as passed.
int64_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count();
}

}  // namespace

commerr::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, int port) {
  std::string text = ListenAddrText(host, port);
  // Checked before any socket exists, so an out-of-range port costs no descriptor.
  if (port < 0 || port > 65535)
    return commerr::Err(commerr::New(fmt::format("listen tcp {}: invalid port", text)));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // A host name is never resolved here: anything that is not an IP literal binds the wildcard, as
  // does the empty host.
  bool any = host.empty() || !IsIPLiteral(host);
  std::string h(host);
  if (!any) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // An IPv4 literal is tried first; anything else is taken as IPv6, with any "%zone" suffix
    // removed before parsing.
    if (inet_pton(AF_INET, h.c_str(), &in4->sin_addr) == 1) {
      family = AF_INET;
      in4->sin_family = AF_INET;
      in4->sin_port = htons(uint16_t(port));
      len = sizeof(sockaddr_in);
    } else {
      std::string base = h.substr(0, h.find('%'));
      inet_pton(AF_INET6, base.c_str(), &in6->sin6_addr);
      if (size_t pct = h.find('%'); pct != std::string::npos)
        in6->sin6_scope_id = if_nametoindex(h.c_str() + pct + 1);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(uint16_t(port));
      len = sizeof(sockaddr_in6);
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The IPv4 fallback applies only to the wildcard case; an explicit IPv6 literal on such a system
  // fails with the socket error.
  if (fd < 0 && any && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;  // a system without IPv6
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return commerr::Err(SysError("listen", text, "socket", errno));
  // The wildcard address is filled only now, because the family is known only after the socket
  // call and its possible fallback.
  if (any) {
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(uint16_t(port));
      len = sizeof(sockaddr_in6);
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_ANY);
      in4->sin_port = htons(uint16_t(port));
      len = sizeof(sockaddr_in);
    }
  }
  // A wildcard IPv6 socket clears IPV6_V6ONLY so it also takes IPv4 connections on the same port,
  // while an IPv6 literal binds IPv6 only; SO_REUSEADDR lets a restart bind while old connections
  // linger in TIME_WAIT.
  int one = 1, v6only = any ? 0 : 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return commerr::Err(SysError("listen", text, "bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return commerr::Err(SysError("listen", text, "listen", e));
  }
  // For port 0 this is where the system's chosen port and the address text for Addr() come from.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int real_port = bound.ss_family == AF_INET
                      ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  std::string addr = SockaddrText(reinterpret_cast<sockaddr*>(&bound), blen);
  return std::unique_ptr<Listener>(new Listener(fd, real_port, std::move(addr)));
}

Listener::~Listener() { ::close(fd_); }

commerr::Error Listener::Close() {
  std::lock_guard lk(mu_);
  // The mutex serializes Close calls, and the exchange makes every call after the first return a
  // wrapped ErrClosed instead of shutting down twice.
  if (closed_.exchange(true))
    return commerr::Trace(
        commerr::Wrap(ErrClosed, fmt::format("close tcp {}: {}", addr_, ErrClosed.Text())));
  // Wakes a poll() in Accept; the descriptor stays valid until the destructor.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

commerr::Result<std::unique_ptr<Conn>> Listener::Accept(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto closed_err = [&] {
    return commerr::Wrap(ErrClosed, fmt::format("accept tcp {}: {}", addr_, ErrClosed.Text()));
  };
  for (;;) {
    // Checked on every pass, so a Close made between polls ends the loop.
    if (closed_) return commerr::Err(closed_err());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // A connection accepted while Close raced with this call is closed instead of being
      // returned.
      if (closed_) {
        ::close(fd);
        return commerr::Err(closed_err());
      }
      TuneStream(fd);
      return std::make_unique<Conn>(fd);
    }
    int e = errno;
    // These are retried at once with no wait: an interrupted call, or a client that gave up before
    // accept took it.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // poll waits only the rest of the budget, for example 700 ms when 300 ms of a 1000 ms wait
      // have passed; Close's shutdown also wakes it, and the next pass sees closed_.
      int64_t left = RemainingMs(deadline);
      if (left <= 0)
        return commerr::Err(
            commerr::Wrap(ErrTimeout, fmt::format("accept tcp {}: {}", addr_, ErrTimeout.Text())));
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, int(left));
      if (r < 0 && errno != EINTR) return commerr::Err(SysError("accept", addr_, "poll", errno));
      continue;
    }
    // After Close the shut-down socket makes accept fail, and that failure is reported as
    // ErrClosed rather than its errno.
    if (closed_) return commerr::Err(closed_err());
    // Descriptor and memory shortages become ErrTemporary, so accept loops can pause and retry.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
      return commerr::Err(
          commerr::Wrap(ErrTemporary, fmt::format("accept tcp {}: {}", addr_, ErrnoText(e))));
    return commerr::Err(SysError("accept", addr_, "accept", e));
  }
}

commerr::Result<std::unique_ptr<Conn>> Dial(std::string_view host, int port,
                                            std::chrono::milliseconds timeout) {
  std::string target = JoinHostPort(host, port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zero or negative timeout means poll waits with -1, with no limit beyond the system's connect
  // timeout.
  bool limited = timeout.count() > 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a number, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host), p = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0)
    return commerr::Err(
        commerr::New(fmt::format("dial tcp: lookup {}: {}", host, gai_strerror(rc))));
  // Frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Holds the failure of the latest address tried, reported only if no address connects.
  commerr::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string addr = SockaddrText(ai->ai_addr, ai->ai_addrlen);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = SysError("dial", addr, "socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    bool timed_out = false;
    // A non-blocking connect normally reports EINPROGRESS; writability then signals completion,
    // and SO_ERROR gives its outcome.
    if (rc != 0 && err == EINPROGRESS) {
      for (;;) {
        int wait_ms = -1;
        if (limited) {
          int64_t left = RemainingMs(deadline);
          // One deadline covers every address, so time spent on a slow first address is taken from
          // the later ones.
          if (left <= 0) {
            timed_out = true;
            break;
          }
          wait_ms = int(left);
        }
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, wait_ms);
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        // Reached only when a limited poll ran out its wait.
        if (r == 0) continue;  // the deadline is checked again at the top
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        rc = soerr == 0 ? 0 : -1;
        err = soerr;
        break;
      }
    }
    // A passed deadline ends the whole Dial at once; the remaining addresses are not tried.
    if (timed_out) {
      ::close(fd);
      return commerr::Err(
          commerr::Wrap(ErrTimeout, fmt::format("dial tcp {}: {}", addr, ErrTimeout.Text())));
    }
    if (rc != 0) {
      last = SysError("dial", addr, "connect", err);
      ::close(fd);
      continue;
    }
    TuneStream(fd);
    return std::make_unique<Conn>(fd);
  }
  // Reached with no error recorded only when resolution returned an empty list.
  if (!last) last = commerr::New(fmt::format("dial tcp {}: no address", target));
  return commerr::Err(last);
}

}  // namespace net
