// The failed-login timeline on a clock the tests move by hand, over an in-memory
// settings database.
#include "security/bans.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "util/settingsdb.h"

namespace security {
namespace {

using StrList = std::vector<std::string>;
using ostelsettings::testing::MemorySettingsDb;

// kT0 is the fixed start of the test clock in Unix seconds, and kMin is one minute in seconds, so
// a time such as kT0 + 59 * kMin reads as minute 59.
constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kMin = 60;

// Each test begins with the switch on, a limit of 3 failures, a 60-minute lookup window and a
// 60-minute ban, with both loopback addresses exempt. Tests that need other values overwrite them
// with Put.
class BansTest : public ::testing::Test {
 protected:
  BansTest() {
    // The context reaches the database through cv_. Clearing cv_->Settings later, as
    // WithoutSettingsDatabase does, therefore takes the database away from this same context.
    cv_->Settings = db_;
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
    db_->Put("AuthSecurity", true);
    db_->Put("MaxFailedAuthAttempts", int64_t{3});
    db_->Put("FailedAuthLookupMinutes", int64_t{60});
    db_->Put("BanTimeMinutes", int64_t{60});
    db_->Put("FailedAuthWhitelist", StrList{"127.0.0.1", "::1"});
  }

  StrList List(const char* key) { return *db_->GetStringList(c_, key); }
  // The database counts calls from its creation onward, so the total grows for the whole test.
  // Callers take the difference of two readings around a single check.
  int Reads() const {
    int n = 0;
    for (const char* op : {"GetBool", "GetInt", "GetString", "GetStringList", "StrListContains"})
      n += db_->Calls(op);
    return n;
  }
  int64_t Int(const std::string& key) { return *db_->GetInt(c_, key); }
  // Any error fails the test and then reads as false, so a broken call can never pass as a ban.
  bool Failed(const std::string& ip) {
    auto r = bans_.AuthFailed(c_, ip);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(false);
  }
  bool Banned(const std::string& ip) {
    auto r = bans_.IsBanned(c_, ip);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(false);
  }
  // Writes a ban straight into the store, with ban time t, without going through AuthFailed. It
  // appends without looking for an existing copy, and the UnBanIP test relies on that to plant a
  // duplicate. The key is built by hand in the form of kBanTimeKey.
  void BanAt(const std::string& ip, int64_t t) {
    auto l = List(kBannedKey);
    l.push_back(ip);
    db_->Put(kBannedKey, l);
    db_->Put("security|banned|" + ip + "|bt", t);
  }

  std::shared_ptr<MemorySettingsDb> db_ = std::make_shared<MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
  int64_t now_ = kT0;
  // The lambda reads now_ at every call, so a test moves the clock just by assigning now_.
  Bans bans_{[this] { return now_; }};
  // Captures the journal so that a test can look for the ban message.
  journal::ScopedCapture log_;
};

// Failures come at minutes 0, 1 and 2. The first failure sets the window start (la) to kT0 and the
// count (ac) to 1, the second only raises the count, and the third reaches the limit of 3.
TEST_F(BansTest, ThirdFailureInTheWindowBans) {
  const std::string ip = "203.0.113.5";
  EXPECT_FALSE(Failed(ip));
  EXPECT_EQ(List(kFailedAuthKey), StrList{ip});
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|la"), kT0);
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|ac"), 1);
  now_ += kMin;
  EXPECT_FALSE(Failed(ip));
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|ac"), 2);
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|la"), kT0) << "the window starts at the first";
  EXPECT_FALSE(Banned(ip));
  now_ += kMin;
  EXPECT_TRUE(Failed(ip));

  // A ban replaces the failure record: the address leaves the failure list, both of its failure
  // keys go, and the ban time is the moment of the third failure.
  EXPECT_EQ(List(kBannedKey), StrList{ip});
  EXPECT_EQ(Int("security|banned|203.0.113.5|bt"), now_);
  EXPECT_EQ(List(kFailedAuthKey), StrList{});
  EXPECT_FALSE(db_->Has("security|failedAuth|203.0.113.5|la"));
  EXPECT_FALSE(db_->Has("security|failedAuth|203.0.113.5|ac"));
  EXPECT_TRUE(log_.sink().Has(4, "[Security] Client IP 203.0.113.5 banned."));
  EXPECT_TRUE(Banned(ip));
  EXPECT_FALSE(Banned("203.0.113.6")) << "other addresses are not touched";
}

// The window edge counts as inside: 60 - 0 = 60 is not more than the 60-minute window, so the
// third failure at minute 60 still bans.
TEST_F(BansTest, RecordExpiresAfterTheWindow) {
  const std::string ip = "203.0.113.5";
  EXPECT_FALSE(Failed(ip));  // minute 0
  now_ = kT0 + 59 * kMin;
  EXPECT_FALSE(Failed(ip));
  now_ = kT0 + 60 * kMin;  // the edge itself keeps the record
  EXPECT_TRUE(Failed(ip)) << "a record whose time equals the edge stays";

  // UnBanIP reports success as an error whose text is empty.
  ASSERT_TRUE(bans_.UnBanIP(c_, ip, "", 0, 0).Text().empty());
  now_ = kT0 + 100 * kMin;
  EXPECT_FALSE(Failed(ip));  // new record at minute 100
  now_ += 59 * kMin;
  EXPECT_FALSE(Failed(ip));
  // At minute 161, 161 - 100 = 61 minutes have passed, which exceeds the window. The old record is
  // replaced by a fresh one with count 1, starting now, and no ban follows.
  now_ += 2 * kMin;  // minute 161: the record of minute 100 has expired
  EXPECT_FALSE(Failed(ip));
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|ac"), 1);
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|la"), now_);
  EXPECT_EQ(List(kBannedKey), StrList{});
}

// The failure records are at minutes -61 (expired), -10 (kept) and one with no time at all. The
// bans are at minutes -61 (expired) and 0.
TEST_F(BansTest, PeriodicCleanUpDropsExpiredRecordsAndBansInListOrder) {
  db_->Put(kFailedAuthKey, StrList{"198.51.100.1", "198.51.100.2", "198.51.100.3"});
  db_->Put("security|failedAuth|198.51.100.1|la", kT0 - 61 * kMin);
  db_->Put("security|failedAuth|198.51.100.1|ac", int64_t{2});
  db_->Put("security|failedAuth|198.51.100.2|la", kT0 - 10 * kMin);
  db_->Put("security|failedAuth|198.51.100.2|ac", int64_t{1});
  // .3 has no first-failure time at all: it reads as 0 and expires at once.
  db_->Put("security|failedAuth|198.51.100.3|ac", int64_t{2});
  BanAt("10.0.0.1", kT0 - 61 * kMin);
  BanAt("10.0.0.2", kT0);
  // A failure of another address and the ban checks leave the other records alone.
  EXPECT_FALSE(Failed("203.0.113.9"));
  EXPECT_FALSE(Banned("10.0.0.1"));
  // Neither a failure of a new address nor a ban check prunes the stale entries, so both lists
  // keep their earlier entries plus the new failure.
  EXPECT_EQ(List(kFailedAuthKey).size(), 4u);
  EXPECT_EQ(List(kBannedKey).size(), 2u);

  ASSERT_FALSE(bans_.CleanExpired(c_));
  // The clean-up keeps the surviving entries in their stored order.
  EXPECT_EQ(List(kFailedAuthKey), (StrList{"198.51.100.2", "203.0.113.9"}));
  EXPECT_FALSE(db_->Has("security|failedAuth|198.51.100.1|ac"));
  EXPECT_FALSE(db_->Has("security|failedAuth|198.51.100.3|ac"));
  EXPECT_EQ(List(kBannedKey), StrList{"10.0.0.2"});
  EXPECT_FALSE(db_->Has("security|banned|10.0.0.1|bt"));
}

// Every accepted client is checked: the reads must not grow with the number of bans.
TEST_F(BansTest, BanCheckReadsAFixedNumberOfKeys) {
  // 200 long-expired bans and one current ban, all in a single list.
  for (int i = 0; i < 200; ++i) BanAt("10.1.0." + std::to_string(i), kT0 - 1000 * kMin);
  BanAt("10.2.0.1", kT0);
  // The check covers an unlisted address, the live ban and an expired ban in the middle of the
  // list.
  for (const char* ip : {"203.0.113.7", "10.2.0.1", "10.1.0.5"}) {
    int before = Reads();
    (void)Banned(ip);
    EXPECT_LE(Reads() - before, 5) << ip;
  }
  EXPECT_TRUE(Banned("10.2.0.1"));
  EXPECT_FALSE(Banned("10.1.0.5"));
  EXPECT_EQ(List(kBannedKey).size(), 201u) << "the check writes nothing";
}

TEST_F(BansTest, LowLimitsBanAtTheFirstFailure) {
  for (int64_t max : {1, 0}) {
    db_->Put("MaxFailedAuthAttempts", max);
    std::string ip = "192.0.2." + std::to_string(10 + max);
    EXPECT_TRUE(Failed(ip)) << "limit " << max;
    EXPECT_TRUE(Banned(ip));
  }
}

TEST_F(BansTest, BanLastsItsTimeAndThenLeavesTheList) {
  const std::string ip = "2001:db8::7";
  BanAt(ip, kT0);
  struct {
    int64_t at;
    bool banned;
  } steps[] = {{59, true}, {60, true}, {61, false}};
  for (const auto& s : steps) {
    now_ = kT0 + s.at * kMin;
    EXPECT_EQ(Banned(ip), s.banned) << "minute " << s.at;
  }
  ASSERT_FALSE(bans_.CleanExpired(c_));
  EXPECT_EQ(List(kBannedKey), StrList{});
  EXPECT_FALSE(db_->Has("security|banned|2001:db8::7|bt"));
}

// Failures still count while the address is banned.
TEST_F(BansTest, ReachingTheLimitAgainRenewsTheBan) {
  const std::string ip = "203.0.113.5";
  BanAt(ip, kT0);
  now_ = kT0 + 30 * kMin;
  EXPECT_FALSE(Failed(ip));
  EXPECT_FALSE(Failed(ip));
  EXPECT_TRUE(Failed(ip));
  EXPECT_EQ(List(kBannedKey), StrList{ip}) << "renewal does not add a second copy";
  EXPECT_EQ(Int("security|banned|203.0.113.5|bt"), now_);
  now_ = kT0 + 89 * kMin;
  // 89 - 30 = 59 minutes into the renewed ban. The ban from kT0 alone would have ended after
  // minute 60.
  EXPECT_TRUE(Banned(ip)) << "the renewed ban runs from its renewal";
}

// The expired ban planted here would be removed by any clean-up, so the unchanged key set shows
// that none ran.
TEST_F(BansTest, SwitchedOffStoresNothingAndBansNobody) {
  db_->Put("AuthSecurity", false);
  BanAt("203.0.113.5", kT0 - 1000 * kMin);
  auto keys = db_->Keys();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(Failed("198.51.100.1"));
  EXPECT_FALSE(Banned("203.0.113.5"));
  EXPECT_EQ(db_->Keys(), keys) << "nothing stored, nothing cleaned";
}

TEST_F(BansTest, WhiteListedAddressesAreNeverCountedOrBanned) {
  db_->Put("FailedAuthWhitelist", StrList{"192.0.2.0/24", "::1"});
  db_->Put("MaxFailedAuthAttempts", int64_t{1});
  auto keys = db_->Keys();
  EXPECT_FALSE(Failed("192.0.2.7"));
  EXPECT_FALSE(Failed("::1"));
  EXPECT_EQ(db_->Keys(), keys);
  BanAt("192.0.2.7", kT0);
  // A ban written directly still stays in the list; only the answer ignores it.
  EXPECT_FALSE(Banned("192.0.2.7")) << "a white-listed address is not banned for the answer";
  EXPECT_EQ(List(kBannedKey), StrList{"192.0.2.7"});
}

// The address is listed with a start time but has no count key.
TEST_F(BansTest, ListedRecordWithoutCountIsNotCountedFurther) {
  const std::string ip = "203.0.113.5";
  db_->Put(kFailedAuthKey, StrList{ip});
  db_->Put("security|failedAuth|203.0.113.5|la", kT0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Failed(ip));
  // After four failures the count still reads 0, so the limit is never reached while this record
  // lasts.
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|ac"), 0);
  // Minute 61 is past the window, so the record is started over.
  now_ = kT0 + 61 * kMin;
  EXPECT_FALSE(Failed(ip));
  EXPECT_EQ(Int("security|failedAuth|203.0.113.5|ac"), 1) << "a fresh record after expiry";
}

TEST_F(BansTest, GetBannedIPsPages) {
  StrList all;
  for (int i = 0; i < 45; ++i) all.push_back("10.0.0." + std::to_string(i));
  // The upper-case address sits at position 10, so it lies inside the "10.0.0." pages but does not
  // match that search.
  all.insert(all.begin() + 10, "2001:DB8::1");
  for (const auto& ip : all) BanAt(ip, kT0);

  struct {
    std::string search;
    int64_t page, size;
    size_t first, count;  // positions among the matches
    int64_t total;
  } cases[] = {
      {"10.0.0.", 1, 20, 0, 20, 45},
      {"10.0.0.", 3, 20, 40, 5, 45},
      {"10.0.0.", 4, 20, 0, 0, 45},
      {"10.0.0.", 0, 20, 0, 45, 45},
      {"10.0.0.", -1, 20, 0, 0, 45},
      {"10.0.0.", 2, 0, 0, 0, 45},
      {"10.0.0.", INT64_MAX, INT64_MAX, 0, 0, 45},
      {"", 0, 0, 0, 46, 46},
      {"2001:db8", 1, 20, 0, 1, 1},
      {"nothing", 1, 20, 0, 0, 0},
  };
  for (const auto& c : cases) {
    StrList matches;
    // The extra clause adds the upper-case address, which the store matches without regard to
    // case.
    for (const auto& ip : all)
      if (c.search.empty() || ip.find(c.search) != std::string::npos ||
          (c.search == "2001:db8" && ip == "2001:DB8::1"))
        matches.push_back(ip);
    auto r = bans_.GetBannedIPs(c_, c.search, c.page, c.size);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Total, c.total) << c.search << " page " << c.page;
    // first and count are clipped to the number of matches, so pages past the end expect an empty
    // list.
    StrList want(matches.begin() + std::min(c.first, matches.size()),
                 matches.begin() + std::min(c.first + c.count, matches.size()));
    EXPECT_EQ(r->IPs, want) << c.search << " page " << c.page;
  }
}

// The listing prunes expired bans even when the switch is off. The expired ban also disappears
// from the stored list, not only from the answer.
TEST_F(BansTest, GetBannedIPsDropsExpiredBansEvenWhenSwitchedOff) {
  db_->Put("AuthSecurity", false);
  BanAt("10.0.0.1", kT0 - 61 * kMin);
  BanAt("10.0.0.2", kT0);
  auto r = bans_.GetBannedIPs(c_, "", 0, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->IPs, StrList{"10.0.0.2"});
  EXPECT_EQ(List(kBannedKey), StrList{"10.0.0.2"});
}

TEST_F(BansTest, UnBanIP) {
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.0.0.1"})
    BanAt(ip, kT0 - 1000 * kMin);  // expired, but lifting does not clean first

  EXPECT_FALSE(bans_.UnBanIP(c_, "10.0.0.1", "", 0, 0));
  EXPECT_EQ(List(kBannedKey), (StrList{"10.0.0.2", "10.0.0.3", "10.0.1.1"})) << "every copy goes";
  EXPECT_FALSE(db_->Has("security|banned|10.0.0.1|bt"));

  EXPECT_FALSE(bans_.UnBanIP(c_, "", "10.0.0", 2, 1));
  EXPECT_EQ(List(kBannedKey), (StrList{"10.0.0.2", "10.0.1.1"})) << "the second match only";

  EXPECT_FALSE(bans_.UnBanIP(c_, "", "", 0, 0));
  EXPECT_EQ(List(kBannedKey), StrList{});
}

// Only the write of the count fails. The address was already appended to the failure list before
// that write.
TEST_F(BansTest, StoreFailuresAreReturnedAndEarlierWritesStay) {
  const std::string ip = "203.0.113.5";
  db_->fail_if = [](std::string_view op, const std::string& key) {
    return op == "SetInt" && key.ends_with("|ac");
  };
  auto r = bans_.AuthFailed(c_, ip);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), MemorySettingsDb::ErrRefused));
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
  EXPECT_EQ(List(kFailedAuthKey), StrList{ip}) << "the append made before the failure stays";

  // Each read of the ban check fails it.
  BanAt("10.9.9.9", kT0 - 1000 * kMin);
  for (std::string op : StrList{"GetBool", "GetStringList", "GetInt"}) {
    db_->fail_if = [op](std::string_view o, const std::string&) { return o == op; };
    EXPECT_FALSE(bans_.IsBanned(c_, "10.9.9.9").has_value()) << op;
  }
  // Each read or removal of the clean-up fails it. The listing does not read the switch;
  // after a failed Del the address had already left the list, so the listing has nothing
  // more to remove.
  for (std::string op : StrList{"GetBool", "GetStringList", "GetInt", "StrListExclude", "Del"}) {
    db_->fail_if = nullptr;
    // Each round starts from a clean store holding just one expired ban.
    ASSERT_FALSE(bans_.UnBanIP(c_, "10.9.9.9", "", 0, 0));
    BanAt("10.9.9.9", kT0 - 1000 * kMin);
    db_->fail_if = [op](std::string_view o, const std::string&) { return o == op; };
    // Only a failing GetBool leaves the clean-up without an error. The listing also succeeds after
    // a failed Del.
    EXPECT_EQ(bans_.CleanExpired(c_).Text().empty(), op == "GetBool") << op;
    EXPECT_EQ(bans_.GetBannedIPs(c_, "", 0, 0).has_value(), op == "GetBool" || op == "Del") << op;
  }
  db_->fail_if = nullptr;
}

TEST_F(BansTest, AddressesThatCannotBeKeysAreRefused) {
  auto keys = db_->Keys();
  for (std::string bad :
       StrList{"", ".", "..", "a|b", "10.0.0.1/8", "a\nb", std::string("a\0b", 3)}) {
    auto f = bans_.AuthFailed(c_, bad);
    ASSERT_FALSE(f.has_value()) << bad;
    EXPECT_TRUE(commerr::Is(f.error(), ErrInvalidClientAddress));
    EXPECT_FALSE(bans_.IsBanned(c_, bad).has_value());
  }
  for (std::string bad : StrList{".", "a|b"}) EXPECT_TRUE(bans_.UnBanIP(c_, bad, "", 0, 0));
  // None of the refused calls wrote or removed any key.
  EXPECT_EQ(db_->Keys(), keys);
}

TEST_F(BansTest, WithoutSettingsDatabase) {
  // The fixture's context is left with pass values but no database.
  cv_->Settings = nullptr;
  auto r = bans_.AuthFailed(c_, "10.0.0.1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(commerr::Is(r.error(), ostelsettings::base::ErrSettingsDbNotOpen))
      << r.error().Text();
  // A bare background context has no pass values at all, and every free function returns an error
  // on it.
  auto c = ctx::Background();
  EXPECT_FALSE(bans_.AuthFailed(c, "10.0.0.1").has_value()) << "no pass values: an error";
  EXPECT_FALSE(IsBanned(c, "10.0.0.1").has_value());
  EXPECT_FALSE(GetBannedIPs(c, "", 0, 0).has_value());
  EXPECT_TRUE(UnBanIP(c, "10.0.0.1", "", 0, 0));
}

TEST_F(BansTest, SystemClockFunctionsShareTheStore) {
  // The free functions use the same context, and so the same store, as the fixture, but they run
  // on the system clock.
  db_->Put("MaxFailedAuthAttempts", int64_t{2});
  EXPECT_FALSE(*AuthFailed(c_, "10.0.0.1"));
  EXPECT_TRUE(*AuthFailed(c_, "10.0.0.1"));
  EXPECT_TRUE(*IsBanned(c_, "10.0.0.1"));
  // The ban time comes from the system clock, which the test expects to be later than kT0.
  EXPECT_GT(Int("security|banned|10.0.0.1|bt"), kT0);
  EXPECT_FALSE(UnBanIP(c_, "10.0.0.1", "", 0, 0));
  EXPECT_FALSE(*IsBanned(c_, "10.0.0.1"));
}

}  // namespace
}  // namespace security
