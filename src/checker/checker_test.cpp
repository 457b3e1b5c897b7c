/*
 * Tests the checker functions against a test settings environment, with the greylist record
 * lifetimes set in SetUp, and against a local dnsmasq for the SPF cases. The cases cover list hits
 * and their journal lines, greylisting across repeated attempts, SPF decisions in strict and
 * tolerant mode, the header and body cases of Rewrite, and an IPv6 client on the blocklists.
 */
#include "checker/checker.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "smtpacl/smtpacl.h"
#include "spf/test_dnsmasq.h"

namespace checker {
namespace {


class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& g = ctx_funcs::GetCtxParams(c_)->SMTP->GreyList;
    // MustSet can panic; PanicToError turns that into an error, and the assertion requires that
    // none occurs.
    ASSERT_FALSE(noerrors::PanicToError([&] {
      g.RecordLifetimeHours.MustSet(c_, 24);
      g.WhitelistRecordLifetimeHours.MustSet(c_, 720);
      g.CleanExpiredGreyRecordsIntervalSec.MustSet(c_, 300);
    }));
  }
  ostel_testing::PassEnv env_;
  std::shared_ptr<osteltypes::CtxValuesStruct>& cv_ = env_.cv;
  ctx::Context& c_ = env_.c;
  // The SID "abc", the IP and the address of this sender appear in the expected journal lines.
  Sender s_{.sid = "abc", .ip = "192.0.2.7", .helo = "h", .lp = "joe", .domain = "example.org"};
};

TEST_F(CheckerTest, WhiteListedIPWinsOverBlackListedSender) {
  journal::ScopedCapture cap;
  EXPECT_FALSE(InWhitelist(c_, s_));
  EXPECT_FALSE(InBlacklist(c_, s_));
  // The pattern's upper-case domain still matches the lower-case sender, so list matching ignores
  // case here.
  ASSERT_FALSE(smtpacl::BlacklistSender(c_, "*@Example.org"));
  EXPECT_TRUE(InBlacklist(c_, s_));
  EXPECT_TRUE(cap.sink().Has(journal::kWarning,
                             "[Blacklist SID=abc] Sender email=joe@example.org blacklisted"));
  ASSERT_FALSE(smtpacl::WhitelistIP(c_, "192.0.2.0/24"));
  EXPECT_TRUE(InWhitelist(c_, s_));
  EXPECT_TRUE(
      cap.sink().Has(journal::kInfo, "[Whitelist SID=abc] Sender server IP=192.0.2.7 whitelisted"));
}

TEST_F(CheckerTest, GreylistingOverAttempts) {
  journal::ScopedCapture cap;
  auto first = Greylisted(c_, s_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(cap.sink().Has(journal::kInfo,
                             "[Greylist SID=abc] Sender greylisted. joe@example.org [192.0.2.7]"));
  Sender other = s_;
  other.ip = "192.0.2.8";
  // A different IP is a separate pair, so its first attempt is greylisted too.
  EXPECT_TRUE(Greylisted(c_, other).value());
  // The first retry moves the pair to the whitelist and the second finds it there; both are
  // accepted.
  for (int i = 0; i < 2; ++i) {
    auto next = Greylisted(c_, s_);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
  EXPECT_TRUE(cap.sink().Has(journal::kInfo,
                             "[Greylist SID=abc] Sender whitelisted. joe@example.org [192.0.2.7]"));
  // With the settings store closed, Greylisted must return an error instead of a decision.
  ASSERT_FALSE(cv_->Settings->Close(c_));
  EXPECT_FALSE(Greylisted(c_, s_));
}

TEST_F(CheckerTest, SpfDecisionWithAndWithoutTolerance) {
  spf::testing::Dnsmasq dns({"--local=/chk.test/", "--txt-record=pass.chk.test,v=spf1 a -all",
                             "--host-record=pass.chk.test,192.0.2.7",
                             "--txt-record=q.chk.test,v=spf1 ?all",
                             "--txt-record=dflt.chk.test,v=spf1 ip4:10.0.0.1",
                             "--txt-record=rdflt.chk.test,v=spf1 redirect=dflt.chk.test",
                             "--txt-record=fail.chk.test,v=spf1 -all",
                             "--host-record=none.chk.test,192.0.2.7"});
  auto res = dns.Resolver();
  struct {
    const char* domain;
    bool strict, tolerant;
  } cases[] = {
      {"pass.chk.test", true, true},   {"none.chk.test", false, true},
      {"dflt.chk.test", false, true},  {"rdflt.chk.test", false, true},
      {"q.chk.test", false, false},    {"fail.chk.test", false, false},
      {"nothing.chk.test", false, true},
  };
  for (const auto& tc : cases) {
    Sender s = s_;
    s.domain = tc.domain;
    EXPECT_EQ(SpfPass(c_, *res, s, false), tc.strict) << tc.domain;
    EXPECT_EQ(SpfPass(c_, *res, s, true), tc.tolerant) << tc.domain;
  }
  // The capture starts after the table, so it holds only the lines of the calls below.
  journal::ScopedCapture cap;
  Sender s = s_;
  s.domain = "fail.chk.test";
  EXPECT_FALSE(SpfPass(c_, *res, s, true));
  EXPECT_TRUE(cap.sink().Has(journal::kWarning,
                             "[SMTP session SID=abc] SPF check failed. Host: (192.0.2.7), sender: "
                             "(joe@fail.chk.test), helo: (h), result: (fail)"));
  cap.sink().Clear();
  // The empty label fails conversion, so no "SPF check" line of any priority is written.
  s.domain = "bad..domain";
  EXPECT_FALSE(SpfPass(c_, *res, s, true));
  EXPECT_FALSE(cap.sink().HasSubstr("SPF check"));
}

TEST(MilterRewrite, HeadersAndBody) {
  // The Received field is folded over two lines, which tests continuation handling.
  const std::string one = "Received: a\r\n b\r\nSubject: s\r\n\r\nbody\r\n";
  using A = milter::LastAction;
  struct {
    std::string msg;
    A a;
    std::string want;
  } cases[] = {
      {one, A{.AddHeaders = {{"X-Scan", "ok"}}},
       "Received: a\r\n b\r\nSubject: s\r\nX-Scan: ok\r\n\r\nbody\r\n"},
      {one, A{.ChangeHeaders = {{"received", 1, "new"}}},
       "received: new\r\nSubject: s\r\n\r\nbody\r\n"},
      {one, A{.ChangeHeaders = {{"Received", 2, "second"}}},
       "Received: a\r\n b\r\nSubject: s\r\nReceived: second\r\n\r\nbody\r\n"},
      {one, A{.ChangeHeaders = {{"Subject", 1, ""}}},
       "Received: a\r\n b\r\nSubject: \r\n\r\nbody\r\n"},
      {one, A{.ChangeHeaders = {{"Subject", 0, "x"}}}, one},
      {one, A{.Body = "new\r\n"}, "Received: a\r\n b\r\nSubject: s\r\n\r\nnew\r\n"},
      {"\r\nbody", A{.AddHeaders = {{"X", "1"}}}, "\r\nX: 1\r\nbody"},
  };
  // Idx 2 of Received appends a field because only one exists, and idx 0 leaves the message
  // unchanged. "\r\nbody" has no blank line, so its header starts empty.
  for (const auto& tc : cases) EXPECT_EQ(Rewrite(tc.msg, tc.a), tc.want) << tc.want;
}

TEST_F(CheckerTest, IPv6ClientIsNeverOnABlocklist) {
  Sender v6 = s_;
  v6.ip = "::1";
  // An IPv6 address yields an empty zone list.
  EXPECT_TRUE(DnsBlacklisted(c_, v6).empty());
}

}  // namespace
}  // namespace checker
