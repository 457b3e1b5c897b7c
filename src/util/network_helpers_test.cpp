// IP lists, sender patterns, DNS blocklists and the system's own senders, over an
// in-memory settings database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "util/cidr.h"
#include "util/dnsbl.h"
#include "util/own_senders.h"
#include "util/sender_pattern.h"
#include "util/settingsdb.h"

namespace util {
namespace {

using StrList = std::vector<std::string>;

// Gives each test a context whose settings come from db_, with debug journal output switched on
// and captured in log_.
class WithSettings : public ::testing::Test {
 protected:
  WithSettings() {
    cv_->Settings = db_;
    // The tests look in log_ for the debug lines of skipped list entries.
    cv_->Debug = true;
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
  }
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
  journal::ScopedCapture log_;
};

using IPinCIDRlistTest = WithSettings;

TEST_F(IPinCIDRlistTest, Table) {
  db_->Put("Acl", StrList{"junk", "10.0.0.0/8", "192.0.2.7", "2001:db8::/32", "::1",
                          "172.16.0.1/12", "10.0.0.0/33", "10.0.0.0/08"});
  struct {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"2001:db8::42", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"127.0.0.1", false},
      {"::ffff:10.1.2.3", false},  // an IPv4 block never holds an IPv6 address
      {"172.31.255.254", true},    // block bits beyond the prefix are ignored
      {"172.32.0.1", false},
      {"not-an-ip", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = IPinCIDRlist(c_, "Acl", c.ip);
    ASSERT_TRUE(r.has_value()) << c.ip;
    EXPECT_EQ(*r, c.want) << c.ip;
  }
  EXPECT_TRUE(log_.sink().HasSubstr("junk")) << "an entry that does not parse is logged";
  EXPECT_TRUE(log_.sink().HasSubstr("10.0.0.0/33"));
  EXPECT_TRUE(log_.sink().HasSubstr("10.0.0.0/08"));
}

TEST_F(IPinCIDRlistTest, LoopbackFamiliesStayApart) {
  db_->Put("A", StrList{"127.0.0.1"});
  db_->Put("B", StrList{"::1"});
  db_->Put("C", StrList{"::ffff:0:0/96"});
  EXPECT_FALSE(*IPinCIDRlist(c_, "A", "::1"));
  EXPECT_TRUE(*IPinCIDRlist(c_, "B", "::1"));
  EXPECT_FALSE(*IPinCIDRlist(c_, "C", "10.1.2.3"));
  EXPECT_TRUE(*IPinCIDRlist(c_, "C", "::ffff:10.1.2.3"));
}

TEST_F(IPinCIDRlistTest, EmptyOrMissingListAndReadFailure) {
  // A key that was never put reads as an empty list: a false answer, not an error.
  EXPECT_FALSE(*IPinCIDRlist(c_, "Never", "10.0.0.1"));
  db_->fail_if = [](std::string_view, const std::string&) { return true; };
  auto r = IPinCIDRlist(c_, "Acl", "10.0.0.1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
  EXPECT_TRUE(commerr::IsTracedError(r.error()));

  // A context without a settings database fails with ErrSettingsDbNotOpen.
  auto none = IPinCIDRlist(ctx::Background(), "Acl", "10.0.0.1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(commerr::Is(none.error(), ostelsettings::base::ErrSettingsDbNotOpen));
}

using SenderMatchPatternTest = WithSettings;

// Matching ignores case, also for Cyrillic, and a "*" at either end of a pattern is a wildcard
// while one inside is literal. An empty pattern matches only the empty sender, an empty list
// matches nothing, and one matching pattern of several suffices.
TEST_F(SenderMatchPatternTest, Table) {
  struct {
    StrList patterns;
    const char* sender;
    bool want;
  } cases[] = {
      {{"*@a.test"}, "Bob@A.Test", true},
      {{"*@a.test"}, "bob@b.test", false},
      {{"info*"}, "INFO-desk@x.test", true},
      {{"info*"}, "my-info@x.test", false},
      {{"*spam*"}, "no-SPAM-here@x.test", true},
      {{"*spam*"}, "ham@x.test", false},
      {{"bob@x.test"}, "BOB@X.TEST", true},
      {{"bob@x.test"}, "bob@x.test.evil", false},
      {{"a*b@x.test"}, "a*b@x.test", true},  // "*" inside is an ordinary character
      {{"a*b@x.test"}, "axb@x.test", false},
      {{"*"}, "anyone@x.test", true},
      {{"*"}, "", true},
      {{"**"}, "anyone@x.test", true},
      {{""}, "", true},
      {{""}, "a@x.test", false},
      {{}, "a@x.test", false},
      {{"nobody@x.test", "*@x.test"}, "a@x.test", true},
      {{"*@ПРИМЕР.РФ"}, "Иван@пример.рф", true},
  };
  for (const auto& c : cases) {
    db_->Put("Patterns", c.patterns);
    auto r = SenderMatchPattern(c_, "Patterns", c.sender);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want) << c.sender << " against "
                          << (c.patterns.empty() ? "(none)" : c.patterns[0]);
  }
}

TEST_F(SenderMatchPatternTest, ReadFailureIsReturned) {
  // Only the list read is refused, so the failure returned is the one from reading the patterns.
  db_->fail_if = [](std::string_view op, const std::string&) { return op == "GetStringList"; };
  auto r = SenderMatchPattern(c_, "Patterns", "a@x.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
}

// Answers host lookups from a table; every other name fails as NXDOMAIN would.
class TableResolver : public dns::Resolver {
 public:
  // Names with their answers; any name not here answers dns::ErrNotFound.
  std::map<std::string, StrList> hosts;
  // Every name asked for, in order, so a test can tell that no lookup was made.
  StrList asked;

  commerr::Result<StrList> LookupHost(const ctx::Context&, const std::string& name) override {
    asked.push_back(name);
    auto it = hosts.find(name);
    if (it == hosts.end()) return commerr::Unexpected(dns::ErrNotFound);
    return it->second;
  }
  commerr::Result<std::vector<dns::MX>> LookupMX(const ctx::Context&, const std::string&) override {
    return commerr::Unexpected(dns::ErrNotFound);
  }
  // LookupA shares the table and the record of asked names with LookupHost.
  commerr::Result<StrList> LookupA(const ctx::Context& c, const std::string& n) override {
    return LookupHost(c, n);
  }
  commerr::Result<StrList> LookupAAAA(const ctx::Context&, const std::string&) override {
    return commerr::Unexpected(dns::ErrNotFound);
  }
  commerr::Result<StrList> LookupTXT(const ctx::Context&, const std::string&) override {
    return commerr::Unexpected(dns::ErrNotFound);
  }
  commerr::Result<StrList> LookupPTR(const ctx::Context&, const std::string&) override {
    return commerr::Unexpected(dns::ErrNotFound);
  }
};

TEST(GetListedAt, ZonesInListOrderOnce) {
  TableResolver r;
  r.hosts["2.0.0.127.z1.test"] = {"127.0.0.2"};
  r.hosts["2.0.0.127.z3.test"] = {"127.0.0.4"};
  r.hosts["mx.client.test"] = {"2001:db8::1", "127.0.0.9", "127.0.0.2"};
  StrList zones{"z1.test", "z2.test", "z3.test"};
  auto c = ctx::Background();
  EXPECT_EQ(GetListedAt(c, r, zones, "127.0.0.2"), (StrList{"z1.test", "z3.test"}));
  EXPECT_EQ(GetListedAt(c, r, zones, "::ffff:127.0.0.2"), (StrList{"z1.test", "z3.test"}));
  EXPECT_EQ(GetListedAt(c, r, zones, "127.0.0.3"), StrList{});
  EXPECT_EQ(GetListedAt(c, r, zones, "mx.client.test"), (StrList{"z1.test", "z3.test"}))
      << "a host name is resolved and each IPv4 address asked for";
  EXPECT_EQ(GetListedAt(c, r, zones, "unknown.client.test"), StrList{});

  r.asked.clear();
  // An IPv6 literal has no IPv4 octets, so the function returns before any lookup.
  EXPECT_EQ(GetListedAt(c, r, zones, "2001:db8::1"), StrList{});
  EXPECT_TRUE(r.asked.empty()) << "IPv6 clients are never asked for";
  // The same holds for the system-resolver overload, which thus needs no network for this address.
  EXPECT_EQ(GetListedAt("2001:db8::1"), StrList{});
}

TEST(GetListedAt, AgainstTheTestDnsServer) {
  const char* host = std::getenv("TEST_DNS_SERVER");
  const char* port = std::getenv("TEST_DNS_PORT");
  if (!host || !port) GTEST_SKIP() << "TEST_DNS_SERVER/TEST_DNS_PORT not set";
  auto res = dns::NewResolver({.Servers = {{host, std::atoi(port)}}});
  ASSERT_TRUE(res.has_value());
  StrList zones{"dnsbl.example.test", "unlisted.example.test", "dnsbl2.example.test"};
  auto c = ctx::Background();
  EXPECT_EQ(GetListedAt(c, **res, zones, "127.0.0.2"),
            (StrList{"dnsbl.example.test", "dnsbl2.example.test"}));
  EXPECT_EQ(GetListedAt(c, **res, zones, "127.0.0.1"), StrList{});
  EXPECT_EQ(GetListedAt(c, **res, zones, "::1"), StrList{});
}

// A duplicate zone would be queried twice and could appear twice in an answer.
TEST(DnsblZones, SevenDistinctZones) {
  std::set<std::string_view> z(kDnsblZones.begin(), kDnsblZones.end());
  EXPECT_EQ(z.size(), 7u);
}

// Installs a mail domain source whose local domains are Example.test, пример.рф and maildir.test,
// and whose calendar domains are the first two. fail_locals and fail_cals make either list fail.
class OwnSendersTest : public WithSettings {
 protected:
  void SetUp() override {
    Install({"Example.test", "пример.рф", "maildir.test"}, {"Example.test", "пример.рф"});
  }
  // The source is emptied after each test, so later tests start without these domains.
  void TearDown() override { SetMailDomainSource({}); }
  void Install(StrList locals, StrList cals) {
    // The lambdas capture this and read the fail flags at call time, so a test can switch a
    // failure on between two calls.
    SetMailDomainSource({
        .LocalDomains = [this, locals](const ctx::Context&) -> commerr::Result<StrList> {
          if (fail_locals) return commerr::Unexpected(commerr::New("registry unreadable"));
          return locals;
        },
        .CalendarDomains = [this, cals](const ctx::Context&) -> commerr::Result<StrList> {
          if (fail_cals) return commerr::Unexpected(commerr::New("storage not found"));
          return cals;
        },
    });
  }
  bool fail_locals = false;
  bool fail_cals = false;
};

// The local part must be delivery-daemon and the domain a local one, both compared without regard
// to case, also inside angle brackets.
TEST_F(OwnSendersTest, IsDeliveryDaemon) {
  struct {
    const char* sender;
    bool want;
  } cases[] = {
      {"delivery-daemon@example.test", true},
      {"Delivery-Daemon@EXAMPLE.TEST", true},
      {"Mail System <delivery-daemon@example.test>", true},
      {"delivery-daemon@ПРИМЕР.РФ", true},
      {"delivery-daemon@other.test", false},
      {"postmaster@example.test", false},
      {"delivery-daemon", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeliveryDaemon(c_, c.sender), c.want) << c.sender;

  // With the local domains unreadable the answer is false and the read error is logged.
  fail_locals = true;
  log_.sink().Clear();
  EXPECT_FALSE(IsDeliveryDaemon(c_, "delivery-daemon@example.test"));
  EXPECT_TRUE(log_.sink().HasSubstr("registry unreadable"));
}

// The local part defaults to "calendars" and follows the CalSenderLP setting; an unreadable
// setting throws commerr::Panic instead of returning an error.
TEST_F(OwnSendersTest, CalendarSenderLP) {
  EXPECT_EQ(CalendarSenderLP(c_), "calendars");
  db_->Put("CalSenderLP", std::string("invites"));
  EXPECT_EQ(CalendarSenderLP(c_), "invites");
  db_->fail_if = [](std::string_view, const std::string& k) { return k == "CalSenderLP"; };
  EXPECT_THROW(CalendarSenderLP(c_), commerr::Panic);
}

// Unlike IsDeliveryDaemon, the local part and domain must match exactly, and the domain must be a
// calendar domain, not merely a local one.
TEST_F(OwnSendersTest, IsCalendarSender) {
  struct {
    const char* addr;
    bool want;
  } cases[] = {
      {"calendars@Example.test", true},
      {"calendars@пример.рф", true},
      {"CALENDARS@Example.test", false},  // the local part is compared exactly
      {"calendars@example.test", false},  // and so is the domain
      {"calendars@maildir.test", false},  // local, but keeps no calendars
      {"calendars@other.test", false},
      {"alice@Example.test", false},
      {"calendars", false},
  };
  for (const auto& c : cases) {
    auto r = IsCalendarSender(c_, c.addr);
    ASSERT_TRUE(r.has_value()) << c.addr << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.addr;
  }
  // A changed local part replaces the default, so "calendars" is then no calendar sender.
  db_->Put("CalSenderLP", std::string("invites"));
  EXPECT_TRUE(*IsCalendarSender(c_, "invites@Example.test"));
  EXPECT_FALSE(*IsCalendarSender(c_, "calendars@Example.test"));
}

TEST_F(OwnSendersTest, IsCalendarSenderFailures) {
  fail_cals = true;
  // With the calendar domains unreadable, the error is returned and also logged.
  auto r = IsCalendarSender(c_, "calendars@Example.test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(log_.sink().HasSubstr("storage not found"));
  EXPECT_TRUE(*IsCalendarSender(c_, "calendars@other.test") == false)
      << "a foreign domain is answered before the calendar domains are read";
  fail_cals = false;

  fail_locals = true;
  // With the local domains unreadable, the calendar local part at a local domain cannot be
  // answered.
  EXPECT_FALSE(IsCalendarSender(c_, "calendars@Example.test").has_value());
  auto other = IsCalendarSender(c_, "alice@Example.test");
  ASSERT_TRUE(other.has_value()) << "another local part is answered without the domain lists";
  EXPECT_FALSE(*other);
  fail_locals = false;

  // An unreadable CalSenderLP comes back as an error here, where CalendarSenderLP throws.
  db_->fail_if = [](std::string_view, const std::string& k) { return k == "CalSenderLP"; };
  auto lp = IsCalendarSender(c_, "calendars@Example.test");
  ASSERT_FALSE(lp.has_value());
  EXPECT_TRUE(commerr::Is(lp.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
  db_->fail_if = nullptr;

  // Without any mail domain source, IsCalendarSender fails with ErrNoMailDomainSource while
  // IsDeliveryDaemon answers false.
  SetMailDomainSource({});
  auto none = IsCalendarSender(c_, "calendars@Example.test");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(commerr::Is(none.error(), ErrNoMailDomainSource));
  EXPECT_FALSE(IsDeliveryDaemon(c_, "delivery-daemon@example.test"));
}

}  // namespace
}  // namespace util
