#include "greylist/greylist.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace greylist {
namespace {

using V = std::vector<std::string>;
constexpr int64_t kT0 = 1'700'000'000;

class GreylistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& g = ctx_funcs::GetCtxParams(c_)->SMTP->GreyList;
    ASSERT_FALSE(noerrors::PanicToError([&] {
      g.RecordLifetimeHours.MustSet(c_, 24);
      g.WhitelistRecordLifetimeHours.MustSet(c_, 720);
      g.CleanExpiredGreyRecordsIntervalSec.MustSet(c_, 300);
    }));
    now_ = kT0;
    prev_ = SetClock([this] { return now_; });
  }
  void TearDown() override { SetClock(prev_); }
  V List(const std::string& key) { return cv_->Settings->GetStringList(c_, key).value(); }
  int64_t Int(const std::string& key) { return cv_->Settings->GetInt(c_, key).value(); }
  Greylist Open() {
    auto g = NewGreylist(c_);
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    return g.value_or(Greylist{});
  }

  ostel_testing::PassEnv env_;
  std::shared_ptr<osteltypes::CtxValuesStruct>& cv_ = env_.cv;
  ctx::Context& c_ = env_.c;
  int64_t now_ = 0;
  Clock prev_;
};

TEST_F(GreylistTest, PairMovesFromGreyToWhite) {
  Greylist g = Open();
  const std::string ip = "192.0.2.7", from = "joe@example.org";
  EXPECT_FALSE(g.Greylisted(c_, ip, from));
  ASSERT_FALSE(g.AddInGrey(c_, ip, from));
  ASSERT_FALSE(g.AddInGrey(c_, ip, from));
  EXPECT_EQ(List("greylist|greylisted"), V{"192.0.2.7,joe@example.org"});
  EXPECT_EQ(Int("greylist|greylisted|192.0.2.7,joe@example.org|timestamp"), kT0);
  EXPECT_TRUE(g.Greylisted(c_, ip, from));
  EXPECT_FALSE(g.Greylisted(c_, ip, "other@example.org"));

  now_ += 5;
  ASSERT_FALSE(g.MoveToWhitelist(c_, ip, from));
  EXPECT_EQ(List("greylist|greylisted"), V{});
  EXPECT_EQ(Int("greylist|greylisted|192.0.2.7,joe@example.org|timestamp"), 0);
  EXPECT_EQ(List("greylist|whitelisted"), V{"192.0.2.7,joe@example.org"});
  EXPECT_TRUE(g.Whitelisted(c_, ip, from));
  now_ += 100;
  ASSERT_FALSE(g.RefreshWhitelist(c_, ip, from));
  EXPECT_EQ(Int("greylist|whitelisted|192.0.2.7,joe@example.org|timestamp"), kT0 + 105);

  // Moving a pair only on the white list, or on neither, changes nothing.
  ASSERT_FALSE(g.MoveToWhitelist(c_, ip, from));
  ASSERT_FALSE(g.MoveToWhitelist(c_, "192.0.2.8", from));
  ASSERT_FALSE(g.RefreshWhitelist(c_, "192.0.2.8", from));
  EXPECT_EQ(List("greylist|whitelisted"), V{"192.0.2.7,joe@example.org"});
  EXPECT_EQ(List("greylist|greylisted"), V{});
}

TEST_F(GreylistTest, RecordsCannotReachOtherKeys) {
  EXPECT_EQ(Record("::1", "a|b,c%d\r\n@x"), "::1,a%7Cb%2Cc%25d%0D%0A@x");
  EXPECT_EQ(Record("1.2.3.4,x|y", "s"), "1.2.3.4%2Cx%7Cy,s");
}

TEST_F(GreylistTest, CleaningTimeline) {
  Greylist g = Open();  // first cleaning pass at kT0
  EXPECT_EQ(Int("greylist|lastClean"), kT0);
  EXPECT_EQ(Int("greylist|cleanExpiredLock"), 0);
  ASSERT_FALSE(g.AddInGrey(c_, "192.0.2.1", "old@a.test"));
  now_ += 60;
  ASSERT_FALSE(g.AddInGrey(c_, "192.0.2.2", "young@a.test"));
  ASSERT_FALSE(g.AddInGrey(c_, "192.0.2.3", "w@a.test"));
  ASSERT_FALSE(g.MoveToWhitelist(c_, "192.0.2.3", "w@a.test"));
  // A record without timestamp counts as stamped at 0.
  ASSERT_FALSE(cv_->Settings->StrListAppend(c_, "greylist|greylisted", "stray"));

  // Exactly 24 hours after the first stamp: the first record goes, the second stays.
  now_ = kT0 + 86'400;
  Open();
  EXPECT_EQ(List("greylist|greylisted"), V{"192.0.2.2,young@a.test"});
  EXPECT_EQ(Int("greylist|lastClean"), kT0 + 86'400);

  // Within the interval nothing is cleaned, even when records have expired.
  now_ += 299;
  Open();
  EXPECT_EQ(List("greylist|greylisted"), V{"192.0.2.2,young@a.test"});
  EXPECT_EQ(Int("greylist|lastClean"), kT0 + 86'400);

  // A fresh lock from another node skips the pass; a stale one is ignored.
  now_ += 1;
  ASSERT_FALSE(cv_->Settings->SetInt(c_, "greylist|cleanExpiredLock", now_ - 299));
  Open();
  EXPECT_EQ(List("greylist|greylisted"), V{"192.0.2.2,young@a.test"});
  EXPECT_EQ(Int("greylist|cleanExpiredLock"), now_ - 299);
  ASSERT_FALSE(cv_->Settings->SetInt(c_, "greylist|cleanExpiredLock", now_ - 301));
  Open();
  EXPECT_EQ(List("greylist|greylisted"), V{});
  EXPECT_EQ(Int("greylist|cleanExpiredLock"), 0);
  EXPECT_EQ(List("greylist|whitelisted"), V{"192.0.2.3,w@a.test"});

  // A white record refreshed within its lifetime stays; unrefreshed it goes at 720 hours.
  for (int day = 0; day < 40; ++day) {
    now_ += 86'400;
    Greylist h = Open();
    if (day < 35) {
      ASSERT_FALSE(h.RefreshWhitelist(c_, "192.0.2.3", "w@a.test"));
    }
  }
  EXPECT_EQ(List("greylist|whitelisted"), V{"192.0.2.3,w@a.test"});
  now_ += 720 * 3600 - 5 * 86'400;
  Open();
  EXPECT_EQ(List("greylist|whitelisted"), V{});
}

TEST_F(GreylistTest, StoreFailuresAreErrors) {
  Greylist g = Open();
  ASSERT_FALSE(cv_->Settings->Close(c_));
  EXPECT_FALSE(NewGreylist(c_));
  EXPECT_TRUE(g.AddInGrey(c_, "192.0.2.1", "a@b"));
  EXPECT_FALSE(g.Greylisted(c_, "192.0.2.1", "a@b"));
}

}  // namespace
}  // namespace greylist
