// ldaps: a throwaway slapd of the test's own that speaks TLS with a certificate for
// 127.0.0.1 (and no host name) from a test CA. The shared slapd has no TLS listener, so this one is started
// here and stopped by its process id.
#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"
#include "plugins/modules/userdb/ldap/udb/directory_fixture.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// SetUp makes two self-signed test CAs, "ca" and "other", and a server certificate signed by ca.
// It then starts slapd on ldaps and waits for it. Each test picks the CA the client trusts with
// Trust and connects with Dial. TearDown stops the server by its pid and deletes the directory.
class LdapsTest : public DirectoryTest {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, when slapd or openssl cannot be found.
    if (std::system("command -v slapd openssl >/dev/null") != 0) GTEST_SKIP() << "no slapd/openssl";
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable char array.
    char tmpl[] = "/tmp/ldap43_tls_XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    const std::string d = dir_.string();
    std::string make_certs =
        "cd " + d + " && for ca in ca other; do "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=$ca-test-ca "
        "-keyout $ca.key -out $ca.pem 2>/dev/null || exit 1; done && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=ldap-test -keyout srv.key -out srv.csr "
        "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile ext -out srv.pem 2>/dev/null";
    ASSERT_EQ(std::system(make_certs.c_str()), 0);
    port_ = DeadPort();
    std::ofstream(dir_ / "slapd.conf")
        << "include /etc/ldap/schema/core.schema\n"
        << "pidfile " << d << "/slapd.pid\n"
        << "TLSCACertificateFile " << d << "/ca.pem\n"
        << "TLSCertificateFile " << d << "/srv.pem\n"
        << "TLSCertificateKeyFile " << d << "/srv.key\n";
    std::string start = "slapd -f " + d + "/slapd.conf -h ldaps://127.0.0.1:" +
                        std::to_string(port_) + "/ -s 0";
    // slapd goes into the background, so system returns before the server is ready; the pid file
    // and listener are awaited below.
    ASSERT_EQ(std::system(start.c_str()), 0);
    // The pid file is polled up to 100 times at 50 ms, about five seconds.
    for (int i = 0; i < 100 && !fs::exists(dir_ / "slapd.pid"); ++i) ::usleep(50'000);
    std::ifstream(dir_ / "slapd.pid") >> pid_;
    // An unreadable pid file leaves pid_ at 0, which fails here and makes TearDown skip the kill.
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitForListener(port_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Signal 0 only tests that the process exists. The loop waits up to about five seconds so
      // the directory is not removed under a running server.
      for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) ::usleep(50'000);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // What LDAPTLS_CACERT sets for the process; the shared TLS context is then made anew.
  void Trust(const std::string& ca) {
    const std::string path = (dir_ / ca).string();
    const int client = 0;
    // A null handle sets the option globally. The 0 passed with LDAP_OPT_X_TLS_NEWCTX asks for a
    // client-side context.
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, path.c_str());
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client);
  }
  // Only the URI is set. The host part is the name the client checks against the certificate.
  Result<std::unique_ptr<ActiveConn>> Dial(const std::string& host) {
    LdapConnectionParams p;
    p.ConnectURIs = {"ldaps://" + host + ":" + std::to_string(port_) + "/"};
    return udb::Open(c_, p);
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(LdapsTest, VerifiesTheChainAndTheHostName) {
  Trust("ca.pem");
  auto trusted = Dial("127.0.0.1");
  EXPECT_TRUE(trusted.has_value()) << trusted.error().Text() << Log();

  auto wrong_name = Dial("localhost");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error(), plugin_errors::ErrNotConnected);

  Trust("other.pem");
  auto untrusted = Dial("127.0.0.1");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), plugin_errors::ErrNotConnected);
  EXPECT_TRUE(log_.sink().HasSubstr("ldap: dial ldaps://127.0.0.1:"));
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::udb
