// The plugin over the shared test slapd, reached through a relay that counts connections:
// a cache hit makes none. Lifetimes run on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "libs/plaztk/elements/elements.h"
#include "plugins/modules/userdb/ldap/ldap_user_db.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/settings.h"
#include "plugins/modules/userdb/ldap/udb/directory_fixture.h"

namespace plugins::modules::userdb::ldap {
namespace {

using namespace udb::testing;
using osteltypes::DoArgs;
using osteltypes::TextList;
using std::chrono::seconds;
namespace pe = plugin_errors;

// One user, u1, with mail, a quota of 100 in employeeNumber and an SSHA password "pw1", and a
// group Staff whose member is u1 by DN. extensibleObject lets the group entry carry a mail
// attribute.
std::string Directory() {
  return "dn: uid=u1,{base}\nobjectClass: inetOrgPerson\nuid: u1\ncn: u1\nsn: u1\n"
         "mail: u1@x.test\nemployeeNumber: 100\nuserPassword: " +
         Ssha("pw1") +
         "\n\n"
         "dn: cn=Staff,{base}\nobjectClass: groupOfNames\nobjectClass: extensibleObject\n"
         "cn: Staff\nmail: staff@x.test\nmember: uid=u1,{base}\n";
}

class LdapPluginTest : public DirectoryTest {
 protected:
  // t_ must be built before relay_, which takes the directory's port from t_.uri; the member order
  // below guarantees this.
  LdapPluginTest() : t_(Directory()), relay_(UriPort(t_.uri)) {}
  void SetUp() override {
    DirectoryTest::SetUp();
    // Nothing to set up when the fixture skipped the test or already failed.
    if (IsSkipped() || HasFatalFailure()) return;
    // Source s1 dials through the relay, so every connection it makes shows up in Dialled.
    Save("s1", relay_.Uri(), "");
  }
  // Binds as the directory root and maps quota to employeeNumber; ttl is the CacheTTL field as
  // form text, 10 unless a test passes another.
  void Save(const std::string& id, const std::string& uris, const std::string& extra_filter,
            const std::string& ttl = "10") {
    ASSERT_FALSE(plugin_.SetSettings(c_, id,
                                     {{"CacheTTL", ttl},
                                      {"ConnectURIs", uris},
                                      {"ConnectBaseDN", t_.base},
                                      {"UserObjectclass", "inetOrgPerson"},
                                      {"UserMailAttr", "mail"},
                                      {"UserQuotaAttr", "employeeNumber"},
                                      {"UserAddSearchFilter", extra_filter},
                                      {"EmailGroups", "on"},
                                      {"GroupObjectclass", "groupOfNames"},
                                      {"GroupNameAttr", "cn"},
                                      {"GroupMailAttr", "mail"},
                                      {"GroupMemberAttr", "member"},
                                      {"GroupMemberDn", "on"},
                                      {"ConnectBindDN", kRootDN},
                                      {"ConnectPassword", kRootPW}}));
  }
  // Connections made since the last call.
  int Dialled() {
    // For example, with 7 accepted so far and seen_ at 5, this returns 2 and moves seen_ to 7.
    int n = relay_.Accepted() - seen_;
    seen_ = relay_.Accepted();
    return n;
  }
  Result<std::any> Do(const char* action, DoArgs args) {
    // emplace leaves an existing source_id alone, so a test may pass its own source.
    args.emplace("source_id", std::string("s1"));
    return plugin_.Do(c_, action, std::move(args));
  }

  cache::TimePoint now_{};
  // The plugin's clock reads now_, so lifetimes advance only when a test adds to now_.
  LdapUserDB plugin_{[this] { return now_; }};
  Subtree t_;
  Relay relay_;
  int seen_ = 0;
};

// With a 10 s TTL an entry stored at t=0 still answers at t=9. At t=10 its end equals now, so it
// is gone and the directory is dialled again.
TEST_F(LdapPluginTest, HitsAnswerWithoutTheDirectoryUntilTheirLifetimeEnds) {
  EXPECT_EQ(plugin_.UserByEmail(c_, "s1", "u1@x.test").value_or(""), "u1@x.test");
  EXPECT_EQ(Dialled(), 1);
  now_ += seconds(9);
  EXPECT_EQ(plugin_.UserByEmail(c_, "s1", "u1@x.test").value_or(""), "u1@x.test");
  EXPECT_EQ(Dialled(), 0);
  now_ += seconds(1);
  EXPECT_EQ(plugin_.UserByEmail(c_, "s1", "u1@x.test").value_or(""), "u1@x.test");
  EXPECT_EQ(Dialled(), 1);

  // Two spellings of one address are two entries.
  EXPECT_TRUE(plugin_.UserByEmail(c_, "s1", "U1@x.test").has_value());
  EXPECT_EQ(Dialled(), 1);

  // Unknown addresses: "no user" is asked again every time, -1 and "none" are kept.
  for (int i = 0; i < 2; ++i) {
    auto none = plugin_.UserByEmail(c_, "s1", "nobody@x.test");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(commerr::Is(none.error(), pe::ErrNoUser));
    EXPECT_EQ(Dialled(), 1);
  }
  // The unknown address's quota of -1 and its empty GAL answer are values, so they are cached.
  // These two pairs plus the alias pair and NormalEmail dial 1 + 1 + 1 + 1 = 4 times.
  EXPECT_EQ(plugin_.UserQuotaMB(c_, "s1", "nobody@x.test").value_or(0), -1);
  EXPECT_EQ(plugin_.UserQuotaMB(c_, "s1", "nobody@x.test").value_or(0), -1);
  EXPECT_EQ(
      plugin_.GetGALObjectInfo(c_, "s1", "nobody@x.test").value_or(osteltypes::GALObjectInfo{}),
      std::nullopt);
  EXPECT_EQ(
      plugin_.GetGALObjectInfo(c_, "s1", "nobody@x.test").value_or(osteltypes::GALObjectInfo{}),
      std::nullopt);
  EXPECT_EQ(plugin_.ExpandAlias(c_, "s1", "staff@x.test").value_or(TextList{}),
            TextList{"u1@x.test"});
  EXPECT_EQ(plugin_.ExpandAlias(c_, "s1", "staff@x.test").value_or(TextList{}),
            TextList{"u1@x.test"});
  EXPECT_EQ(plugin_.NormalEmail(c_, "s1", "U1@X.TEST").value_or(""), "u1@x.test");
  EXPECT_EQ(Dialled(), 4);

  // A new pass starts with empty caches.
  plugin_.Init(c_);
  // After Init the quota lookup dials once, and the answer is the employeeNumber of 100.
  EXPECT_EQ(plugin_.UserQuotaMB(c_, "s1", "u1@x.test").value_or(0), 100);
  EXPECT_EQ(Dialled(), 1);
}

TEST_F(LdapPluginTest, AuthVerdictsAreKeptPerPasswordAndMode) {
  EXPECT_EQ(plugin_.Auth(c_, "s1", "u1@x.test", "wrong", false).value_or(true), false);
  EXPECT_EQ(Dialled(), 2);  // the service connection, then the user's bind
  // The false verdict for "wrong" is kept under its digest, so repeating the same wrong password
  // makes no connection.
  EXPECT_EQ(plugin_.Auth(c_, "s1", "u1@x.test", "wrong", false).value_or(true), false);
  EXPECT_EQ(Dialled(), 0);
  EXPECT_EQ(plugin_.Auth(c_, "s1", "u1@x.test", "pw1", false).value_or(false), true);
  EXPECT_EQ(Dialled(), 2);
  // The master login of the same name and password is an entry of its own.
  EXPECT_EQ(plugin_.Auth(c_, "s1", "u1@x.test", "pw1", true).value_or(true), false);
  EXPECT_EQ(Dialled(), 2);
  // No request at all for an empty password.
  EXPECT_EQ(plugin_.Auth(c_, "s1", "u1@x.test", "", false).value_or(true), false);
  EXPECT_EQ(Dialled(), 0);
  // No log line may contain the user's password or the bind password.
  for (const auto& e : log_.sink().Entries()) {
    EXPECT_EQ(e.message.find("pw1"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(kRootPW), std::string::npos) << e.message;
  }
}

TEST_F(LdapPluginTest, FailuresAreNeverKept) {
  // The unbalanced filter "(ou=" makes every directory search of this source fail. Each round
  // dials three times, once per call, because the failures are never stored.
  Save("broken", relay_.Uri(), "(ou=");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(plugin_.ExpandAlias(c_, "broken", "staff@x.test").has_value());
    EXPECT_FALSE(plugin_.UserQuotaMB(c_, "broken", "u1@x.test").has_value());
    EXPECT_FALSE(plugin_.Auth(c_, "broken", "u1@x.test", "pw1", false).has_value());
    EXPECT_EQ(Dialled(), 3);
  }
  // No server listens on the dead port, so connecting fails with the untraced ErrNotConnected.
  Save("down", "ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/", "");
  auto down = plugin_.UserByEmail(c_, "down", "u1@x.test");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(commerr::Is(down.error(), pe::ErrNotConnected));
  // A source id that was never saved fails with ErrNoSuchID.
  auto unknown = plugin_.GetGALAllObjectsInfos(c_, "never-saved");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(commerr::Is(unknown.error(), pe::ErrNoSuchID));
}

// "long" lives 60 s while s1 gets the 10 s floor. Both are stored at t=0 (2 dials); at t=9 s1
// still hits; at t=10 only s1 expires (1 dial); at t=60 "long" expires (1 dial).
TEST_F(LdapPluginTest, LifetimeIsTheSourcesCacheTtlAndAtLeastTenSeconds) {
  Save("long", relay_.Uri(), "", "60");
  plugin_.Init(c_);
  EXPECT_TRUE(plugin_.UserByEmail(c_, "long", "u1@x.test").has_value());
  // A stored lifetime below the floor (written past the form) counts as 10 s.
  db_->Put(tools::FieldKey(tools::SdbPluginRoot(), "s1", "CacheTTL"), int64_t{3});
  EXPECT_TRUE(plugin_.UserByEmail(c_, "s1", "u1@x.test").has_value());
  EXPECT_EQ(Dialled(), 2);
  now_ += seconds(9);
  EXPECT_TRUE(plugin_.UserByEmail(c_, "s1", "u1@x.test").has_value());
  EXPECT_EQ(Dialled(), 0);
  now_ += seconds(1);
  EXPECT_TRUE(plugin_.UserByEmail(c_, "s1", "u1@x.test").has_value());
  EXPECT_TRUE(plugin_.UserByEmail(c_, "long", "u1@x.test").has_value());
  EXPECT_EQ(Dialled(), 1);
  now_ += seconds(50);
  EXPECT_TRUE(plugin_.UserByEmail(c_, "long", "u1@x.test").has_value());
  EXPECT_EQ(Dialled(), 1);
}

TEST_F(LdapPluginTest, Actions) {
  // Unknown names fail before any argument is added or any connection is made.
  auto unknown = plugin_.Do(c_, "no_such_action", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(commerr::Is(unknown.error(), osteltypes::ErrDoActionNotFound));

  auto cfg = Do("get_config", {});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // Every settings key in the record's order, as the configuration dump shows it; the bind
  // password is not in it.
  auto* j = std::any_cast<nlohmann::ordered_json>(&*cfg);
  ASSERT_TRUE(j);
  // 40 keys, starting with CacheTTL, with the URIs as a JSON array and GroupMemberDn as a boolean.
  EXPECT_EQ(j->size(), 40u);
  EXPECT_EQ(j->begin().key(), "CacheTTL");
  EXPECT_EQ((*j)["CacheTTL"], 10);
  EXPECT_EQ((*j)["ConnectURIs"], nlohmann::ordered_json::array({relay_.Uri()}));
  EXPECT_EQ((*j)["ConnectBindDN"], kRootDN);
  EXPECT_EQ((*j)["GroupMemberDn"], true);
  EXPECT_EQ((*j)["ConnectPassword"], "");
  EXPECT_EQ(j->dump().find(kRootPW), std::string::npos);
  EXPECT_EQ(std::any_cast<TextList>(*Do("get_ldap_connection_uris", {})), TextList{relay_.Uri()});
  // Reading the configuration and the connection URIs makes no connection.
  EXPECT_EQ(Dialled(), 0);

  EXPECT_EQ(std::any_cast<TextList>(*Do("get_group_name_list", {})), TextList{"Staff"});
  EXPECT_EQ(std::any_cast<TextList>(*Do("get_group_email_list", {})), TextList{"staff@x.test"});
  EXPECT_EQ(std::any_cast<TextList>(*Do("user_groups", {{"email", std::string("U1@X.test")}})),
            TextList{"Staff"});
  // The two group lists and the first user_groups each dial once, for 3 in all.
  EXPECT_EQ(Dialled(), 3);
  // A differently cased address, a membership test with the group name in capitals and one with an
  // absent group all answer without any new connection.
  EXPECT_EQ(std::any_cast<TextList>(*Do("user_groups", {{"email", std::string("u1@x.TEST")}})),
            TextList{"Staff"});
  auto member = Do("user_is_member_of_group",
                   {{"email", std::string("u1@x.test")}, {"group", std::string("STAFF")}});
  EXPECT_EQ(std::any_cast<bool>(*member), true);
  auto other = Do("user_is_member_of_group",
                  {{"email", std::string("u1@x.test")}, {"group", std::string("Sales")}});
  EXPECT_EQ(std::any_cast<bool>(*other), false);
  EXPECT_EQ(Dialled(), 0);

  // The source starts on a dead port and fails; saved again on the relay, the same arguments
  // succeed, because the failure was not kept.
  DoArgs down_args{{"source_id", std::string("down")},
                   {"email", std::string("u1@x.test")},
                   {"group", std::string("Staff")}};
  Save("down", "ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/", "");
  EXPECT_FALSE(plugin_.Do(c_, "user_is_member_of_group", down_args).has_value());
  Save("down", relay_.Uri(), "");
  EXPECT_EQ(std::any_cast<bool>(*plugin_.Do(c_, "user_is_member_of_group", down_args)), true);

  auto block = Do("get_check_block", {});
  ASSERT_TRUE(block.has_value());
  auto els = std::any_cast<osteltypes::ElementList>(*block);
  ASSERT_EQ(els.size(), 1u);
  // The check block is one element whose HTML has a check_email field and the userdb_check action.
  const std::string html = els[0]->Html(0);
  EXPECT_NE(html.find("name=\"check_email\""), std::string::npos) << html;
  EXPECT_NE(html.find("userdb_check"), std::string::npos) << html;

  // Each case gives a source, a check_email value (nullopt leaves the key out) and the error
  // expected; an empty want means success.
  struct CheckCase {
    const char* source;
    std::optional<std::string> email;
    commerr::Error want;
  } checks[] = {
      {"s1", "u1@x.test", {}},
      {"s1", "", pe::ErrInvalidEmail},
      {"s1", "nobody@x.test", pe::ErrNoUser},
      {"s1", std::nullopt, pe::ErrCheckEmailEmpty},
      {"never-saved", "u1@x.test", pe::ErrNoSuchID},
  };
  for (const auto& tc : checks) {
    DoArgs a{{"source_id", std::string(tc.source)}};
    // Only set when present, so the nullopt case reaches the action with no check_email key.
    if (tc.email) a["check_email"] = *tc.email;
    auto r = plugin_.Do(c_, "check", a);
    if (!tc.want) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << tc.source;
      EXPECT_TRUE(commerr::Is(r.error(), tc.want)) << r.error().Text();
    }
  }
  // With an empty address this dead source reports ErrNotConnected, whereas s1 reported
  // ErrInvalidEmail, so the connection is tried before the address is checked.
  Save("dead", "ldap://127.0.0.1:" + std::to_string(DeadPort()) + "/", "");
  auto dead = plugin_.Do(c_, "check",
                         {{"source_id", std::string("dead")}, {"check_email", std::string("")}});
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(commerr::Is(dead.error(), pe::ErrNotConnected));
}

TEST_F(LdapPluginTest, IdentityAndForms) {
  EXPECT_EQ(*plugin_.GetName(c_), "ldapUserDB");
  EXPECT_EQ(*plugin_.GetDesc(c_), "LDAP User DB");
  EXPECT_EQ(*plugin_.GetVersion(c_), "1.3.0");
  EXPECT_EQ(*plugin_.GetPType(c_), 1);
  EXPECT_TRUE(plugin_.IsShared(c_));
  EXPECT_FALSE(plugin_.WebExists(c_));
  EXPECT_EQ(plugin_.Web(c_, "s1", "x", {}).error(), pe::ErrNotImplemented);
  // The empty form has 20 entries, and in a saved form entry [1][3] holds the connection URIs.
  EXPECT_EQ(plugin_.GetEmptySettings(c_)->size(), 20u);
  auto form = plugin_.GetSettings(c_, "s1");
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(*(*form)[1][3].get<TextList>(), TextList{relay_.Uri()});
  // The first delete succeeds; the second gets the untraced ErrNoSuchSourceID by ==, and reading
  // the deleted source then fails with ErrNoSuchID.
  ASSERT_FALSE(plugin_.DelSettings(c_, "s1"));
  EXPECT_EQ(plugin_.DelSettings(c_, "s1"), pe::ErrNoSuchSourceID);
  EXPECT_TRUE(commerr::Is(plugin_.GetSettings(c_, "s1").error(), pe::ErrNoSuchID));
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap
