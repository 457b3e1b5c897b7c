#include "cmd/ostelsrv/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace ostelsrv {
namespace {

volatile sig_atomic_t g_write_fd = -1;

void OnSignal(int) {
  int saved = errno;
  char b = 'S';
  if (g_write_fd >= 0) [[maybe_unused]] auto n = ::write(g_write_fd, &b, 1);
  errno = saved;
}

}  // namespace

PassEvents::PassEvents() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  rfd_ = fds[0];
  wfd_ = fds[1];
  g_write_fd = wfd_;
  // A shell starts a background job with SIGINT ignored, and the process inherits that: a
  // Ctrl-C or a stop signal sent before the first pass waits would be lost, and the server
  // would run on. The default actions hold from the start.
  Unsubscribe();
}

PassEvents::~PassEvents() {
  Unsubscribe();
  g_write_fd = -1;
  ::close(rfd_);
  ::close(wfd_);
}

void PassEvents::Subscribe() {
  char buf[64];
  while (::read(rfd_, buf, sizeof buf) > 0) {
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void PassEvents::Unsubscribe() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void PassEvents::PostRestart() {
  char b = 'R';
  [[maybe_unused]] auto n = ::write(wfd_, &b, 1);
}

Event PassEvents::Wait() {
  for (;;) {
    struct pollfd p {rfd_, POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    char b;
    ssize_t n = ::read(rfd_, &b, 1);
    if (n == 1) return b == 'R' ? Event::kRestart : Event::kStop;
  }
}

}  // namespace ostelsrv
