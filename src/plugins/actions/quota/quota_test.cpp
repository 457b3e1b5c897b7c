/*
 * Checks both quota functions against a fake storage and a fake user database, both registered for
 * domain a.test. Each table case sets bob's own MB quota and the storage's default and Trash
 * allowances. It then checks the KiB values and that an error appears exactly when -1 is expected.
 * A second test covers users that do not resolve and a failing user database.
 */
#include "plugins/actions/quota/quota.h"

#include <gtest/gtest.h>

#include "libs/ostelfuncs/registry.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::quota {
namespace {

using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeStorage;
using osteltypes::testing::FakeUserDB;
using ostel_testing::PassEnv;

class QuotaTest : public ::testing::Test {
 protected:
  QuotaTest() {
    // The registry setters return an error value, so false means the registration succeeded.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"a.test", "st", "Storage"}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(
        c_, {"users", "a.test", "udb", "UserDB", "0123456789abcdef0123456789abcdef", false}));
  }
  void User(const std::string& email, int64_t quota) {
    // The fake keys its users first by the identifier string given at registration, so this string
    // must match the one passed to SetUserDBProvider.
    udb_->users["0123456789abcdef0123456789abcdef"][email] = {email, "pw", false, quota, email};
  }
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeStorage> st_ = env_.Add(std::make_shared<FakeStorage>("st"));
  std::shared_ptr<FakeUserDB> udb_ = env_.Add(std::make_shared<FakeUserDB>("udb"));
};

TEST_F(QuotaTest, KiBFromUserDatabaseOrStorageDefault) {
  // Trace: "own quota" gives 100*1024 = 102400 and (100+10)*1024 = 112640. "trash fails" still
  // gets 102400 from GetUserQuota, because only the Trash call asks for the allowance.
  struct Case {
    const char* name;
    int64_t user_mb;     // negative: the user database sets none
    int64_t default_mb;  // -1: the storage fails
    int64_t trash_mb;    // -1: the storage fails
    int64_t want, want_trash;
  } cases[] = {
      {"own quota", 100, 5, 10, 102400, 112640},    {"own zero is no limit", 0, 5, 10, 0, 10240},
      {"storage default", -1, 20, 0, 20480, 20480}, {"no limit anywhere", -1, 0, 10, 0, 10240},
      {"default fails", -1, -1, 10, -1, -1},        {"trash fails", 100, 5, -1, 102400, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    User("bob@a.test", tc.user_mb);
    // Clearing both maps before each case makes a -1 column mean no entry at all, which is how a
    // case makes the storage fail.
    st_->default_quota.clear();
    st_->trash_quota.clear();
    if (tc.default_mb >= 0) st_->default_quota["a.test"] = tc.default_mb;
    if (tc.trash_mb >= 0) st_->trash_quota["a.test"] = tc.trash_mb;
    auto q = GetUserQuota(c_, "bob@a.test");
    EXPECT_EQ(q.value, tc.want);
    EXPECT_EQ(bool(q.err), tc.want < 0);
    auto t = GetUserTrashQuota(c_, "bob@a.test");
    EXPECT_EQ(t.value, tc.want_trash);
    EXPECT_EQ(bool(t.err), tc.want_trash < 0);
  }
}

TEST_F(QuotaTest, FailedUserLookupIsMinusOne) {
  st_->default_quota["a.test"] = 5;
  st_->trash_quota["a.test"] = 5;
  // None of these resolves to a user in the registered database: an unknown user, a domain without
  // a database, and a text with no domain. So both calls give -1.
  for (const char* who : {"nobody@a.test", "bob@other.test", "not-an-address"}) {
    auto q = GetUserQuota(c_, who);
    EXPECT_EQ(q.value, -1) << who;
    EXPECT_TRUE(q.err) << who;
    EXPECT_EQ(GetUserTrashQuota(c_, who).value, -1) << who;
  }
  User("bob@a.test", 1);
  // Even a known user with a valid quota gives -1 once the database reports a failure.
  udb_->fail = ErrFakeFailure;
  EXPECT_EQ(GetUserQuota(c_, "bob@a.test").value, -1);
}

}  // namespace
}  // namespace plugins::actions::quota
