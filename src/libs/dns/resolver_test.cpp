/*
 * Checks the c-ares resolver two ways. DnsServerTest asks a loopback server named by environment
 * variables, skipping when they are unset, for record parsing, ordering, error mapping and lookups
 * from many threads on one resolver. The other tests need no server: a UDP socket that never
 * answers drives timeout and cancellation, beside checks of bad servers, bad names and
 * ReverseName.
 */
#include "libs/dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace dns {
namespace {

// The loopback DNS server started by scripts/test-services.sh, when its address is given.
class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* host = std::getenv("TEST_DNS_SERVER");
    const char* port = std::getenv("TEST_DNS_PORT");
    if (!host || !port) GTEST_SKIP() << "TEST_DNS_SERVER/TEST_DNS_PORT not set";
    // A port that is not a number gives 0 from atoi, which NewResolver refuses, so the assertion
    // reports it.
    auto r = NewResolver({.Servers = {{host, std::atoi(port)}}});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    res_ = *r;
  }
  ctx::Context c_ = ctx::Background();
  std::shared_ptr<Resolver> res_;
};

TEST_F(DnsServerTest, MxRecordsComeInPreferenceOrder) {
  auto mx = res_->LookupMX(c_, "example.test");
  ASSERT_TRUE(mx.has_value()) << mx.error().Text();
  ASSERT_EQ(mx->size(), 2u);
  EXPECT_EQ((*mx)[0].Host, "mx1.example.test");
  EXPECT_EQ((*mx)[0].Pref, 10);
  EXPECT_EQ((*mx)[1].Host, "mx2.example.test");
  EXPECT_EQ((*mx)[1].Pref, 20);
}

TEST_F(DnsServerTest, Addresses) {
  auto a = res_->LookupA(c_, "mx1.example.test");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(*a, std::vector<std::string>{"127.0.0.1"});

  auto six = res_->LookupAAAA(c_, "dual.example.test");
  ASSERT_TRUE(six.has_value()) << six.error().Text();
  EXPECT_EQ(*six, std::vector<std::string>{"fd00::3"});

  // A trailing dot is accepted, and the IPv4 address comes before the IPv6 one.
  auto both = res_->LookupHost(c_, "dual.example.test.");
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  EXPECT_EQ(*both, (std::vector<std::string>{"127.0.0.3", "fd00::3"}));

  auto only4 = res_->LookupHost(c_, "2.0.0.127.dnsbl.example.test");
  ASSERT_TRUE(only4.has_value()) << "a missing AAAA record does not fail the lookup";
  EXPECT_EQ(*only4, std::vector<std::string>{"127.0.0.2"});
}

TEST_F(DnsServerTest, TxtRecordsJoinTheirStrings) {
  auto spf = res_->LookupTXT(c_, "example.test");
  ASSERT_TRUE(spf.has_value()) << spf.error().Text();
  EXPECT_EQ(*spf, std::vector<std::string>{"v=spf1 ip4:127.0.0.0/8 -all"});
  auto multi = res_->LookupTXT(c_, "multi.example.test");
  ASSERT_TRUE(multi.has_value()) << multi.error().Text();
  // "part one" and "part two" are two strings of one record, joined with nothing between them.
  EXPECT_EQ(*multi, std::vector<std::string>{"part onepart two"});
}

TEST_F(DnsServerTest, PtrRecords) {
  auto v4 = res_->LookupPTR(c_, "127.0.0.3");
  ASSERT_TRUE(v4.has_value()) << v4.error().Text();
  EXPECT_EQ(*v4, std::vector<std::string>{"dual.example.test"});
  auto v6 = res_->LookupPTR(c_, "fd00::3");
  ASSERT_TRUE(v6.has_value()) << v6.error().Text();
  EXPECT_EQ(*v6, std::vector<std::string>{"dual.example.test"});
  auto bad = res_->LookupPTR(c_, "not-an-ip");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(commerr::Is(bad.error(), ErrBadAddress));
}

TEST_F(DnsServerTest, MissingNamesAndRecordsAreTold) {
  // mx1.example.test exists with an A record but no MX, so it must give ErrNoData rather than
  // ErrNotFound; each error text must also contain the name.
  struct {
    const char* name;
    const commerr::Error* want;
  } cases[] = {
      {"nx.example.test", &ErrNotFound}, {"mx1.example.test", &ErrNoData},  // exists, has no MX
  };
  for (const auto& c : cases) {
    auto r = res_->LookupMX(c_, c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(commerr::Is(r.error(), *c.want)) << c.name << ": " << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.name), std::string::npos) << r.error().Text();
  }
  auto host = res_->LookupHost(c_, "nx.example.test");
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(commerr::Is(host.error(), ErrNotFound));
  auto txt = res_->LookupTXT(c_, "nx.example.test");
  ASSERT_FALSE(txt.has_value());
  EXPECT_TRUE(commerr::Is(txt.error(), ErrNotFound));
}

TEST_F(DnsServerTest, ConcurrentLookupsShareOneResolver) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 8 threads of 10 lookups each must give 80 correct answers from the one shared resolver.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        if (auto r = res_->LookupA(c_, "mx2.example.test"); r && (*r)[0] == "127.0.0.1") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// A UDP socket on loopback that never answers.
class SilentServer {
 public:
  // Binding port 0 lets the kernel pick a free port, read back with getsockname; nothing reads the
  // socket, so queries sent there get no answer.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With 50 ms and one try, c-ares gives up on its own and the lookup must fail with ErrTimeout.
TEST(Resolver, SilentServerTimesOut) {
  SilentServer s;
  auto r = NewResolver(
      {.Servers = {{"127.0.0.1", s.port()}}, .Timeout = std::chrono::milliseconds(50), .Tries = 1});
  ASSERT_TRUE(r.has_value());
  auto mx = (*r)->LookupMX(ctx::Background(), "example.test");
  ASSERT_FALSE(mx.has_value());
  EXPECT_TRUE(commerr::Is(mx.error(), ErrTimeout)) << mx.error().Text();
}

TEST(Resolver, CancelledContextEndsTheLookup) {
  SilentServer s;
  // An hour's timeout leaves cancellation, 20 ms later from another thread, as the only way the
  // lookup can end.
  auto r = NewResolver(
      {.Servers = {{"127.0.0.1", s.port()}}, .Timeout = std::chrono::hours(1), .Tries = 1});
  ASSERT_TRUE(r.has_value());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto a = (*r)->LookupA(c, "example.test");
  t.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(commerr::Is(a.error(), ctx::ErrCanceled)) << a.error().Text();

  // The context is now done, so Run returns before making a channel.
  auto again = (*r)->LookupA(c, "example.test");
  ASSERT_FALSE(again.has_value()) << "a context cancelled before the lookup sends nothing";
  EXPECT_TRUE(commerr::Is(again.error(), ctx::ErrCanceled));
}

TEST(Resolver, RefusesBadServersAndNames) {
  // A host name is refused since servers must be literal addresses; ports 0 and 65536 are out of
  // range; ::1 shows IPv6 is accepted.
  EXPECT_FALSE(NewResolver({.Servers = {{"dns.example.test", 53}}}).has_value());
  EXPECT_FALSE(NewResolver({.Servers = {{"127.0.0.1", 0}}}).has_value());
  EXPECT_FALSE(NewResolver({.Servers = {{"127.0.0.1", 65536}}}).has_value());
  EXPECT_TRUE(NewResolver({.Servers = {{"::1", 53}}}).has_value());

  auto r = NewResolver({.Servers = {{"127.0.0.1", 9}}});
  ASSERT_TRUE(r.has_value());
  // The length argument keeps the embedded NUL; none of these names reaches the server on port 9,
  // as they fail before any query is sent.
  for (std::string name : {std::string(), std::string("a\0b.test", 8), std::string(300, 'a')}) {
    auto a = (*r)->LookupA(ctx::Background(), name);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(commerr::Is(a.error(), ErrBadName)) << a.error().Text();
  }
}

// An IPv4-mapped IPv6 address is reversed under ip6.arpa, not in-addr.arpa; brackets, as in
// "[::1]", make the text no address.
TEST(ReverseName, Table) {
  struct {
    const char* ip;
    const char* want;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.7", "7.2.0.192.in-addr.arpa"},
      {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {"::ffff:192.0.2.7",
       "7.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"},
      {"192.0.2", nullptr},
      {"", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = ReverseName(c.ip);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.ip;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.ip;
    }
  }
}

}  // namespace
}  // namespace dns
