/*
 * Exercises the quota walk with two providers registered for the same domain in different letter
 * case, "one" and then "two", each backed by a fake user database. The tests rely on "one" being
 * asked first.
 */
#include "libs/ulvalibs/userdb/userdb.h"

#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ulvalibs::userdb {
namespace {

using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeUserDB;
using ostel_testing::PassEnv;

// Source IDs key the fakes' users maps, one per provider.
constexpr char kSrc1[] = "11111111111111111111111111111111";
constexpr char kSrc2[] = "22222222222222222222222222222222";

class QuotaMBTest : public ::testing::Test {
 protected:
  QuotaMBTest() {
    // "A.test" and "a.test" both match the lower-case domain a.test.
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"one", "A.test", "u1", "U1", kSrc1, false}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"two", "a.test", "u2", "U2", kSrc2, false}));
  }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeUserDB> u1_ = env_.Add(std::make_shared<FakeUserDB>("u1"));
  std::shared_ptr<FakeUserDB> u2_ = env_.Add(std::make_shared<FakeUserDB>("u2"));
};

TEST_F(QuotaMBTest, FirstProviderKnowingTheUserAnswers) {
  // Only the second provider knows bob, with quota 50. The loop checks that a plain miss and a
  // reworded ErrNoUserWithEmail from the first provider are both passed over without a log entry.
  u2_->users[kSrc2]["bob@a.test"] = {"bob@a.test", "", false, 50, ""};
  // "no user" of the first one is no fault, also when it says so in words of its own.
  for (const commerr::Error& unknown :
       {commerr::Error(),
        commerr::Wrap(osteltypes::ErrNoUserWithEmail, "directory: no entry for bob@a.test")}) {
    u1_->fail = unknown;
    journal::ScopedCapture cap;
    auto q = GetUserQuotaMB(c_, "a.test", "bob@a.test");
    EXPECT_EQ(q.value, 50);
    EXPECT_FALSE(q.err);
    EXPECT_TRUE(cap.sink().Entries().empty()) << unknown.Text();
  }
  u1_->fail = {};
  // Once both providers know bob, the first one's 7 wins over the second one's 50.
  u1_->users[kSrc1]["bob@a.test"] = {"bob@a.test", "", false, 7, ""};
  EXPECT_EQ(GetUserQuotaMB(c_, "a.test", "bob@a.test").value, 7);
}

TEST_F(QuotaMBTest, OutcomesOfTheWalk) {
  // Unknown everywhere: -1 without error.
  auto none = GetUserQuotaMB(c_, "a.test", "x@a.test");
  EXPECT_EQ(none.value, -1);
  EXPECT_FALSE(none.err);
  // No provider for the domain.
  auto nop = GetUserQuotaMB(c_, "b.test", "x@b.test");
  EXPECT_EQ(nop.value, -1);
  EXPECT_TRUE(commerr::Is(nop.err, ErrNoProvidersForEmail));
  // A failing provider is logged and passed over; an empty answer passes too.
  u1_->fail = ErrFakeFailure;
  u2_->users[kSrc2]["bob@a.test"] = {"bob@a.test", "", false, 3, ""};
  {
    journal::ScopedCapture cap;
    EXPECT_EQ(GetUserQuotaMB(c_, "a.test", "bob@a.test").value, 3);
    EXPECT_FALSE(cap.sink().Entries().empty());
  }
  u1_->fail = {};
  u1_->empty_answers = {"bob@a.test"};
  EXPECT_EQ(GetUserQuotaMB(c_, "a.test", "bob@a.test").value, 3);
  // A provider whose plugin is gone ends the walk with 0.
  env_.pool->Unset("u1", osteltypes::kUserDB);
  auto gone = GetUserQuotaMB(c_, "a.test", "bob@a.test");
  EXPECT_EQ(gone.value, 0);
  EXPECT_TRUE(gone.err);
}

// LaxPool hands out a plugin that is not a UserDBPlugin, so the cast fails on the first provider.
TEST_F(QuotaMBTest, NotAUserDatabase) {
  auto lax = std::make_shared<osteltypes::testing::LaxPool>();
  lax->Put("u1", osteltypes::kUserDB,
           std::make_shared<osteltypes::testing::FakePlain>("u1", osteltypes::kUserDB));
  env_.cv->Plugins = lax;
  auto q = GetUserQuotaMB(c_, "a.test", "bob@a.test");
  EXPECT_EQ(q.value, 0);
  EXPECT_TRUE(commerr::Is(q.err, osteltypes::ErrUnsupportedPluginInterface));
}

}  // namespace
}  // namespace ulvalibs::userdb
