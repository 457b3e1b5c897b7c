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
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::close(s);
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
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace spf::testing
