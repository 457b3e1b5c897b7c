// For tests: a dnsmasq on a free loopback port that serves the given records and answers
// NXDOMAIN for the rest of its local zones.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/dns/resolver.h"

namespace spf::testing {

class Dnsmasq {
 public:
  // args: dnsmasq options such as "--local=/x.test/" and "--txt-record=...".
  explicit Dnsmasq(std::vector<std::string> args) {
    // dnsmasq listens on the port over UDP and TCP; a port another process takes between the
    // choice and dnsmasq's bind ends it at once, so a few choices are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeUdpAndTcpPort();
      if (port_ == 0) continue;
      std::vector<std::string> all = {"dnsmasq", "-k", "--conf-file=/dev/null",
                                      "--port=" + std::to_string(port_),
                                      "--listen-address=127.0.0.1", "--bind-interfaces",
                                      "--no-resolv", "--no-hosts", "--no-poll", "--no-negcache",
                                      "--user=root", "--pid-file=", "--log-facility=/dev/null"};
      all.insert(all.end(), args.begin(), args.end());
      pid_ = ::fork();
      if (pid_ == 0) {
        std::vector<char*> argv;
        for (auto& x : all) argv.push_back(x.data());
        argv.push_back(nullptr);
        ::execv("/usr/sbin/dnsmasq", argv.data());
        ::_exit(127);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (pid_ < 0 || ::waitpid(pid_, nullptr, WNOHANG) == 0) return;  // running
      pid_ = -1;
    }
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  std::shared_ptr<dns::Resolver> Resolver() const {
    dns::Options o;
    o.Servers = {{"127.0.0.1", port_}};
    o.Timeout = std::chrono::milliseconds(500);
    o.Tries = 1;
    return dns::NewResolver(o).value();
  }

 private:
  // A loopback port that was free for both UDP and TCP a moment ago, or 0.
  static int FreeUdpAndTcpPort() {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (u >= 0 && t >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
        ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      port = ntohs(a.sin_port);
    if (u >= 0) ::close(u);
    if (t >= 0) ::close(t);
    return port;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace spf::testing
