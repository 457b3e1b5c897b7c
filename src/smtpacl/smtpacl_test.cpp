/*
 * Runs the access-list calls against a settings database from the test environment. Each test
 * checks both the public results and the raw stored lists, covering duplicate and cross-list
 * moves, case folding of sender patterns, address matching, paging and removal, and behaviour once
 * the database is closed.
 */
#include "smtpacl/smtpacl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace smtpacl {
namespace {

using V = std::vector<std::string>;

class AclTest : public ::testing::Test {
 protected:
  // Reads the stored list straight from the settings store, so tests see exactly what the list
  // calls wrote.
  V Raw(const std::string& key) { return cv_->Settings->GetStringList(c_, key).value(); }
  ostel_testing::PassEnv env_;
  std::shared_ptr<osteltypes::CtxValuesStruct>& cv_ = env_.cv;
  ctx::Context& c_ = env_.c;
};

TEST_F(AclTest, MovesBetweenListsWithoutDuplicates) {
  ASSERT_FALSE(BlacklistIP(c_, "192.0.2.7"));
  // The repeated call must not add a second copy.
  ASSERT_FALSE(BlacklistIP(c_, "192.0.2.7"));
  EXPECT_EQ(Raw("smtp_blacklist|ip"), V{"192.0.2.7"});
  // Whitelisting the same address moves it, leaving the blacklist empty.
  ASSERT_FALSE(WhitelistIP(c_, "192.0.2.7"));
  EXPECT_EQ(Raw("smtp_blacklist|ip"), V{});
  EXPECT_EQ(Raw("smtp_whitelist|ip"), V{"192.0.2.7"});
  // Empty entries change nothing and are no error.
  ASSERT_FALSE(WhitelistIP(c_, ""));
  ASSERT_FALSE(BlacklistSender(c_, ""));
  EXPECT_EQ(Raw("smtp_whitelist|ip"), V{"192.0.2.7"});
  EXPECT_EQ(Raw("smtp_blacklist|sender"), V{});

  ASSERT_FALSE(WhitelistSender(c_, "*@Example.ORG"));
  // The two spellings lower to one pattern, so blacklisting it removes the whitelist entry.
  ASSERT_FALSE(BlacklistSender(c_, "*@EXAMPLE.org"));
  EXPECT_EQ(Raw("smtp_whitelist|sender"), V{});
  EXPECT_EQ(Raw("smtp_blacklist|sender"), V{"*@example.org"});
  EXPECT_TRUE(IsSenderBlacklisted(c_, "Joe@Example.Org"));
  // The pattern does not match a longer domain that merely starts with the listed one.
  EXPECT_FALSE(IsSenderBlacklisted(c_, "joe@example.org.evil"));
  ASSERT_FALSE(UnBlacklistSender(c_, "*@EXAMPLE.ORG", "", 0, 0));
  EXPECT_EQ(Raw("smtp_blacklist|sender"), V{});
}

TEST_F(AclTest, AddressTests) {
  for (const char* e : {"10.0.0.0/8", "192.0.2.7", "2001:DB8::1", "bogus", "::/0", "1.2.3.4/99"})
    ASSERT_FALSE(BlacklistIP(c_, e));
  struct {
    const char* ip;
    bool listed;
  } cases[] = {
      {"10.200.3.4", true}, {"11.0.0.1", false},  {"192.0.2.7", true},
      {"192.0.2.8", false}, {"2001:db8::1", true}, {"::ffff:192.0.2.8", true},
      {"", false},          {"bogus", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsIPBlacklisted(c_, tc.ip), tc.listed) << tc.ip;
  // Invalid entries stay in the list.
  EXPECT_EQ(Raw("smtp_blacklist|ip").size(), 6u);
  // An IPv4 client is never inside the IPv6 block "::/0".
  ASSERT_FALSE(UnBlacklistIP(c_, "10.0.0.0/8", "", 0, 0));
  EXPECT_FALSE(IsIPBlacklisted(c_, "10.1.1.1"));
  // Removal is by the text as stored: the lower-case form does not remove "2001:DB8::1".
  ASSERT_FALSE(UnBlacklistIP(c_, "2001:db8::1", "", 0, 0));
  EXPECT_TRUE(IsIPBlacklisted(c_, "2001:db8::1"));
  EXPECT_FALSE(IsIPWhitelisted(c_, "2001:db8::1"));
}

TEST_F(AclTest, PagesSearchAndRemoval) {
  // The 25 addresses are added in descending order to show that listing sorts them. Zero padding
  // keeps the text order equal to the numeric order.
  for (int i = 25; i >= 1; --i) ASSERT_FALSE(WhitelistIP(c_, fmt::format("10.0.0.{:02d}", i)));
  auto p2 = WhitelistedIPs(c_, "", 2, 20);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->count, 25);
  EXPECT_EQ(p2->entries, (V{"10.0.0.21", "10.0.0.22", "10.0.0.23", "10.0.0.24", "10.0.0.25"}));
  auto s1 = WhitelistedIPs(c_, ".1", 1, 20);
  auto s2 = WhitelistedIPs(c_, ".1", 2, 20);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->count, 10);
  EXPECT_EQ(s1->entries.size(), 10u);
  EXPECT_TRUE(s2->entries.empty());
  // Negative, zero and huge page and size values give an empty page, while the count still reports
  // all 25 entries.
  for (auto [page, size] : {std::pair<int64_t, int64_t>{-1, 20}, {1, -5}, {1, 0},
                            {INT64_MAX, INT64_MAX}, {INT64_MAX, 1}}) {
    auto p = WhitelistedIPs(c_, "", page, size);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->entries.empty()) << page << " " << size;
    EXPECT_EQ(p->count, 25);
  }
  // Only the shown page of a search, then everything that matches, then all.
  ASSERT_FALSE(UnWhitelistIP(c_, "", "10.0.0.1", 1, 3));
  EXPECT_EQ(WhitelistedIPs(c_, "10.0.0.1", 0, 0)->count, 7);
  ASSERT_FALSE(UnWhitelistIP(c_, "", "10.0.0.1", 0, 20));
  EXPECT_EQ(WhitelistedIPs(c_, "", 0, 0)->count, 15);
  ASSERT_FALSE(UnWhitelistIP(c_, "", "", 0, 20));
  EXPECT_EQ(Raw("smtp_whitelist|ip"), V{});
}

// Once the database is closed, the membership tests answer false, writing returns an error and
// listing fails.
TEST_F(AclTest, ClosedDatabase) {
  ASSERT_FALSE(WhitelistIP(c_, "192.0.2.1"));
  ASSERT_FALSE(cv_->Settings->Close(c_));
  EXPECT_FALSE(IsIPWhitelisted(c_, "192.0.2.1"));
  EXPECT_FALSE(IsSenderWhitelisted(c_, "a@b"));
  EXPECT_TRUE(WhitelistIP(c_, "192.0.2.2"));
  EXPECT_FALSE(WhitelistedIPs(c_, "", 1, 20));
}

}  // namespace
}  // namespace smtpacl
