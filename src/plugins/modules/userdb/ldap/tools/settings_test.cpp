// Posted forms against the in-memory settings database: what is stored, what the form
// shows, and the errors of unknown ids and broken numbers.
#include "plugins/modules/userdb/ldap/tools/settings.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/ctx_values.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"

namespace plugins::modules::userdb::ldap::tools {
namespace {

using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;
using StrList = std::vector<std::string>;

// Each test gets a fresh in-memory settings database, attached through the context values that the
// code reaches it by.
class LdapSettingsTest : public ::testing::Test {
 protected:
  LdapSettingsTest() {
    cv_->Settings = db_;
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv_);
  }
  // Fails the test on an error but still returns a default record, so the checks that follow run
  // anyway.
  LdapConnectionParams Load(const std::string& id = "s1") {
    auto r = GetSettings(c_, SdbPluginRoot(), id);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(LdapConnectionParams{});
  }
  std::string Key(const char* f) { return FieldKey(SdbPluginRoot(), "s1", f); }

  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
};

// Flattens a form into key -> [kind, label, value] rows, nested groups included.
void Flatten(const SettingsDescriptor& rows, std::map<std::string, osteltypes::SettingsRow>& out) {
  for (const auto& row : rows) {
    // A group row holds its sub-rows in slot 1, so it is opened recursively rather than stored.
    if (auto* inner = row[1].get<SettingsDescriptor>()) {
      Flatten(*inner, out);
      continue;
    }
    // Leaf rows are keyed by their setting name; a repeated name would overwrite the earlier row.
    out[*row[1].get<std::string>()] = row;
  }
}

TEST_F(LdapSettingsTest, EmptyFormHasTwentyRowsAndEveryField) {
  SettingsDescriptor form = SettingsForm(LdapConnectionParams{});
  // Twenty top-level rows: eleven leaves and nine groups (seven listed below plus the ones inside
  // them).
  ASSERT_EQ(form.size(), 20u);
  EXPECT_EQ(*form[0][0].get<int64_t>(), osteltypes::kSettingIntMin);
  // Slot 3 is the default CacheTTL of 10, and slot 4 is the minimum of 10.
  EXPECT_EQ(*form[0][3].get<int64_t>(), 10);
  EXPECT_EQ(*form[0][4].get<int64_t>(), 10);
  EXPECT_TRUE(form[1][3].get<StrList>()->empty());
  // Group rows by position: bind group, groups, aliases, alternates, three GAL groups.
  for (size_t i : {2, 9, 11, 13, 17, 18, 19})
    EXPECT_EQ(*form[i][0].get<int64_t>(), osteltypes::kSettingNested) << i;
  std::map<std::string, osteltypes::SettingsRow> rows;
  Flatten(form, rows);
  // Forty is the number of fields in the record, so every field has exactly one row.
  EXPECT_EQ(rows.size(), 40u);
  EXPECT_EQ(*rows["ConnectPassword"][0].get<int64_t>(), osteltypes::kSettingPassword);
  EXPECT_EQ(*rows["UserRDNAttr"][2].get<std::string>(), "Attr for user RDN");
  EXPECT_EQ(*rows["GroupMemberDn"][3].get<bool>(), false);
}

// Every case saves under the same id "s1", so each one overwrites the last before reloading and
// comparing only the fields its check names.
TEST_F(LdapSettingsTest, PostedFormsAreStoredAsTheirKindsSay) {
  struct Case {
    FormValues form;
    LdapConnectionParams want;  // only the fields named in the case are compared
    std::function<void(const LdapConnectionParams&, const LdapConnectionParams&)> check;
  };
  auto ttl = [](const LdapConnectionParams& got, const LdapConnectionParams& w) {
    EXPECT_EQ(got.CacheTTL, w.CacheTTL);
  };
  auto boxes = [](const LdapConnectionParams& got, const LdapConnectionParams& w) {
    EXPECT_EQ(got.EmailGroups, w.EmailGroups);
    EXPECT_EQ(got.EmailRedirect, w.EmailRedirect);
    EXPECT_EQ(got.EmailAlternate, w.EmailAlternate);
    EXPECT_EQ(got.GroupMemberDn, w.GroupMemberDn);
  };
  LdapConnectionParams ttl5, ttlneg, ttl3600, on, off, texts;
  // Posting 5 is expected to load as 10 because of the floor, and likewise -7 below.
  ttl5.CacheTTL = 10;
  ttlneg.CacheTTL = 10;
  ttl3600.CacheTTL = 3600;
  on.EmailGroups = on.EmailRedirect = on.EmailAlternate = on.GroupMemberDn = true;
  // The posted list has padding, an inner space, a stray "\r" and blank lines, but loads as these
  // two entries.
  texts.ConnectURIs = {"ldap://a.test:389/", "ldaps://b.test"};
  texts.UserAddSearchFilter = "(ou=x)";
  texts.GroupAddSearchFilter = "(cn=g*)";
  // Stored exactly as posted, spaces included, unlike the two trimmed filters.
  texts.UserMailAttr = " mail ";
  // The fifth case posts "On", "true" and "YES" and omits GroupMemberDn, so all four boxes load
  // false.
  Case cases[] = {
      {{{"CacheTTL", "5"}}, ttl5, ttl},
      {{{"CacheTTL", "-7"}}, ttlneg, ttl},
      {{{"CacheTTL", "3600"}}, ttl3600, ttl},
      {{{"CacheTTL", "10"}, {"EmailGroups", "on"}, {"EmailRedirect", "1"}, {"EmailAlternate", "yes"},
        {"GroupMemberDn", "on"}},
       on, boxes},
      {{{"CacheTTL", "10"}, {"EmailGroups", "On"}, {"EmailRedirect", "true"}, {"EmailAlternate", "YES"}},
       off, boxes},
      {{{"CacheTTL", "10"},
        {"ConnectURIs", "  ldap://a.test :389/ \r\n\n \n ldaps://b.test\n"},
        {"UserAddSearchFilter", "  (ou=x)\n"},
        {"GroupAddSearchFilter", "\t(cn=g*) "},
        {"UserMailAttr", " mail "}},
       texts,
       [](const LdapConnectionParams& got, const LdapConnectionParams& w) {
         EXPECT_EQ(got.ConnectURIs, w.ConnectURIs);
         EXPECT_EQ(got.UserAddSearchFilter, w.UserAddSearchFilter);
         EXPECT_EQ(got.GroupAddSearchFilter, w.GroupAddSearchFilter);
         EXPECT_EQ(got.UserMailAttr, w.UserMailAttr);
       }},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(SaveSettings(c_, SdbPluginRoot(), "s1", tc.form));
    tc.check(Load(), tc.want);
  }
  // Repeated saves of one id list it only once.
  EXPECT_EQ(*db_->GetStringList(c_, SdbPluginRoot() + "|SourceIDs"), StrList{"s1"});
}

TEST_F(LdapSettingsTest, AWordForCacheTtlStopsTheSaveAfterListingTheId) {
  for (const char* bad : {"", "ten", "10s", " 10"}) {
    // Resets the stored value every round, so an unchanged load proves that nothing was written.
    db_->Put(Key("UserMailAttr"), std::string("mail"));
    auto e = SaveSettings(c_, SdbPluginRoot(), "s1", {{"CacheTTL", bad}, {"UserMailAttr", "uid"}});
    ASSERT_TRUE(e) << bad;
    EXPECT_NE(commerr::UnTrace(e).Text().find("invalid syntax"), std::string::npos) << e.Text();
    // Still "mail": the bad CacheTTL stopped the save before the posted "uid" was written.
    EXPECT_EQ(Load().UserMailAttr, "mail");
  }
  // The id stays listed because listing happens before CacheTTL is parsed.
  EXPECT_EQ(*db_->GetStringList(c_, SdbPluginRoot() + "|SourceIDs"), StrList{"s1"});
}

TEST_F(LdapSettingsTest, PasswordIsKeptWhenPostedEmptyAndNeverShown) {
  // CacheTTL "0" is accepted and clamped to 10, so only the password matters here.
  ASSERT_FALSE(SaveSettings(c_, SdbPluginRoot(), "s1", {{"CacheTTL", "0"}, {"ConnectPassword", "pw1"}}));
  ASSERT_FALSE(SaveSettings(c_, SdbPluginRoot(), "s1", {{"CacheTTL", "0"}, {"ConnectPassword", ""}}));
  EXPECT_EQ(Load().ConnectPassword, "pw1");
  ASSERT_FALSE(SaveSettings(c_, SdbPluginRoot(), "s1", {{"CacheTTL", "0"}, {"ConnectPassword", "pw2"}}));
  LdapConnectionParams p = Load();
  EXPECT_EQ(p.ConnectPassword, "pw2");
  std::map<std::string, osteltypes::SettingsRow> rows;
  Flatten(SettingsForm(p), rows);
  // The form's password row stays empty even though "pw2" is stored.
  EXPECT_EQ(*rows["ConnectPassword"][3].get<std::string>(), "");
}

TEST_F(LdapSettingsTest, UnknownIdsStoredZeroTtlAndDeletion) {
  auto none = GetSettings(c_, SdbPluginRoot(), "s1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(commerr::Is(none.error(), plugin_errors::ErrNoSuchID));

  // Writes the list and a key directly, bypassing SaveSettings, so only the read-side floor is
  // tested.
  db_->Put(SdbPluginRoot() + "|SourceIDs", StrList{"s1"});
  db_->Put(Key("CacheTTL"), int64_t{0});
  EXPECT_EQ(Load().CacheTTL, 10);

  // With reads failing, the listing check fails too and is reported as ErrNoSuchID.
  db_->FailReads(true);
  EXPECT_TRUE(commerr::Is(GetSettings(c_, SdbPluginRoot(), "s1").error(), plugin_errors::ErrNoSuchID));
  db_->FailReads(false);

  ASSERT_FALSE(SaveSettings(c_, SdbPluginRoot(), "s1", {{"CacheTTL", "60"}, {"UserMailAttr", "mail"}}));
  ASSERT_FALSE(DeleteSettings(c_, SdbPluginRoot(), "s1"));
  EXPECT_FALSE(db_->Has(Key("CacheTTL")));
  EXPECT_FALSE(db_->Has(Key("UserMailAttr")));
  EXPECT_TRUE(commerr::Is(GetSettings(c_, SdbPluginRoot(), "s1").error(), plugin_errors::ErrNoSuchID));
  // A second delete finds nothing listed, and its untraced error compares equal.
  EXPECT_EQ(DeleteSettings(c_, SdbPluginRoot(), "s1"), plugin_errors::ErrNoSuchSourceID);

  // An id that would not stay one part of a key is refused and never read.
  for (const char* bad : {"", "..", "a|CacheTTL", "a/b", "a\nb"}) {
    // Each of these ids is refused by the key-part check before it can be listed.
    EXPECT_TRUE(SaveSettings(c_, SdbPluginRoot(), bad, {{"CacheTTL", "10"}})) << bad;
    EXPECT_TRUE(commerr::Is(GetSettings(c_, SdbPluginRoot(), bad).error(), plugin_errors::ErrNoSuchID));
  }
  // None of the refused ids was listed, and "s1" was removed by the delete above.
  EXPECT_TRUE(db_->GetStringList(c_, SdbPluginRoot() + "|SourceIDs")->empty());
}

}  // namespace
}  // namespace plugins::modules::userdb::ldap::tools
