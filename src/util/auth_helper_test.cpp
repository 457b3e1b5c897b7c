// The login routine with scripted check and lookup functions.
#include "util/auth_helper.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"

namespace util {
namespace {

// One call of the check function as the check saw it: the name asked about, the password, and
// whether the master form was used.
struct Check {
  std::string name;
  std::string password;
  bool master;
};

// Runs AuthHelper against an in-memory settings database and records every call it makes to the
// check and lookup functions, so a test can tell which name was checked and whether a lookup
// happened at all.
class AuthHelperTest : public ::testing::Test {
 protected:
  AuthHelperTest() {
    // The settings reached through c_ are backed by db_, so a Put before a login decides which
    // separator AuthHelper reads.
    cv_->Settings = db_;
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
    // The default separator for tests that set none; Forms overwrites it for each case.
    db_->Put("MasterUserSep", std::string("*"));
  }

  // Accepts ("boss", "boss-pw") as a master user and ("bob@a.test", "bob-pw") plainly; the
  // lookup lower-cases and knows only a.test addresses ("empty@a.test" answers nothing).
  commerr::Result<AuthResult> Login(const std::string& login, const std::string& pw) {
    checks_.clear();
    finds_.clear();
    return AuthHelper(
        c_, login, pw,
        [&](const ctx::Context&, const std::string& name, const std::string& p,
            bool master) -> commerr::Result<bool> {
          checks_.push_back({name, p, master});
          // The name "broken" fails in either form, so a check that could not be made can be told
          // apart from a refusal.
          if (name == "broken") return commerr::Err(commerr::New("directory down"));
          if (master) return name == "boss" && p == "boss-pw";
          return (name == "bob@a.test" && p == "bob-pw") || (name == "empty@a.test" && p == "x");
        },
        [&](const ctx::Context&, const std::string& address) -> commerr::Result<std::string> {
          finds_.push_back(address);
          if (address == "lost@a.test") return commerr::Err(commerr::New("lookup failed"));
          // An empty answer is how the lookup says it knows no mailbox, which AuthHelper must turn
          // into ErrMasterUserMailboxNotFound.
          if (address == "empty@a.test") return std::string();
          std::string lower = address;
          for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          return lower;
        });
  }

  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
  std::vector<Check> checks_;
  std::vector<std::string> finds_;
};

TEST_F(AuthHelperTest, Forms) {
  struct Case {
    const char* sep;
    const char* login;
    const char* pw;
    const char* user;    // nullptr: an error is expected
    const char* master;  // or the error text
    const char* checked;
    bool master_flag;
  } cases[] = {
      {"*", "bob@a.test", "bob-pw", "bob@a.test", "", "bob@a.test", false},
      {"*", "Carol@A.test*boss", "boss-pw", "carol@a.test", "boss", "boss", true},
      {"*", "  Carol@A.test  *  boss ", "boss-pw", "carol@a.test", "boss", "boss", true},
      {"*", "carol@a.test*boss*ignored*too", "boss-pw", "carol@a.test", "boss", "boss", true},
      {"*", "carol@a.test*boss", "carol-pw", nullptr, "auth failed", "boss", true},
      {"*", "bob@a.test*bob@a.test", "bob-pw", nullptr, "auth failed", "bob@a.test", true},
      {"%%", "carol@a.test%%boss", "boss-pw", "carol@a.test", "boss", "boss", true},
      {"%%", "carol@a.test%boss", "boss-pw", nullptr, "auth failed", "carol@a.test%boss", false},
      {"*", "bob@a.test", "wrong", nullptr, "auth failed", "bob@a.test", false},
      {"*", "empty@a.test", "x", nullptr, "user mailbox for master-user not found", "empty@a.test",
       false},
      {"*", "lost@a.test*boss", "boss-pw", nullptr, "lookup failed", "boss", true},
      {"*", "x@a.test*broken", "pw", nullptr, "directory down", "broken", true},
      // An empty separator admits plain logins only.
      {"", "bob@a.test", "bob-pw", "bob@a.test", "", "bob@a.test", false},
  };
  for (const auto& tc : cases) {
    // The separator setting persists, so each case sets its own before logging in.
    db_->Put("MasterUserSep", std::string(tc.sep));
    auto r = Login(tc.login, tc.pw);
    // Exactly one check per login, also for the refused and failing cases.
    ASSERT_EQ(checks_.size(), 1u) << tc.login;
    EXPECT_EQ(checks_[0].name, tc.checked) << tc.login;
    EXPECT_EQ(checks_[0].password, tc.pw) << tc.login;
    EXPECT_EQ(checks_[0].master, tc.master_flag) << tc.login;
    if (tc.user) {
      ASSERT_TRUE(r) << tc.login << ": " << r.error().Text();
      EXPECT_EQ(r->User, tc.user) << tc.login;
      EXPECT_EQ(r->MasterUser, tc.master) << tc.login;
    } else {
      ASSERT_FALSE(r) << tc.login;
      // Errors are compared by the text of UnTrace(error), since several come back traced (see
      // ErrorsAndTraces).
      EXPECT_EQ(commerr::UnTrace(r.error()).Text(), tc.master) << tc.login;
    }
  }
}

// A master-user login with an empty side after trimming ("  * boss", "**", "*") is answered with
// ErrInvalidMasterUserLogin itself, compared by equality, before either function is called.
TEST_F(AuthHelperTest, MalformedMasterLoginsCheckNothing) {
  for (const char* login : {"*boss", "carol@a.test*", "*", "  * boss", "carol@a.test *  ", "**"}) {
    auto r = Login(login, "boss-pw");
    ASSERT_FALSE(r) << login;
    EXPECT_EQ(r.error(), ErrInvalidMasterUserLogin) << login;
    EXPECT_TRUE(checks_.empty()) << login;
    EXPECT_TRUE(finds_.empty()) << login;
  }
}

// The refused password returns ErrAuthFailed itself and skips the mailbox lookup. The unknown
// mailbox and the failing check come back traced, the former still recognisable with Is.
TEST_F(AuthHelperTest, ErrorsAndTraces) {
  auto refused = Login("bob@a.test", "wrong");
  EXPECT_EQ(refused.error(), ErrAuthFailed);  // not traced
  EXPECT_TRUE(finds_.empty());
  auto empty = Login("empty@a.test", "x");
  EXPECT_TRUE(commerr::IsTracedError(empty.error()));
  EXPECT_TRUE(commerr::Is(empty.error(), ErrMasterUserMailboxNotFound));
  auto failing = Login("x@a.test*broken", "pw");
  EXPECT_TRUE(commerr::IsTracedError(failing.error()));
}

// Refusals count towards a ban; a check or lookup that could not be made refuses nothing.
TEST_F(AuthHelperTest, RefusalsAndFailures) {
  struct Case {
    const char* login;
    const char* pw;
    bool refusal;
  } cases[] = {
      {"bob@a.test", "wrong", true},            // wrong password
      {"carol@a.test*boss", "carol-pw", true},  // wrong master password
      {"empty@a.test", "x", true},              // no such mailbox
      {"*boss", "boss-pw", true},               // malformed master-user login
      {"x@a.test*broken", "pw", false},         // the check failed
      {"lost@a.test*boss", "boss-pw", false},   // the mailbox lookup failed
  };
  for (const auto& tc : cases) {
    auto r = Login(tc.login, tc.pw);
    ASSERT_FALSE(r) << tc.login;
    EXPECT_EQ(IsLoginRefusal(r.error()), tc.refusal) << tc.login << ": " << r.error().Text();
  }
  // From here on the separator cannot be read. A wrong password then still yields no refusal,
  // because the failed read comes before any check.
  db_->fail_if = [](std::string_view, const std::string& key) { return key == "MasterUserSep"; };
  auto unread = Login("bob@a.test", "wrong");
  ASSERT_FALSE(unread);
  EXPECT_FALSE(IsLoginRefusal(unread.error()));
}

// The settings error passes through, still recognisable as the database's ErrRefused, and no
// password is checked.
TEST_F(AuthHelperTest, SeparatorUnreadable) {
  db_->fail_if = [](std::string_view, const std::string& key) { return key == "MasterUserSep"; };
  auto r = Login("bob@a.test", "bob-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
  EXPECT_TRUE(checks_.empty());
}

}  // namespace
}  // namespace util
