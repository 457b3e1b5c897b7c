/*
 * Tests CheckHost against a dnsmasq that serves kRecords, and tests ParseRecord against bare
 * record strings. One dnsmasq serves the whole SpfTest suite, while each test gets a fresh
 * resolver over it. Each Results case names a sender domain whose record produces one path through
 * check_host: an ip match, the default, redirect, include, limits, macros, case folding or a DNS
 * failure. The parse cases need no DNS and list records that must parse or must be refused.
 */
#include "spf/spf.h"

#include <gtest/gtest.h>

#include "spf/test_dnsmasq.h"

namespace spf {
namespace {

// Records served by a dnsmasq of this test on a free loopback port.
const std::vector<std::string> kRecords = {
    "--txt-record=pass.spf.test,v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all",
    "--txt-record=q.spf.test,v=spf1 ip4:10.0.0.1 ?all",
    "--txt-record=dflt.spf.test,v=spf1 ip4:10.0.0.1",
    "--txt-record=rdflt.spf.test,v=spf1 redirect=dflt.spf.test",
    "--txt-record=rq.spf.test,v=spf1 redirect=q.spf.test",
    "--txt-record=rnone.spf.test,v=spf1 redirect=nothing.spf.test",
    "--txt-record=soft.spf.test,v=spf1 ~all",
    "--txt-record=two.spf.test,v=spf1 -all",
    "--txt-record=two.spf.test,v=spf1 +all",
    "--txt-record=other.spf.test,v=spf10 -all",
    "--txt-record=amx.spf.test,v=spf1 a/30 mx//64 -all",
    "--host-record=amx.spf.test,198.51.100.9",
    "--mx-host=amx.spf.test,mx.amx.spf.test,10",
    "--host-record=mx.amx.spf.test,203.0.113.1,2001:db8:1::1",
    "--txt-record=inc.spf.test,v=spf1 include:pass.spf.test include:q.spf.test -all",
    "--txt-record=incnone.spf.test,v=spf1 include:nothing.spf.test -all",
    "--txt-record=loop.spf.test,v=spf1 include:loop.spf.test",
    "--txt-record=voids.spf.test,v=spf1 a:n1.spf.test a:n2.spf.test a:n3.spf.test -all",
    "--txt-record=mac.spf.test,v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all",
    "--host-record=7.2.0.192.joe._spf.mac.spf.test,127.0.0.2",
    "--txt-record=bad.spf.test,v=spf1 foo:bar -all",
    "--txt-record=badmacro.spf.test,v=spf1 exists:%{x}.spf.test -all",
    "--txt-record=CaSe.spf.test,V=SPF1 IP4:192.0.2.7 -ALL",
    "--txt-record=tmp.spf.test,v=spf1 a:x.broken.test -all",
};

class SpfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With --local, names in spf.test that kRecords does not hold get NXDOMAIN. broken.test is
    // forwarded to loopback port 9, and the lookup of x.broken.test made by tmp.spf.test is
    // expected to end in TempError.
    std::vector<std::string> args = {"--local=/spf.test/", "--server=/broken.test/127.0.0.1#9"};
    args.insert(args.end(), kRecords.begin(), kRecords.end());
    // Created once for the suite and deleted in TearDownTestSuite.
    dns_ = new testing::Dnsmasq(args);
  }
  static void TearDownTestSuite() { delete dns_; }
  void SetUp() override { resolver_ = dns_->Resolver(); }
  Outcome Check(const std::string& ip, const std::string& sender) {
    return CheckHost(ctx::Background(), *resolver_, ip, "helo.test", sender);
  }
  static inline testing::Dnsmasq* dns_ = nullptr;
  std::shared_ptr<dns::Resolver> resolver_;
};

TEST_F(SpfTest, Results) {
  struct {
    const char *ip, *sender;
    Result want;
    // This is true only for q and rq, where "?all" matched. rq reaches it through redirect. dflt
    // and rdflt end with no "all", so they are neutral only by default.
    bool explicitNeutral;
  } cases[] = {
      {"192.0.2.7", "joe@pass.spf.test", Result::Pass, false},
      {"2001:db8::5", "joe@pass.spf.test", Result::Pass, false},
      {"::ffff:192.0.2.7", "joe@pass.spf.test", Result::Pass, false},
      {"198.51.100.1", "joe@pass.spf.test", Result::Fail, false},
      {"", "joe@pass.spf.test", Result::Fail, false},
      {"198.51.100.1", "joe@q.spf.test", Result::Neutral, true},
      {"198.51.100.1", "joe@dflt.spf.test", Result::Neutral, false},
      {"198.51.100.1", "joe@rdflt.spf.test", Result::Neutral, false},
      {"198.51.100.1", "joe@rq.spf.test", Result::Neutral, true},
      {"198.51.100.1", "joe@rnone.spf.test", Result::PermError, false},
      {"198.51.100.1", "joe@soft.spf.test", Result::SoftFail, false},
      {"198.51.100.1", "joe@two.spf.test", Result::PermError, false},
      {"198.51.100.1", "joe@other.spf.test", Result::None, false},
      {"198.51.100.1", "joe@nothing.spf.test", Result::None, false},
      {"198.51.100.1", "joe@nodots", Result::None, false},
      {"198.51.100.10", "joe@amx.spf.test", Result::Pass, false},
      {"198.51.100.12", "joe@amx.spf.test", Result::Fail, false},
      {"203.0.113.1", "joe@amx.spf.test", Result::Pass, false},
      {"2001:db8:1::ffff", "joe@amx.spf.test", Result::Pass, false},
      {"2001:db8:2::1", "joe@amx.spf.test", Result::Fail, false},
      {"192.0.2.9", "joe@inc.spf.test", Result::Pass, false},
      {"198.51.100.1", "joe@inc.spf.test", Result::Fail, false},
      {"198.51.100.1", "joe@incnone.spf.test", Result::PermError, false},
      {"198.51.100.1", "joe@loop.spf.test", Result::PermError, false},
      {"198.51.100.1", "joe@voids.spf.test", Result::PermError, false},
      {"192.0.2.7", "joe@mac.spf.test", Result::Pass, false},
      {"192.0.2.7", "jim@mac.spf.test", Result::Fail, false},
      {"192.0.2.7", "joe@bad.spf.test", Result::PermError, false},
      {"192.0.2.7", "joe@badmacro.spf.test", Result::PermError, false},
      {"192.0.2.7", "joe@case.spf.test", Result::Pass, false},
      {"192.0.2.7", "joe@tmp.spf.test", Result::TempError, false},
  };
  for (const auto& tc : cases) {
    Outcome o = Check(tc.ip, tc.sender);
    // Comparing Name strings prints readable text when a case fails.
    EXPECT_EQ(Name(o.result), Name(tc.want)) << tc.sender << " " << tc.ip;
    EXPECT_EQ(o.explicitNeutral, tc.explicitNeutral) << tc.sender << " " << tc.ip;
  }
}

// Expected refusals include prefix /33 on ip4, an empty cidr, an IPv4 address after ip6:, include
// without a domain, all with an argument, two redirect modifiers, unterminated or bare '%', the c
// macro in an exists domain, and the digit run 1234.
TEST(SpfParse, Records) {
  std::vector<Term> t;
  struct {
    const char* rec;
    bool ok;
  } cases[] = {
      {"v=spf1", true},
      {"v=spf1   -all  ", true},
      {"v=spf1 a:%{d}/24//64 mx/0 ptr exists:%{i}.x.test ip4:1.2.3.4/32 ip6:::1/128", true},
      {"v=spf1 unknown-mod=%{l}.x redirect=x.test exp=e.%{d}", true},
      {"v=spf1x", false},
      {"v=spf1 ip4:1.2.3.4/33", false},
      {"v=spf1 ip4:1.2.3.4/", false},
      {"v=spf1 ip6:1.2.3.4", false},
      {"v=spf1 a/", false},
      {"v=spf1 include", false},
      {"v=spf1 all:x", false},
      {"v=spf1 redirect=a.test redirect=b.test", false},
      {"v=spf1 exists:%{", false},
      {"v=spf1 exists:%{c}.x", false},
      {"v=spf1 exists:%", false},
      {"v=spf1 a:%{d1234}", false},
  };
  // t is reused between cases, and only the return value is checked.
  for (const auto& tc : cases) EXPECT_EQ(ParseRecord(tc.rec, t), tc.ok) << tc.rec;
}

}  // namespace
}  // namespace spf
