/*
 * Tests how KeepStoredPasswords fills or withholds stored passwords for saves and checks, using
 * fake plugins. One test uses a form with a password inside a nested descriptor. Another uses a
 * plugin whose stored URIs are a list. A last test checks which field names count as connection
 * targets.
 */
#include "libs/settings_forms/settings_forms.h"

#include <gtest/gtest.h>

#include "libs/osteltypes/testing/fake_plugins.h"

namespace settings_forms {
namespace {

using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;
using osteltypes::testing::FakeMisc;

TEST(KeepStoredPasswords, FillsEmptyPasswordsOnlyForTheStoredTarget) {
  FakeMisc p("p");
  // The user and pass rows sit inside the nested row, so the password keys and target fields must
  // be found through nesting.
  p.empty_rows = {{1, "host", "Host", ""},
                  {3, "port", "Port", int64_t{0}},
                  {98, "Connection"},
                  {99, SettingsDescriptor{{1, "user", "User", ""}, {2, "pass", "Password", ""}}},
                  {1, "comment", "Comment", ""}};
  // The fake stores these texts directly for the instance "d.test", and their "pass" value is the
  // one expected to be lent.
  p.stored["d.test"] = {
      {"host", "db.local"}, {"port", "5432"}, {"user", "u"}, {"pass", "secret"}, {"comment", "x"}};
  struct Case {
    const char* name;
    Purpose purpose;
    FormValues posted;
    std::string want_pass;
  } cases[] = {
      {"save keeps", Purpose::kSave, {{"host", "elsewhere"}, {"pass", ""}}, "secret"},
      {"save missing field", Purpose::kSave, {}, "secret"},
      {"save typed", Purpose::kSave, {{"pass", "new"}}, "new"},
      {"check same target",
       Purpose::kCheck,
       {{"host", "db.local"}, {"port", "5432"}, {"user", "u"}, {"comment", "changed"}},
       "secret"},
      {"check other host",
       Purpose::kCheck,
       {{"host", "evil.test"}, {"port", "5432"}, {"user", "u"}, {"pass", ""}},
       ""},
      {"check other user",
       Purpose::kCheck,
       {{"host", "db.local"}, {"port", "5432"}, {"user", "v"}},
       ""},
      {"check other port",
       Purpose::kCheck,
       {{"host", "db.local"}, {"port", "1"}, {"user", "u"}},
       ""},
      {"check typed", Purpose::kCheck, {{"host", "evil.test"}, {"pass", "typed"}}, "typed"},
  };
  for (const auto& tc : cases) {
    FormValues form = tc.posted;
    ASSERT_FALSE(KeepStoredPasswords(ctx::Background(), p, "d.test", form, tc.purpose)) << tc.name;
    EXPECT_EQ(form["pass"], tc.want_pass) << tc.name;
  }
  // A new instance has nothing stored: the field stays empty.
  FormValues form;
  ASSERT_FALSE(KeepStoredPasswords(ctx::Background(), p, "new.test", form, Purpose::kSave));
  EXPECT_EQ(form["pass"], "");
}

// A plugin whose stored form holds the URIs as a list, as real user databases answer it.
class ListStored final : public osteltypes::testing::FakeBase, public osteltypes::MiscPlugin {
 public:
  // The empty form pairs a list row with a password row. The stored answer joins the two URIs into
  // one text with a "\n" between them.
  ListStored() : FakeBase("s", osteltypes::kMisc) {
    empty_rows = {{5, "uris", "URIs", std::vector<std::string>{}}, {2, "pass", "Password", ""}};
  }
  commerr::Result<SettingsDescriptor> GetSettings(const ctx::Context&,
                                                  const std::string&) override {
    return SettingsDescriptor{{5, "uris", "URIs", std::vector<std::string>{"ldap://a", "ldap://b"}},
                              {2, "pass", "Password", "secret"}};
  }
};

// The posted URIs must match the stored list line by line. Both "\r\n" and "\n" line ends pass,
// while a changed or missing line withholds the password.
TEST(KeepStoredPasswords, ListTargetsCompareLineByLine) {
  ListStored p;
  struct Case {
    std::string uris;
    std::string want;
  } cases[] = {{"ldap://a\r\nldap://b", "secret"},
               {"ldap://a\nldap://b", "secret"},
               {"ldap://a\nldap://evil", ""},
               {"ldap://a", ""}};
  for (const auto& tc : cases) {
    FormValues form{{"uris", tc.uris}};
    ASSERT_FALSE(KeepStoredPasswords(ctx::Background(), p, "s", form, Purpose::kCheck));
    EXPECT_EQ(form["pass"], tc.want) << tc.uris;
  }
}

TEST(KeepStoredPasswords, TargetKeys) {
  for (const char* k : {"host", "Host", "LdapURIs", "port", "User", "bind_user", "dbserver"})
    EXPECT_TRUE(IsTargetKey(k)) << k;
  for (const char* k : {"pass", "comment", "quota"}) EXPECT_FALSE(IsTargetKey(k)) << k;
}

}  // namespace
}  // namespace settings_forms
