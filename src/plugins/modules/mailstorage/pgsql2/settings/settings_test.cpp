/*
 * Drives the domain settings functions end to end against a settings database placed in the
 * context values: Set stores a posted form, GetParams reads it back, FromParams turns it into the
 * console form, and Del removes it. The fixture uses an in-memory database and gives each table
 * case its own domain so stored keys never mix. The last test repeats a short round trip on a
 * SQLite settings file in a fresh temporary directory.
 */
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::mailstorage::pgsql2::settings {
namespace {

// Stored keys take the form "plugins|2|pgStorage|<domain>|<key>", and the domain list sits under
// "plugins|2|pgStorage|mailDomains".
const std::string kRoot = "plugins|2|pgStorage";
using Form = std::map<std::string, std::string>;

// A form with every key set to a valid value. The smart host is posted as "user:pass@host:port",
// and QuotaNotifyThreshold is "0" so the read-back default can be checked.
Form FullForm() {
  return {{"Host", "db.test"},       {"Port", "5433"},           {"MboxesDb", "mb"},
          {"User", "u"},             {"Pass", "secret"},         {"MaxConn", "12"},
          {"dfArchive", "A"},        {"dfDrafts", "D"},          {"dfJunk", "J"},
          {"dfSent", "S"},           {"dfTrash", "T"},           {"dfSharedRoot", "R"},
          {"RecoveryEnabled", "on"}, {"smart_host", "su:sp@relay.test:2525"},
          {"DefaultUserQuota", "7"}, {"TrashAdditionalQuota", "8"}, {"QuotaNotifyThreshold", "0"}};
}

class StorageSettings : public ::testing::Test {
 protected:
  // The database has to be in the context values before the context is built, because every
  // function under test finds it through Db(c).
  void SetUp() override {
    cv->Settings = db;
    c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  // Dereferences without a check, so the key must be readable; a failed read ends the test rather
  // than comparing.
  std::string Str(const std::string& d, const std::string& k) {
    return *db->GetString(c, Key(kRoot, d, k));
  }
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv = std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c;
};

TEST_F(StorageSettings, SavedFormReadsBackWithoutSecretsInTheForm) {
  // Set returns an error that is false on success. The mixed-case domain is stored in lower case.
  ASSERT_FALSE(Set(c, kRoot, "Mail.Test", FullForm()));
  auto p = GetParams(c, kRoot, "mail.test");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Host, "db.test");
  EXPECT_EQ(p->Port, 5433);
  EXPECT_EQ(p->Pass, "secret");
  EXPECT_EQ(p->MaxConn, 12);
  EXPECT_TRUE(p->RecoveryEnabled);
  EXPECT_EQ(p->QuotaNotifyThreshold, 90);  // a stored 0 reads as 90
  EXPECT_EQ(p->IMAPDefaultFolders.at("SharedRoot"), "R");
  EXPECT_EQ(p->IMAPDefaultFolders.at("Recovery"), "");  // never written by the form
  ASSERT_TRUE(p->SmartHost);
  EXPECT_EQ(p->SmartHost->User, "su");
  EXPECT_EQ(p->SmartHost->Pass, "sp");
  EXPECT_EQ(p->SmartHost->Port, 2525);
  // Stored in lower case; the domain is then looked up as given.
  EXPECT_NE(GetParams(c, kRoot, "Mail.Test").error().Text().find("unknown domain"),
            std::string::npos);

  // The checks index fixed row and column positions, so reordering the rows in FromParams breaks
  // them. Row 14 shows the smart host without its login.
  auto form = FromParams(*p);
  ASSERT_EQ(form.size(), 18u);
  EXPECT_EQ(*form[4][3].get<std::string>(), "");  // Pass
  EXPECT_EQ(*form[5][4].get<int64_t>(), 1);
  EXPECT_EQ(*form[12][0].get<int64_t>(), 9);
  EXPECT_EQ(*form[14][3].get<std::string>(), "relay.test:2525");
  EXPECT_EQ(*form[17][4].get<int64_t>(), 0);
  // Compares each string cell for exact equality with a secret, so a secret that only appears
  // inside a longer cell would pass.
  for (const auto& row : form)
    for (const auto& v : row)
      if (auto s = v.get<std::string>()) {
        for (const char* secret : {"secret", "su", "sp"}) EXPECT_NE(*s, secret);
      }

  // Posting the form back with the empty password and the bare smart host keeps the secrets.
  Form again = FullForm();
  // An empty password and a smart host without "user:pass@" are what the console posts back. Set
  // must keep the stored values for both rather than clear them.
  again["Pass"] = "";
  again["smart_host"] = "relay2.test:26";
  ASSERT_FALSE(Set(c, kRoot, "mail.test", again));
  EXPECT_EQ(Str("mail.test", "Pass"), "secret");
  EXPECT_EQ(Str("mail.test", "SmartHost|User"), "su");
  EXPECT_EQ(Str("mail.test", "SmartHost|Pass"), "sp");
  EXPECT_EQ(Str("mail.test", "SmartHost|Host"), "relay2.test");
  // Both Set calls, "Mail.Test" and then "mail.test", land on the same lower-case domain, so it is
  // listed once.
  EXPECT_EQ(*db->GetStringList(c, kRoot + "|mailDomains"), std::vector<std::string>{"mail.test"});

  // After Del no key may name the domain, and a second Del fails because the domain is no longer
  // listed.
  ASSERT_FALSE(Del(c, kRoot, "mail.test"));
  for (const auto& k : db->Keys()) EXPECT_EQ(k.find("mail.test"), std::string::npos) << k;
  EXPECT_NE(Del(c, kRoot, "mail.test").Text().find("no such mail domain"), std::string::npos);
}

// Each case starts from the full form with an empty smart host and no RecoveryEnabled key. It then
// applies its changes and checks the outcome and the stored smart host keys.
TEST_F(StorageSettings, PostedValuesTable) {
  struct Case {
    Form changes;
    bool ok;
    std::string host, user, pass;  // smart host keys after Set
    bool recovery = false;
  } cases[] = {
      {{{"smart_host", "a:b@h:25"}}, true, "h", "a", "b", false},
      {{{"smart_host", ""}}, true, "", "", "", false},
      {{{"smart_host", "x@y@h2:26"}}, true, "h2", "", "", false},
      {{{"smart_host", "a:b:c@h3:27"}}, true, "h3", "", "", false},
      {{{"smart_host", "h4"}}, false, "h4", "", "", false},
      {{{"RecoveryEnabled", "on"}}, true, "", "", "", true},
      {{{"RecoveryEnabled", "ON"}}, true, "", "", "", false},
      {{{"RecoveryEnabled", "off"}}, true, "", "", "", false},
      {{{"Port", ""}}, false, "", "", "", false},
      {{{"MaxConn", "12x"}}, false, "", "", "", false},
      {{{"QuotaNotifyThreshold", "-"}}, false, "", "", "", false},
  };
  // The counter gives each case its own domain, d0.test, d1.test and so on, so a failed case
  // leaves nothing for the next one.
  int i = 0;
  for (const Case& k : cases) {
    std::string d = "d" + std::to_string(i++) + ".test";
    Form f = FullForm();
    f["smart_host"] = "";
    // A missing key counts as "", so without this line each case would read RecoveryEnabled as
    // unset unless it posts the key itself.
    f.erase("RecoveryEnabled");
    for (const auto& [key, v] : k.changes) f[key] = v;
    commerr::Error err = Set(c, kRoot, d, f);
    EXPECT_EQ(!err, k.ok) << d << " " << err.Text();
    // The domain is listed even when Set fails, since listing comes before the failing step.
    EXPECT_TRUE(db->StrListContains(c, kRoot + "|mailDomains", d)) << d;
    EXPECT_EQ(Str(d, "Host"), "db.test") << d;  // written before any failing step
    // Only "user:pass@host:port" yields a login. "x@y@h2:26" and "a:b:c@h3:27" keep the host but
    // store empty credentials. "h4" fails, yet its host is already written.
    EXPECT_EQ(Str(d, "SmartHost|Host"), k.host) << d;
    EXPECT_EQ(Str(d, "SmartHost|User"), k.user) << d;
    EXPECT_EQ(Str(d, "SmartHost|Pass"), k.pass) << d;
    // RecoveryEnabled is only checked on success, and only the exact "on" turns it on ("ON" stays
    // false).
    if (k.ok) {
      EXPECT_EQ(*db->GetBool(c, Key(kRoot, d, "RecoveryEnabled")), k.recovery) << d;
    }
  }
  // Empty, ".", "..", a "|" separator, a slash, an embedded NUL (the length-3 constructor keeps
  // it) and a newline must all be refused.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a|b", "a/b", std::string("a\0b", 3), "a\nb"})
    EXPECT_TRUE(Set(c, kRoot, bad, FullForm())) << bad;
}

TEST(StorageSettingsFile, RoundTripOnASqliteSettingsFile) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the trailing XXXXXX inside the buffer, so it needs tmpl's own writable data.
  std::string tmpl = (fs::temp_directory_path() / "pg35_settings_XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  auto c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  cv->Settings = plugins::modules::settingsdb::sqlite::New();
  // Open takes the directory under "DatabaseDir"; a false error means the file opened.
  ASSERT_FALSE(cv->Settings->Open(c, {{"DatabaseDir", dir}}));
  ASSERT_FALSE(Set(c, kRoot, "file.test", FullForm()));
  auto p = GetParams(c, kRoot, "file.test");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->User, "u");
  EXPECT_EQ(p->IMAPDefaultFolders.at("Trash"), "T");
  EXPECT_EQ(p->SmartHost->Host, "relay.test");
  ASSERT_FALSE(Del(c, kRoot, "file.test"));
  // After Del the stored host is gone. BuildSmartHost then succeeds with no smart host rather than
  // failing.
  EXPECT_FALSE(*BuildSmartHost(c, kRoot, "file.test"));
  (void)cv->Settings->Close(c);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::settings
