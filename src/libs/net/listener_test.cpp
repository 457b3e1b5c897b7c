/*
 * Tests the listener and dialer over loopback: reading back port 0, connecting by both families to
 * a wildcard listener, binding a non-IP host, accept timing out and being woken by Close, bind and
 * dial error texts, and the address text helpers. Cases that need IPv6 first check that a listen
 * on ::1 works.
 */
#include "libs/net/listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/net/addr.h"

namespace {

using namespace std::chrono_literals;

bool HaveIPv6() {
  // Succeeds only where the system has an IPv6 loopback.
  auto l = net::Listener::Listen("::1", 0);
  return bool(l);
}

TEST(Listener, PortZeroIsReadBackAndBothFamiliesConnect) {
  auto l = net::Listener::Listen("", 0);
  ASSERT_TRUE(l) << l.error().Text();
  int port = (*l)->Port();
  ASSERT_GT(port, 0);

  // The empty host gives a dual-stack wildcard, so IPv4 and IPv6 dials reach the same port.
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (HaveIPv6()) hosts.push_back("::1");
  for (const auto& h : hosts) {
    SCOPED_TRACE(h);
    auto c = net::Dial(h, port, 2s);
    ASSERT_TRUE(c) << c.error().Text();
    auto s = (*l)->Accept(5s);
    ASSERT_TRUE(s) << s.error().Text();
    // The accepted end's remote address equals the dialer's local address, so both ends name the
    // same connection.
    EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
    EXPECT_EQ((*c)->RemoteAddr(), net::JoinHostPort(h, port));
    ASSERT_FALSE((*c)->Write("ping\n"));
    auto line = (*s)->ReadLine(100);
    ASSERT_TRUE(line);
    // The line comes back without its newline.
    EXPECT_EQ(*line, "ping");
  }
}

TEST(Listener, NotAnIPMeansEveryAddress) {
  auto l = net::Listener::Listen("not-an-ip", 0);
  ASSERT_TRUE(l) << l.error().Text();
  auto c = net::Dial("127.0.0.1", (*l)->Port(), 2s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*l)->Accept(5s));
}

TEST(Listener, AcceptTimesOutAndCloseWakesIt) {
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // Nothing dials, so after 10 ms Accept must report a timeout.
  auto r = (*l)->Accept(10ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Text();

  // Close comes 20 ms into an hour-long Accept; the ErrClosed result shows the wait ends on Close,
  // not at its deadline.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
  });
  auto r2 = (*l)->Accept(std::chrono::hours(1));
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(net::IsClosed(r2.error())) << r2.error().Text();
}

TEST(Listener, PortTakenReadsLikeTheSystemSaysIt) {
  auto l = net::Listener::Listen("", 0);
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  // Fails while the first listener still holds the port; SO_REUSEADDR does not allow a second
  // active listener.
  auto again = net::Listener::Listen("", port);
  ASSERT_FALSE(again);
  EXPECT_EQ(commerr::UnTrace(again.error()).Text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST(Dial, RefusedAndUnresolvable) {
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  // Destroying the listener closes its socket, so a connect to that port is refused.
  l->reset();  // nothing listens there now
  auto c = net::Dial("127.0.0.1", port, 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(commerr::UnTrace(c.error()).Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // A label over 63 octets is refused by the resolver itself: no query leaves the machine.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  auto bad = net::Dial(unresolvable, 25, 2s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(commerr::UnTrace(bad.error()).Text().starts_with("dial tcp: lookup " + unresolvable))
      << commerr::UnTrace(bad.error()).Text();
}

TEST(Addr, Texts) {
  EXPECT_EQ(net::JoinHostPort("::1", 25), "[::1]:25");
  EXPECT_EQ(net::JoinHostPort("10.0.0.1", 25), "10.0.0.1:25");
  EXPECT_EQ(net::HostOf("[::1]:25"), "::1");
  EXPECT_EQ(net::HostOf("10.0.0.1:25"), "10.0.0.1");
  // Text without a port has no host part.
  EXPECT_EQ(net::HostOf("10.0.0.1"), std::nullopt);
  EXPECT_TRUE(net::IsIPLiteral("::ffff:1.2.3.4"));
  EXPECT_TRUE(net::IsIPLiteral("fe80::1%lo"));
  EXPECT_FALSE(net::IsIPLiteral("localhost"));
  EXPECT_FALSE(net::IsIPLiteral(""));
}

}  // namespace
