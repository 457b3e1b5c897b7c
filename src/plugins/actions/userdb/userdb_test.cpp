#include "plugins/actions/userdb/userdb.h"

#include <gtest/gtest.h>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "util/auth_helper.h"

namespace plugins::actions::userdb {
namespace {

using osteltypes::UserDBProvider;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::ErrFakeNoUser;
using osteltypes::testing::FakeUserDB;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;
using User = FakeUserDB::User;

class UserDBTest : public ::testing::Test {
 protected:
  UserDBTest() {
    Provider("s1", "a.test", "ldapUserDB");
    Provider("s2", "A.TEST", "jsonFileUserDB");
    Provider("s3", "b.test", "missingUserDB");
    Provider("s4", "b.test", "jsonFileUserDB");
    // s1 knows only its admin; s2 knows the mailboxes of a.test; s4 those of b.test.
    ldap_->users["s1"]["admin@a.test"] =
        User{"admin@a.test", "admin-pw", false, 10, "admin@a.test"};
    json_->users["s2"]["bob@a.test"] = User{"Bob@A.test", "bob-pw", false, 500, "Bob@a.test"};
    json_->users["s2"]["boss@a.test"] = User{"boss@a.test", "boss-pw", true, -1, "boss@a.test"};
    json_->users["s2"]["carol@a.test"] = User{"Carol@A.Test", "carol-pw", false, 1, "carol@a.test"};
    json_->users["s4"]["dave@b.test"] = User{"dave@b.test", "dave-pw", false, 2, "Dave@b.test"};
  }
  void Provider(std::string id, std::string domain, std::string plugin) {
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, UserDBProvider{.Name = id,
                                                                  .MailDomain = domain,
                                                                  .PluginName = plugin,
                                                                  .PluginDesc = "",
                                                                  .SourceID = id}));
  }
  StrList AuthOrder(const FakeUserDB& p) {
    StrList out;
    for (const auto& call : p.CallsOf("Auth")) out.push_back(call.args[0]);
    return out;
  }

  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<FakeUserDB> ldap_ = env_.Add(std::make_shared<FakeUserDB>("ldapUserDB"));
  std::shared_ptr<FakeUserDB> json_ = env_.Add(std::make_shared<FakeUserDB>("jsonFileUserDB"));
};

TEST_F(UserDBTest, ProvidersOfADomainInRegistryOrder) {
  auto ps = GetProvidersByMailDomain(c_, "a.TEST");
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0].SourceID, "s1");
  EXPECT_EQ((*ps)[1].SourceID, "s2");
  EXPECT_TRUE(GetProvidersByMailDomain(c_, "c.test")->empty());

  struct Case {
    const char* address;
    size_t n;  // providers found; SIZE_MAX: ErrNoProviderForEmail
  } cases[] = {{" bob@a.test\n", 2}, {"x@B.TEST", 2},   {"x@b.test@a.test", 2}, {"x@c.test", 0},
               {"bob@", SIZE_MAX},   {"bob", SIZE_MAX}, {"@", SIZE_MAX}};
  for (const auto& tc : cases) {
    auto r = providersByEmail(c_, tc.address);
    if (tc.n == SIZE_MAX) {
      ASSERT_FALSE(r) << tc.address;
      EXPECT_TRUE(commerr::Is(r.error(), ErrNoProviderForEmail));
      EXPECT_TRUE(commerr::IsTracedError(r.error()));
    } else {
      ASSERT_TRUE(r) << tc.address;
      EXPECT_EQ(r->size(), tc.n) << tc.address;
    }
  }
}

TEST_F(UserDBTest, AuthAsksProvidersInOrderUntilTheFirstYes) {
  EXPECT_TRUE(*Auth(c_, "bob@a.test", "bob-pw", false));
  EXPECT_EQ(AuthOrder(*ldap_), StrList{"s1"});
  EXPECT_EQ(AuthOrder(*json_), StrList{"s2"});
  ldap_->ClearCalls();
  json_->ClearCalls();
  EXPECT_TRUE(*Auth(c_, "admin@a.test", "admin-pw", false));
  EXPECT_TRUE(json_->CallsOf("Auth").empty());  // the first yes ends the walk

  EXPECT_FALSE(*Auth(c_, "bob@a.test", "wrong", false));
  EXPECT_FALSE(*Auth(c_, "bob@a.test", "bob-pw", true));  // not a master user
  EXPECT_TRUE(*Auth(c_, "boss@a.test", "boss-pw", true));
  EXPECT_FALSE(*Auth(c_, "x@c.test", "pw", false));  // no provider: no, without error
  EXPECT_FALSE(*Auth(c_, "nobody", "pw", false));    // no address names no user

  // A missing plugin and a failing one are passed over with a debug line.
  journal::ScopedCapture log;
  EXPECT_TRUE(*Auth(c_, "dave@b.test", "dave-pw", false));
  EXPECT_TRUE(log.sink().HasSubstr("plugin not found"));
  ldap_->fail = ErrFakeFailure;
  EXPECT_TRUE(*Auth(c_, "bob@a.test", "bob-pw", false));
  EXPECT_TRUE(log.sink().HasSubstr("fake plugin failure"));
}

// A database that could not answer might have accepted the password: unless another
// database of the domain refused the password of a user it knows, the failure comes back
// instead of a refusal. A database that does not know the user says nothing of one who may
// be in the database that failed; the mailbox lookup of a failing database stays a failure.
TEST_F(UserDBTest, AFailingDatabaseRefusesNothingButAnAnswerRefuses) {
  ldap_->fail = ErrFakeFailure;
  // s1 fails; s2 accepts bob, refuses bob's wrong password, and knows neither admin (who is
  // in s1) nor zed.
  enum Want { kOk, kRefused, kTemporary };
  struct Case {
    const char* address;
    const char* password;
    Want want;
  } cases[] = {{"bob@a.test", "bob-pw", kOk},
               {"bob@a.test", "wrong", kRefused},
               {"admin@a.test", "admin-pw", kTemporary},
               {"zed@a.test", "pw", kTemporary}};
  for (const auto& tc : cases) {
    auto r = Auth(c_, tc.address, tc.password, false);
    if (tc.want == kTemporary) {
      ASSERT_FALSE(r) << tc.address;
      EXPECT_TRUE(commerr::Is(r.error(), ErrFakeFailure)) << tc.address;
      continue;
    }
    ASSERT_TRUE(r) << tc.address << " " << tc.password;
    EXPECT_EQ(*r, tc.want == kOk) << tc.address << " " << tc.password;
  }
  // With nothing failing, a user no database knows is refused.
  ldap_->fail = {};
  EXPECT_FALSE(*Auth(c_, "zed@a.test", "pw", false));
  ldap_->fail = ErrFakeFailure;
  // Every database of the domain fails: neither yes nor no.
  json_->fail = ErrFakeFailure;
  for (const char* pw : {"admin-pw", "wrong"}) {
    auto down = Auth(c_, "admin@a.test", pw, false);
    ASSERT_FALSE(down) << pw;
    EXPECT_TRUE(commerr::Is(down.error(), ErrFakeFailure)) << pw;
  }
  json_->fail = {};
  auto unknown = UserByEmail(c_, "admin@a.test");
  EXPECT_TRUE(commerr::Is(unknown.error(), ErrFakeFailure));
  auto lookup = LoginMailbox(c_, "admin@a.test");
  EXPECT_TRUE(commerr::Is(lookup.error(), ErrFakeFailure));
  // A database that says "no such user" through an error has answered.
  ldap_->fail = ErrFakeNoUser;
  EXPECT_FALSE(*Auth(c_, "admin@a.test", "admin-pw", false));
  ldap_->fail = {};

  // For a login, an address nobody knows or serves names no mailbox: empty, no error.
  EXPECT_EQ(*LoginMailbox(c_, "bob@a.test"), "bob@a.test");  // as UserByEmail
  for (const char* none : {"zed@a.test", "x@c.test", "nobody"})
    EXPECT_EQ(*LoginMailbox(c_, none), "") << none;
}

TEST_F(UserDBTest, UserByEmailTakesTheFirstNonEmptyAnswer) {
  EXPECT_EQ(*UserByEmail(c_, "bob@a.test"), "bob@a.test");  // lower-cased
  EXPECT_EQ(*UserByEmail(c_, "admin@a.test"), "admin@a.test");
  json_->empty_answers = {"admin@a.test"};
  ldap_->empty_answers = {"bob@a.test"};
  EXPECT_EQ(*UserByEmail(c_, "bob@a.test"), "bob@a.test");  // empty from s1: s2 asked

  auto none = UserByEmail(c_, "x@c.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoProvidersForEmail);  // untraced
  auto unknown = UserByEmail(c_, "zed@a.test");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), ErrNoUserWithEmail));
  EXPECT_TRUE(commerr::IsTracedError(unknown.error()));
}

TEST_F(UserDBTest, NormalEmailIsPassedOnUnchanged) {
  EXPECT_EQ(*NormalEmail(c_, "bob@a.test"), "Bob@a.test");
  EXPECT_EQ(*NormalEmail(c_, "dave@b.test"), "Dave@b.test");
  auto none = NormalEmail(c_, "x@c.test");
  EXPECT_TRUE(commerr::Is(none.error(), ErrNoUserDBProvidersForEmail));
  EXPECT_TRUE(commerr::IsTracedError(none.error()));
  EXPECT_TRUE(commerr::Is(NormalEmail(c_, "zed@a.test").error(), ErrNoUserWithEmail));

  // A database that fails: another's answer still counts, but with none the failure comes
  // back, so that an outage never reads as an unknown address. A database that reports
  // the address unknown through an error is no failure.
  ldap_->fail = ErrFakeFailure;
  EXPECT_EQ(*NormalEmail(c_, "bob@a.test"), "Bob@a.test");
  auto down = NormalEmail(c_, "zed@a.test");
  ASSERT_FALSE(down);
  EXPECT_TRUE(commerr::Is(down.error(), ErrFakeFailure));
  EXPECT_TRUE(commerr::IsTracedError(down.error()));
  ldap_->fail = ErrFakeNoUser;
  EXPECT_TRUE(commerr::Is(NormalEmail(c_, "zed@a.test").error(), ErrNoUserWithEmail));
}

TEST_F(UserDBTest, UserQuotaFromTheProviderThatKnowsTheUser) {
  journal::ScopedCapture log;
  EXPECT_EQ(*UserQuotaMB(c_, "bob@a.test"), 500);
  // s1 does not know bob: that is no debug line.
  EXPECT_TRUE(log.sink().Entries().empty());
  EXPECT_EQ(ldap_->CallsOf("UserQuotaMB").size(), 0u);
  EXPECT_EQ(*UserQuotaMB(c_, "admin@a.test"), 10);

  auto unknown = UserQuotaMB(c_, "zed@a.test");
  EXPECT_TRUE(commerr::Is(unknown.error(), ErrNoUserWithEmail));
  auto none = UserQuotaMB(c_, "x@c.test");
  EXPECT_TRUE(commerr::Is(none.error(), ErrNoProvidersForEmail));
  EXPECT_TRUE(commerr::IsTracedError(none.error()));

  ldap_->fail = ErrFakeFailure;  // another failure is worth a line
  EXPECT_EQ(*UserQuotaMB(c_, "bob@a.test"), 500);
  EXPECT_TRUE(log.sink().HasSubstr("fake plugin failure"));
}

// A database that says it does not know an address in words of its own still means the
// shared "no user": no failure, no debug line, the next database is asked.
TEST_F(UserDBTest, UnknownAddressInADatabasesOwnWords) {
  const commerr::Error own =
      commerr::Wrap(osteltypes::ErrNoUserWithEmail, "directory: no entry for zed@a.test");
  ldap_->fail = own;
  journal::ScopedCapture log;
  EXPECT_TRUE(commerr::Is(UserQuotaMB(c_, "zed@a.test").error(), ErrNoUserWithEmail));
  EXPECT_FALSE(log.sink().HasSubstr("directory"));
  auto normal = NormalEmail(c_, "zed@a.test");
  ASSERT_FALSE(normal);
  EXPECT_FALSE(commerr::Is(normal.error(), own)) << normal.error().Text();
  EXPECT_EQ(*NormalEmail(c_, "bob@a.test"), "Bob@a.test");
}

TEST_F(UserDBTest, PassThroughFacades) {
  json_->actions["get_config"] = [](const auto&, auto& a) -> commerr::Result<std::any> {
    return "config of " + std::any_cast<std::string>(a.at("source_id"));
  };
  json_->actions["get_ldap_connection_uris"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return osteltypes::TextList{"ldap://127.0.0.1:3389"};
  };
  ldap_->actions["get_ldap_connection_uris"] = [](const auto&, auto&) -> commerr::Result<std::any> {
    return std::string("ldap://127.0.0.1:3389");
  };
  EXPECT_EQ(std::any_cast<std::string>(*GetConfig(c_, "jsonFileUserDB", "s2")), "config of s2");
  EXPECT_EQ(*GetLdapConnectionUris(c_, "jsonFileUserDB", "s2"), StrList{"ldap://127.0.0.1:3389"});
  EXPECT_TRUE(commerr::Is(GetLdapConnectionUris(c_, "ldapUserDB", "s1").error(),
                          osteltypes::ErrUnknownResultType));
  EXPECT_TRUE(
      commerr::Is(GetConfig(c_, "ldapUserDB", "s1").error(), osteltypes::ErrDoActionNotFound));
  EXPECT_TRUE(commerr::Is(GetConfig(c_, "nope", "s1").error(), osteltypes::ErrPluginsNoSuchPlugin));
  EXPECT_EQ(std::any_cast<std::string>(*Web(c_, "ldapUserDB", "s1", "users", {})),
            "ldapUserDB|s1|users");
}

TEST_F(UserDBTest, UnsupportedInterface) {
  auto lax = std::make_shared<osteltypes::testing::LaxPool>();
  lax->Put("ldapUserDB", osteltypes::kUserDB,
           std::make_shared<osteltypes::testing::FakePlain>("ldapUserDB", osteltypes::kUserDB));
  env_.cv->Plugins = lax;
  EXPECT_TRUE(
      commerr::Is(getPlugin(c_, "ldapUserDB").error(), osteltypes::ErrUnsupportedPluginInterface));
}

// Logins through the login helper with these facades, as every login path makes them.
TEST_F(UserDBTest, MasterUserLogins) {
  auto login = [&](const std::string& l, const std::string& pw) {
    return util::AuthHelper(c_, l, pw, Auth, LoginMailbox);
  };
  ASSERT_FALSE(env_.settings().Auth->MasterUserSep.Set(c_, "*"));
  struct Case {
    const char* sep;
    const char* login;
    const char* pw;
    const char* user;  // nullptr: refused
    const char* master;
  } cases[] = {
      {"*", "bob@a.test", "bob-pw", "bob@a.test", ""},
      {"*", "carol@a.test*boss@a.test", "boss-pw", "carol@a.test", "boss@a.test"},
      {"*", " carol@a.test * boss@a.test ", "boss-pw", "carol@a.test", "boss@a.test"},
      {"*", "carol@a.test*boss@a.test", "carol-pw", nullptr, nullptr},
      {"*", "carol@a.test*bob@a.test", "bob-pw", nullptr, nullptr},  // bob is no master user
      // A master user of one domain opens a mailbox of another local domain.
      {"*", "dave@b.test*boss@a.test", "boss-pw", "dave@b.test", "boss@a.test"},
      {"*", "zed@a.test*boss@a.test", "boss-pw", nullptr, nullptr},  // no such mailbox
      {"*", "*boss@a.test", "boss-pw", nullptr, nullptr},
      {"::", "carol@a.test::boss@a.test", "boss-pw", "carol@a.test", "boss@a.test"},
      {"::", "carol@a.test*boss@a.test", "boss-pw", nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(env_.settings().Auth->MasterUserSep.Set(c_, tc.sep));
    auto r = login(tc.login, tc.pw);
    if (!tc.user) {
      EXPECT_FALSE(r) << tc.login;
      continue;
    }
    ASSERT_TRUE(r) << tc.login << ": " << r.error().Text();
    EXPECT_EQ(r->User, tc.user) << tc.login;
    EXPECT_EQ(r->MasterUser, tc.master) << tc.login;
  }
  // The master user's password was checked for the master user, with the master flag.
  ASSERT_FALSE(env_.settings().Auth->MasterUserSep.Set(c_, "*"));
  json_->ClearCalls();
  ASSERT_TRUE(login("carol@a.test*boss@a.test", "boss-pw"));
  auto calls = json_->CallsOf("Auth");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (StrList{"s2", "boss@a.test", "master"}));
}

}  // namespace
}  // namespace plugins::actions::userdb
