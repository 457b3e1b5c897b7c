/*
 * Tests alias expansion, group lists and global-address-list lookups against AliasDB, a fake user
 * database whose answers are set per test. The fixture registers two local mail domains and four
 * providers. p1 and p2 share a.test through plugins u1 and u2, p3 serves b.test through u3, and p4
 * serves far.test, which is no local domain, through u3 again. Only p1, p3 and p4 start marked for
 * the global address list. The domains are written in mixed case, so the tests also show that
 * domain matching ignores case.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "libs/journal/journal.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/actions/userdb/aliases.h"
#include "plugins/actions/userdb/groups.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::userdb {
namespace {

using osteltypes::DoArgs;
using osteltypes::GALObjectInfo;
using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::ErrFakeNoUser;
using osteltypes::testing::FakeBase;
using ostel_testing::PassEnv;
using StrList = std::vector<std::string>;

// A user database with aliases and a global address list, for one source id.
class AliasDB final : public FakeBase, public osteltypes::UserDBPlugin {
 public:
  explicit AliasDB(std::string name) : FakeBase(std::move(name), osteltypes::kUserDB) {}
  // Alias lists keyed by the exact address asked for, whatever the source id; an unknown address
  // is no alias.
  std::map<std::string, StrList> aliases;
  std::map<std::string, std::string> normal;  // missing: ErrFakeNoUser
  std::vector<GALObjectInfo> gal;
  // Set to make the matching call fail; a default Error lets it succeed.
  Error fail_expand, fail_gal, info_err;

  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&,
                    bool) override {
    return false;
  }
  Result<StrList> ExpandAlias(const Context&, const std::string&,
                              const std::string& email) override {
    // Recorded so a test can count how often each address was expanded.
    Note("ExpandAlias", {email});
    if (fail_expand) return commerr::Err(fail_expand);
    auto it = aliases.find(email);
    return it == aliases.end() ? StrList{} : it->second;
  }
  Result<std::vector<GALObjectInfo>> GetGALAllObjectsInfos(const Context&,
                                                           const std::string&) override {
    if (fail_gal) return commerr::Err(fail_gal);
    return gal;
  }
  Result<std::optional<GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                        const std::string& email) override {
    Note("GetGALObjectInfo", {email});
    if (info_err) return commerr::Err(info_err);
    for (const auto& g : gal)
      if (g.Email == email) return std::optional<GALObjectInfo>(g);
    return std::optional<GALObjectInfo>();
  }
  Result<std::string> NormalEmail(const Context&, const std::string&,
                                  const std::string& email) override {
    auto it = normal.find(email);
    if (it == normal.end()) return commerr::Err(ErrFakeNoUser);
    return it->second;
  }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string&) override {
    return std::string();
  }
  Result<int64_t> UserQuotaMB(const Context&, const std::string&, const std::string&) override {
    return int64_t{-1};
  }
  // Installs a do-action that answers a text list looked up by the email argument when present,
  // else by the source id: user_groups is keyed by address, the group lists by source.
  void TextListAction(const std::string& action, std::map<std::string, StrList> by_key) {
    actions[action] = [by_key](const Context&, DoArgs& a) -> Result<std::any> {
      std::string key = a.count("email") ? std::any_cast<std::string>(a["email"])
                                         : std::any_cast<std::string>(a["source_id"]);
      auto it = by_key.find(key);
      return std::any(it == by_key.end() ? StrList{} : it->second);
    };
  }
};

GALObjectInfo Gal(const std::string& email) {
  GALObjectInfo g;
  g.Email = email;
  g.DisplayName = "n " + email;
  return g;
}

StrList Sorted(StrList v) {
  std::sort(v.begin(), v.end());
  return v;
}

class GroupsAliasesTest : public ::testing::Test {
 protected:
  GroupsAliasesTest() {
    // A.test is stored in mixed case and still counts as the local domain a.test.
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"A.test", "st", "S"}));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c_, {"b.test", "st", "S"}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p1", "a.test", "u1", "U1", "s1", true}));
    // p2 is not marked for the global address list; p4 reuses plugin u3 for a domain that is not
    // local.
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p2", "A.TEST", "u2", "U2", "s2", false}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p3", "b.test", "u3", "U3", "s3", true}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p4", "far.test", "u3", "U3", "s4", true}));
  }
  // Declared first so c_ and the fakes below can refer to it.
  PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<AliasDB> u1_ = env_.Add(std::make_shared<AliasDB>("u1"));
  std::shared_ptr<AliasDB> u2_ = env_.Add(std::make_shared<AliasDB>("u2"));
  std::shared_ptr<AliasDB> u3_ = env_.Add(std::make_shared<AliasDB>("u3"));
};

TEST_F(GroupsAliasesTest, ExpandAlias) {
  u1_->aliases["all@a.test"] = {"x@a.test", "team@b.test", "bad address<", "y@z@q", "out@far.test"};
  u2_->aliases["all@a.test"] = {"x@a.test", "w@a.test"};
  u3_->aliases["team@b.test"] = {"t1@b.test", "all@a.test", "t2@b.test"};
  u1_->aliases["loop@a.test"] = {"loop@b.test"};
  u3_->aliases["loop@b.test"] = {"loop@a.test", "end@b.test"};
  u1_->normal["Bob@a.test"] = "bob@a.test";
  u1_->normal["me@a.test"] = "me@a.test";
  struct Case {
    const char* alias;
    StrList want;
  } cases[] = {
      {"all@a.test", {"out@far.test", "t1@b.test", "t2@b.test", "w@a.test", "x@a.test"}},
      {"loop@a.test", {"end@b.test"}},
      {"Bob@a.test", {"bob@a.test"}},  // no alias; the canonical form differs
      {"me@a.test", {}},               // no alias; the canonical form is the address
      {"someone@far.test", {}},        // not a local domain
      {"nobody@nowhere.test", {}},     // no provider
      {"no-at-sign", {}},
  };
  // The last three cases end with the address kept as final and then removed as the alias itself,
  // so each gives an empty list.
  for (const auto& tc : cases) {
    auto got = ExpandAlias(c_, tc.alias);
    ASSERT_TRUE(got) << tc.alias;
    EXPECT_EQ(Sorted(*got), Sorted(tc.want)) << tc.alias;
  }
  // Each address is expanded once even though two aliases name each other.
  u3_->ClearCalls();
  ASSERT_TRUE(ExpandAlias(c_, "loop@a.test"));
  EXPECT_EQ(u3_->CallsOf("ExpandAlias").size(), 1u);
}

TEST_F(GroupsAliasesTest, ExpandAliasPassesOverMissingPlugins) {
  u2_->aliases["all@a.test"] = {"x@a.test", "out@far.test"};
  // u1 and u3 are gone from the pool, so only u2 answers and each missing plugin leaves a debug
  // line.
  env_.pool->Unset("u1", osteltypes::kUserDB);
  env_.pool->Unset("u3", osteltypes::kUserDB);
  // Captures the journal so the debug line can be looked for.
  journal::ScopedCapture cap;
  auto got = ExpandAlias(c_, "all@a.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(Sorted(*got), (StrList{"out@far.test", "x@a.test"}));
  bool saw = false;
  for (const auto& e : cap.sink().Entries())
    saw |= e.message.find("failed to get plugin by PluginName (u1): ") != std::string::npos;
  EXPECT_TRUE(saw);
}

// A database that cannot answer must not make an alias look like a plain address: the
// caller sees the failure (delivery defers and retries), also when it happens deeper down.
TEST_F(GroupsAliasesTest, ExpandAliasFailsWhenADatabaseFails) {
  u2_->aliases["all@a.test"] = {"x@a.test"};
  u1_->fail_expand = ErrFakeFailure;
  auto direct = ExpandAlias(c_, "all@a.test");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(commerr::Is(direct.error(), ErrFakeFailure));
  u1_->fail_expand = {};
  u1_->aliases["all@a.test"] = {"team@b.test"};
  u3_->fail_expand = ErrFakeFailure;
  auto deeper = ExpandAlias(c_, "all@a.test");
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(commerr::Is(deeper.error(), ErrFakeFailure));
}

TEST_F(GroupsAliasesTest, GroupsJoinedInRegistryOrder) {
  // Group names per source: s1 lists staff and sales, s2 lists ops and staff; registry order puts
  // p1 first, so the repeated staff keeps its first place.
  u1_->TextListAction("get_group_name_list", {{"s1", {"staff", "sales"}}});
  u2_->TextListAction("get_group_name_list", {{"s2", {"ops", "staff"}}});
  u1_->TextListAction("get_group_email_list", {{"s1", {"g@a.test"}}});
  u2_->TextListAction("get_group_email_list", {{"s2", {"g@a.test", "h@a.test"}}});
  u1_->TextListAction("user_groups", {{"bob@A.test", {"staff"}}});
  u2_->TextListAction("user_groups", {{"bob@A.test", {"ops", "staff"}}});
  EXPECT_EQ(*GetGroups(c_, "a.TEST"), (StrList{"staff", "sales", "ops"}));
  EXPECT_EQ(*GetGroupEmails(c_, "a.test"), (StrList{"g@a.test", "h@a.test"}));
  EXPECT_EQ(*GetUserGroups(c_, "bob@A.test"), (StrList{"staff", "ops"}));
  // A user the providers don't know has no groups, which is not an error.
  EXPECT_EQ(*GetUserGroups(c_, "lonely@a.test"), StrList{});
  EXPECT_TRUE(commerr::Is(GetGroups(c_, "none.test").error(), ErrNoUserDBProvidersForEmail));
  // "bob" has no domain, so the provider lookup fails before any plugin is asked.
  EXPECT_TRUE(commerr::Is(GetUserGroups(c_, "bob").error(), ErrNoProviderForEmail));
  // A broken provider ends the call; nothing partial comes back.
  u2_->actions["get_group_name_list"] = [](const Context&, DoArgs&) -> Result<std::any> {
    // The answer is a single text, not a list, so the type check in the list call refuses it.
    return std::any(std::string("staff"));
  };
  EXPECT_TRUE(commerr::Is(GetGroups(c_, "a.test").error(), osteltypes::ErrUnknownResultType));
  // Removing the plugin from the pool leaves the provider record pointing at a plugin that cannot
  // be found.
  env_.pool->Unset("u2", osteltypes::kUserDB);
  EXPECT_TRUE(
      commerr::Is(GetGroupEmails(c_, "a.test").error(), osteltypes::ErrPluginsNoSuchPlugin));
}

TEST_F(GroupsAliasesTest, GlobalAddressList) {
  u1_->gal = {Gal("a@a.test"), Gal("b@a.test"), Gal("a@a.test")};
  u2_->gal = {Gal("hidden@a.test")};  // not marked for the list
  EXPECT_EQ(*GetGALObjects(c_, "a.test"), (StrList{"a@a.test", "b@a.test"}));
  auto info = GetObjectInfo(c_, "a.test", "b@a.test");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->DisplayName, "n b@a.test");
  auto hidden = GetObjectInfo(c_, "a.test", "hidden@a.test");
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(*hidden);
  EXPECT_TRUE(commerr::Is(GetObjectInfo(c_, "none.test", "x@none.test").error(),
                          ErrNoUserDBProvidersForDomain));
  EXPECT_TRUE(commerr::Is(GetGALObjects(c_, "none.test").error(), ErrNoUserDBProvidersForEmail));
  u1_->fail_gal = ErrFakeFailure;
  EXPECT_TRUE(commerr::Is(GetGALObjects(c_, "a.test").error(), ErrFakeFailure));
  // Unmarked providers only: empty, no error.
  u1_->fail_gal = {};
  // Registering p1 again, unmarked, leaves a.test without a marked provider.
  ASSERT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p1", "a.test", "u1", "U1", "s1", false}));
  EXPECT_EQ(*GetGALObjects(c_, "a.test"), StrList{});
  auto none = GetObjectInfo(c_, "a.test", "a@a.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(GroupsAliasesTest, ObjectInfoAsksOnOnlyWhenTheUserIsUnknown) {
  // p2 is marked here so that a second provider stands behind u1.
  ASSERT_FALSE(ostelfuncs::SetUserDBProvider(c_, {"p2", "a.test", "u2", "U2", "s2", true}));
  u2_->gal = {Gal("c@a.test")};
  // Unknown, also when the database says so in words of its own.
  for (const commerr::Error& unknown :
       {ErrFakeNoUser, commerr::Wrap(ErrFakeNoUser, "directory: no entry for c@a.test")}) {
    // u1's unknown-user answer makes the lookup move on to u2, which holds the entry.
    u1_->info_err = unknown;
    auto info = GetObjectInfo(c_, "a.test", "c@a.test");
    ASSERT_TRUE(info && *info) << unknown.Text();
    EXPECT_EQ((*info)->Email, "c@a.test");
  }
  u1_->info_err = ErrFakeFailure;
  // Any other error from u1 stops the search before u2 is asked.
  u2_->ClearCalls();
  EXPECT_TRUE(commerr::Is(GetObjectInfo(c_, "a.test", "c@a.test").error(), ErrFakeFailure));
  EXPECT_TRUE(u2_->CallsOf("GetGALObjectInfo").empty());
}

}  // namespace
}  // namespace plugins::actions::userdb
