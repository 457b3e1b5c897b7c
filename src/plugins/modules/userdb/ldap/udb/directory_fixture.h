// Test helpers against the shared test slapd: a subtree of one test's own, added with
// ldapadd as the rootdn and removed afterwards, and a loopback relay in front of slapd
// that counts the connections reaching it. Header-only; include it from tests only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/ctx_values.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::udb::testing {

inline const char* kRootDN = "cn=admin,dc=example,dc=test";
inline const char* kRootPW = "secret";

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The port of an "ldap://host:port/" URI.
inline int UriPort(const std::string& uri) {
  auto colon = uri.rfind(':');
  return colon == std::string::npos ? 389 : std::atoi(uri.c_str() + colon + 1);
}

inline int RunWithInput(const std::string& cmd, const std::string& input) {
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  return ::pclose(p);
}

// "{SSHA}..." of a password, as slappasswd makes it.
inline std::string Ssha(const std::string& pw) {
  FILE* p = ::popen(("slappasswd -h '{SSHA}' -s '" + pw + "'").c_str(), "r");
  if (!p) return pw;
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A subtree "ou=ldap43-<pid>-<n>" under TEST_LDAP_BASE, filled from an LDIF in which
// "{base}" stands for the subtree's DN; deleted with everything below it on destruction.
// Without TEST_LDAP_URI nothing is added (the fixture skips the test). A failed ldapadd is
// a fatal failure: a fixture holding the subtree never runs its test body against nothing.
class Subtree {
 public:
  explicit Subtree(const std::string& ldif) {
    static std::atomic<int> n{0};
    uri = Env("TEST_LDAP_URI");
    std::string root = Env("TEST_LDAP_BASE");
    base = "ou=ldap43-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "," + root;
    if (uri.empty()) return;
    std::string text = "dn: " + base + "\nobjectClass: organizationalUnit\nou: " +
                       base.substr(3, base.find(',') - 3) + "\n\n" + Fill(ldif);
    int rc = RunWithInput(
        "ldapadd -x -H '" + uri + "' -D '" + kRootDN + "' -w " + kRootPW + " >/dev/null", text);
    // A lambda, since a constructor cannot hold an ASSERT.
    if (rc != 0) [&] { FAIL() << "ldapadd failed with " << rc; }();
  }
  ~Subtree() {
    if (uri.empty()) return;
    std::string cmd = "ldapdelete -x -r -H '" + uri + "' -D '" + kRootDN + "' -w " + kRootPW +
                      " '" + base + "' >/dev/null";
    (void)std::system(cmd.c_str());
  }
  Subtree(const Subtree&) = delete;
  Subtree& operator=(const Subtree&) = delete;

  std::string Fill(std::string ldif) const {
    for (size_t at; (at = ldif.find("{base}")) != std::string::npos;) ldif.replace(at, 6, base);
    return ldif;
  }

  std::string uri;
  std::string base;
};

// A loopback port that refuses connections (bound once, then closed).
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on the loopback port within five seconds.
inline bool WaitForListener(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    ::usleep(50'000);
  }
  return false;
}

// Forwards every connection on its own loopback port to 127.0.0.1:upstream and counts them.
class Relay {
 public:
  explicit Relay(int upstream) : upstream_(upstream) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    th_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    th_.join();
    for (auto& [fd, peer] : peers_) ::close(fd);
    ::close(lfd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Accepted() const { return accepted_; }

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) Accept();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents || !peers_.count(fds[i].fd)) continue;
        char buf[16384];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        int peer = peers_[fds[i].fd];
        if (n <= 0 || ::send(peer, buf, n, MSG_NOSIGNAL) != n) {
          ::close(fds[i].fd);
          ::close(peer);
          peers_.erase(fds[i].fd);
          peers_.erase(peer);
        }
      }
    }
  }
  void Accept() {
    int in = ::accept(lfd_, nullptr, nullptr);
    if (in < 0) return;
    ++accepted_;
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(in);
      ::close(out);
      return;
    }
    peers_[in] = out;
    peers_[out] = in;
  }

  int upstream_;
  int lfd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::map<int, int> peers_;  // only the relay thread touches it while running
  std::thread th_;
};

// A debug-logging pass context over an in-memory settings database, with the journal
// captured; skips when the test services are not there. A fixture that extends SetUp
// returns from it when IsSkipped() or HasFatalFailure() holds after this one.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() {
    cv_->Debug = true;
    cv_->Settings = db_;
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv_);
  }
  void SetUp() override {
    if (Env("TEST_LDAP_URI").empty())
      GTEST_SKIP() << "no test slapd: scripts/test-services.sh start, then source $SVC_DIR/env "
                      "(default /tmp/ostel-test-services/env)";
  }
  // Anonymous reads of a subtree with the usual classes: inetOrgPerson users found by mail,
  // groupOfNames groups with DN members.
  LdapConnectionParams Params(const Subtree& t) const {
    LdapConnectionParams p;
    p.ConnectURIs = {t.uri};
    p.ConnectBaseDN = t.base;
    p.UserObjectclass = "inetOrgPerson";
    p.UserMailAttr = "mail";
    p.GroupObjectclass = "groupOfNames";
    p.GroupMailAttr = "mail";
    p.GroupMemberAttr = "member";
    p.GroupNameAttr = "cn";
    p.GroupMemberDn = true;
    return p;
  }
  std::unique_ptr<ActiveConn> Open(LdapConnectionParams p) {
    auto conn = udb::Open(c_, std::move(p));
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  // The captured journal, one entry a line, for failure messages.
  std::string Log() {
    std::string out;
    for (const auto& e : log_.sink().Entries()) out += "\n" + e.message;
    return out;
  }

  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
  journal::ScopedCapture log_;
};

}  // namespace plugins::modules::userdb::ldap::udb::testing
