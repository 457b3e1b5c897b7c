/*
 * Exercises the migration settings on a settings database provided by PassEnv: storing and
 * filtering, both virtual-domain maps, dropping or keeping reverse keys, full deletion, refused
 * key names, normalising the other servers' addresses, name lookups through a resolver under a
 * deadline, and answers once the database is closed. The fixture reads raw keys so that stored
 * values are checked directly as well as through the getters.
 */
#include "migration/migration.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "libs/dns/resolver.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace migration {
namespace {

using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

class MigrationTest : public ::testing::Test {
 protected:
  // These read raw keys past the migration API to check exactly what SetSettings and DelSettings
  // left behind.
  std::string Str(const std::string& key) { return *env_.db().GetString(env_.c, key); }
  StrList List(const std::string& key) { return *env_.db().GetStringList(env_.c, key); }
  bool Bool(const std::string& key) { return *env_.db().GetBool(env_.c, key); }

  PassEnv env_;
  // Declared after env_, so env_ is constructed before this reference binds to its context.
  const ctx::Context& c_ = env_.c;
};

TEST_F(MigrationTest, SetSettingsStoresFilteredAndLowerCased) {
  // The bare "2001:db8::5" has several colons and no brackets, so AcceptOtherServer drops it; the
  // other two are stored in their given order with ports, and the local address lower-cased.
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {"User@A.test"},
                           {"mx1.a.test:25", "2001:db8::5", "[2001:db8::5]:2525"}));
  EXPECT_TRUE(Bool("MigrationMode|a.test|Enabled"));
  EXPECT_EQ(Str("MigrationMode|a.test|VirtualDomain"), "a-old.test");
  EXPECT_EQ(Str("MigrationMode|Virtual2Dom|a-old.test"), "a.test");
  EXPECT_EQ(List("MigrationMode|a.test|LocalEmails"), StrList{"user@a.test"});
  EXPECT_EQ(List("MigrationMode|a.test|OtherServers"),
            (StrList{"mx1.a.test:25", "[2001:db8::5]:2525"}));
  EXPECT_EQ(*GetOtherServers(c_, "a.test"), (StrList{"mx1.a.test:25", "[2001:db8::5]:2525"}));
  EXPECT_EQ(*GetLocalEmails(c_, "a.test"), StrList{"user@a.test"});
  EXPECT_EQ(*CountLocalEmails(c_, "a.test"), 1);
  EXPECT_TRUE(IsLocalEmail(c_, "USER@a.TEST"));
  EXPECT_FALSE(IsLocalEmail(c_, "other@a.test"));
  EXPECT_FALSE(IsLocalEmail(c_, "no-at-sign"));
}

// Entries with two or more colons pass only as bracketed IPv6 with an optional port: "a:b:c]" ends
// in a bracket but does not start with one, and "[2001:db8::5:25" loses ":25" and still lacks its
// closing bracket.
TEST(OtherServerFilter, Table) {
  struct Case {
    const char* entry;
    bool ok;
  } cases[] = {
      {"mx1.a.test", true},
      {"mx1.a.test:25", true},
      {"192.0.2.1", true},
      {"192.0.2.1:25", true},
      {"[2001:db8::5]", true},
      {"[2001:db8::5]:2525", true},
      {"2001:db8::5", false},
      {"2001:db8::5:25", false},
      {"[2001:db8::5:25", false},
      {"a:b:c]", false},
      {"::", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(AcceptOtherServer(tc.entry), tc.ok) << tc.entry;
}

TEST_F(MigrationTest, VirtualMapping) {
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {}, {}));
  struct Case {
    const char* in;
    const char* to_virtual;
  } cases[] = {
      {"Bob@A.test", "bob@a-old.test"},
      {"bob@a.test", "bob@a-old.test"},
      {"Bob@B.test", "Bob@B.test"},  // not in migration mode: exactly as given
      {"no-at-sign", "no-at-sign"},
  };
  for (const auto& tc : cases) {
    // ToVirtual never fails here: "no-at-sign" has no domain part and comes back as given.
    auto r = ToVirtual(c_, tc.in);
    ASSERT_TRUE(r) << tc.in;
    EXPECT_EQ(*r, tc.to_virtual) << tc.in;
  }
  EXPECT_EQ(*FromVirtual(c_, "Bob@a-old.test"), "Bob@a.test");
  // The text after a second "@" is dropped by Split, so the domain is still a-old.test.
  EXPECT_EQ(*FromVirtual(c_, "Bob@a-old.test@x"), "Bob@a.test");
  EXPECT_EQ(*FromVirtual(c_, "Bob@c.test"), "Bob@c.test");
  // The reverse map is matched exactly, so the upper-case virtual domain finds no mapping.
  EXPECT_EQ(*FromVirtual(c_, "Bob@A-OLD.test"), "Bob@A-OLD.test");  // the map is exact
  EXPECT_EQ(*FromVirtual(c_, "plain"), "plain");
  EXPECT_EQ(DomByVirtual(c_, "a-old.test"), "a.test");
  EXPECT_EQ(DomByVirtual(c_, "nope.test"), std::nullopt);
  EXPECT_EQ(*VirtualDomByDom(c_, "a.test"), "a-old.test");
  // A domain never set reads as an empty virtual domain, not an error.
  EXPECT_EQ(*VirtualDomByDom(c_, "b.test"), "");
  EXPECT_TRUE(EnabledForDom(c_, "a.test"));
  EXPECT_FALSE(EnabledForDom(c_, "b.test"));
}

TEST_F(MigrationTest, ChangingTheVirtualDomainDropsTheOldMapping) {
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {}, {}));
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-older.test", {}, {}));
  // Replacing the virtual domain dropped the old reverse key because it still named a.test.
  EXPECT_EQ(DomByVirtual(c_, "a-old.test"), std::nullopt);
  EXPECT_EQ(DomByVirtual(c_, "a-older.test"), "a.test");
  EXPECT_EQ(*FromVirtual(c_, "x@a-old.test"), "x@a-old.test");

  // A virtual domain taken over by another domain keeps that domain's mapping.
  ASSERT_FALSE(SetSettings(c_, "b.test", "a-older.test", {}, {}));
  // a-older.test's reverse key now names b.test, so changing a.test's virtual domain leaves it in
  // place.
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-new.test", {}, {}));
  EXPECT_EQ(DomByVirtual(c_, "a-older.test"), "b.test");
  // DelSettings reads a-new.test as the virtual domain and drops only that reverse key.
  ASSERT_FALSE(DelSettings(c_, "a.test"));
  EXPECT_EQ(DomByVirtual(c_, "a-older.test"), "b.test");
  EXPECT_EQ(DomByVirtual(c_, "a-new.test"), std::nullopt);
}

TEST_F(MigrationTest, DelSettingsRemovesEverything) {
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {"u@a.test"}, {"mx.a.test"}));
  ASSERT_FALSE(DelSettings(c_, "a.test"));
  EXPECT_FALSE(EnabledForDom(c_, "a.test"));
  // Deleted keys read as an empty string or an empty list.
  EXPECT_EQ(Str("MigrationMode|a.test|VirtualDomain"), "");
  EXPECT_EQ(Str("MigrationMode|Virtual2Dom|a-old.test"), "");
  EXPECT_TRUE(List("MigrationMode|a.test|LocalEmails").empty());
  EXPECT_TRUE(List("MigrationMode|a.test|OtherServers").empty());
  // A domain that has no virtual domain.
  EXPECT_FALSE(DelSettings(c_, "never.test"));
}

TEST_F(MigrationTest, UnsafeNames) {
  // Each name must be refused for writing and read as absent, whether given as domain or as
  // virtual domain.
  for (const std::string& bad : StrList{"", ".", "..", "a|Enabled", "a/b", "a\nb"}) {
    EXPECT_TRUE(commerr::Is(SetSettings(c_, bad, "v.test", {}, {}), ostelfuncs::ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(SetSettings(c_, "a.test", bad, {}, {}), ostelfuncs::ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(DelSettings(c_, bad), ostelfuncs::ErrUnsafeKeyPart));
    EXPECT_FALSE(EnabledForDom(c_, bad));
    EXPECT_EQ(DomByVirtual(c_, bad), std::nullopt);
    EXPECT_FALSE(VirtualDomByDom(c_, bad));
    EXPECT_FALSE(GetLocalEmails(c_, bad));
  }
  // DomByVirtual refuses "a|b", so FromVirtual returns the address unchanged rather than an error.
  EXPECT_EQ(*FromVirtual(c_, "x@a|b"), "x@a|b");
}

TEST_F(MigrationTest, OtherServersIPs) {
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {},
                           {"[2001:db8::5]:2525", "192.0.2.1", "192.0.2.1:25", "[2001:db8::5]",
                            "[]:25", " ", "[::ffff:192.0.2.9]", "[2001:DB8:0::7]"}));
  auto ips = GetOtherServersIPs(c_, "a.test");
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (StrList{"[2001:db8::5]", "192.0.2.1", "192.0.2.9", "[2001:db8::7]"}));
}

// Names are looked up through the resolver, under the context's deadline, never the C
// library's blocking lookup.
TEST_F(MigrationTest, OtherServersByNameThroughTheResolver) {
  const char* host = std::getenv("TEST_DNS_SERVER");
  const char* port = std::getenv("TEST_DNS_PORT");
  // The names below are answered only by a test DNS server given through the environment.
  if (!host || !port) GTEST_SKIP() << "TEST_DNS_SERVER/TEST_DNS_PORT not set";
  auto r = dns::NewResolver({.Servers = {{host, std::atoi(port)}}});
  ASSERT_TRUE(r);
  ASSERT_FALSE(SetSettings(
      c_, "a.test", "a-old.test", {},
      {"dual.example.test:25", "missing.example.test", "127.0.0.3", "mx1.example.test"}));
  auto ips = GetOtherServersIPs(c_, "a.test", **r);
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(*ips, (StrList{"127.0.0.3", "[fd00::3]", "127.0.0.1"}));

  // A server that never answers: the context's deadline ends the lookup, and the list is
  // no list rather than one cut short.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // A five-minute timeout and a single try leave the 200 ms context deadline as the only thing
  // that can end the lookup.
  auto mute = dns::NewResolver({.Servers = {{"127.0.0.1", ntohs(a.sin_port)}},
                                .Timeout = std::chrono::minutes(5),
                                .Tries = 1});
  ASSERT_TRUE(mute);
  auto [shortly, cancel] = ctx::WithTimeout(c_, std::chrono::milliseconds(200));
  auto cut = GetOtherServersIPs(shortly, "a.test", **mute);
  cancel();
  ::close(silent);
  // The ended context gives ErrDeadlineExceeded instead of a shortened list.
  ASSERT_FALSE(cut);
  EXPECT_TRUE(commerr::Is(cut.error(), ctx::ErrDeadlineExceeded)) << cut.error().Text();
}

TEST_F(MigrationTest, UnreachableDatabase) {
  ASSERT_FALSE(SetSettings(c_, "a.test", "a-old.test", {"u@a.test"}, {}));
  // The server-wide switch is turned on so that Enabled is seen to fail only after the database
  // closes.
  ASSERT_FALSE(env_.settings().Srv->MigrationMode.Set(c_, true));
  EXPECT_TRUE(Enabled(c_));
  ASSERT_FALSE(env_.db().Close(c_));
  journal::ScopedCapture log;
  EXPECT_FALSE(Enabled(c_));
  // Enabled logs its read failure once and answers false.
  EXPECT_EQ(log.sink().Entries().size(), 1u);
  EXPECT_FALSE(EnabledForDom(c_, "a.test"));
  EXPECT_EQ(DomByVirtual(c_, "a-old.test"), std::nullopt);
  EXPECT_EQ(*FromVirtual(c_, "x@a-old.test"), "x@a-old.test");
  EXPECT_FALSE(IsLocalEmail(c_, "u@a.test"));
  EXPECT_FALSE(VirtualDomByDom(c_, "a.test"));
  // The missing database is passed on as an error here, while the boolean lookups above answer
  // false.
  EXPECT_FALSE(GetOtherServersIPs(c_, "a.test"));
  // Writes and deletes return an error once the database is closed.
  EXPECT_TRUE(SetSettings(c_, "a.test", "a-old.test", {}, {}));
  EXPECT_TRUE(DelSettings(c_, "a.test"));
}

}  // namespace
}  // namespace migration
