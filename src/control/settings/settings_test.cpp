/*
 * Exercises the collectors one by one. A fixture context carries an in-memory settings database;
 * plugin parts come from a fake queue and from Sources lambdas swapped in step by step.
 * Table-driven cases check ConfigJson and IsSecretMember. The expected dumps compare exact text,
 * so they fix both which members survive secret stripping and the key order that ordered_json
 * keeps.
 */
#include "control/settings/settings.h"

#include <gtest/gtest.h>

#include <memory>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/testing/fake_plugins.h"

namespace control::settings {
namespace {

using json = nlohmann::ordered_json;

// The database is placed in the context values, and the Settings params are built from the same
// values, so the getters behind GetGeneralSettings read db_.
class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    cv_->Settings = db_;
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
  }
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  ctx::Context c_;
};

TEST_F(CollectTest, GeneralSettingsFromTheirKeys) {
  ASSERT_FALSE(db_->SetString(c_, "ServerName", "mail.example.test"));
  ASSERT_FALSE(db_->SetInt(c_, "SMTPListenPort", 2525));
  ASSERT_FALSE(db_->SetIntList(c_, "SMTPRetryStrategy", {300, 600}));
  ASSERT_FALSE(db_->SetBool(c_, "MigrationMode", true));
  ASSERT_FALSE(db_->SetStringList(c_, "FailedAuthWhitelist", {"127.0.0.1", "::1"}));
  auto g = GetGeneralSettings(c_);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->ServerName, "mail.example.test");
  EXPECT_EQ(g->SMTPListenPort, 2525);
  EXPECT_EQ(g->SMTPRetryStrategy, (std::vector<int64_t>{300, 600}));
  EXPECT_TRUE(g->MigrationMode);
  EXPECT_EQ(g->FailedAuthWhitelist, (std::vector<std::string>{"127.0.0.1", "::1"}));
  // Keys never written read as zero values.
  EXPECT_FALSE(g->CheckWhitelist);
  EXPECT_EQ(g->LMTPPort, 0);
  EXPECT_TRUE(g->GreylistSkipDomains.empty());

  // With reads refused, the first setting read fails. commerr::Is still matches the database's own
  // error after PanicToError has turned the failed read into an error.
  db_->FailReads(true);
  auto failed = GetGeneralSettings(c_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(commerr::Is(failed.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
}

TEST_F(CollectTest, PluginParts) {
  auto queue = std::make_shared<osteltypes::testing::FakeQueue>("fakeQueue");
  queue->desc = "Queue store";
  // The fake queue's get_config action answers with JSON holding a password inside a nested
  // object. The expected dump shows Relay kept and its Pass removed.
  queue->actions["get_config"] = [](const ctx::Context&, osteltypes::DoArgs&) {
    return commerr::Result<std::any>(
        std::any(json{{"Dir", "/q"}, {"Relay", {{"Host", "h"}, {"Pass", "x"}}}}));
  };
  structs::Config record;
  Sources sources = DefaultSources();
  // No queue store open: no part, no call.
  ASSERT_FALSE(GetQueueSettings(c_, record, sources));
  EXPECT_FALSE(record.SMTPQueue);
  // Once the fake is the context's queue, the same sources produce the part, and its name fills
  // both Name and PluginName.
  cv_->Queue = queue;
  ASSERT_FALSE(GetQueueSettings(c_, record, sources));
  ASSERT_TRUE(record.SMTPQueue);
  EXPECT_EQ(record.SMTPQueue->Name, "fakeQueue");
  EXPECT_EQ(record.SMTPQueue->PluginName, "fakeQueue");
  EXPECT_EQ(record.SMTPQueue->Description, "Queue store");
  EXPECT_EQ(record.SMTPQueue->Config.dump(), R"({"Dir":"/q","Relay":{"Host":"h"}})");

  // Storages and providers in list order; the first failing configuration ends it.
  sources.GetStorageList = [](const ctx::Context&) {
    return commerr::Result<std::vector<osteltypes::MailStorage>>(
        std::vector<osteltypes::MailStorage>{{"a.test", "maildir", "Maildir storage"},
                                             {"b.test", "pgstore", "PostgreSQL storage"}});
  };
  // The storage config receives each entry's MailDomain. The lambda echoes it into the JSON, so
  // the dump shows which domain was passed.
  sources.MailStorageConfig = [](const ctx::Context&,
                                 const std::string& d) -> commerr::Result<std::any> {
    return std::any(json{{"Domain", d}, {"SmartHost", {{"Host", "relay"}, {"Pass", "p"}}}});
  };
  ASSERT_FALSE(GetMailStorageSettings(c_, record, sources));
  ASSERT_TRUE(record.MailStorages);
  ASSERT_EQ(record.MailStorages->size(), 2u);
  EXPECT_EQ((*record.MailStorages)[1].MailDomain, "b.test");
  EXPECT_EQ((*record.MailStorages)[1].Name, "pgstore");
  EXPECT_EQ((*record.MailStorages)[0].Config.dump(),
            R"({"Domain":"a.test","SmartHost":{"Host":"relay"}})");

  sources.GetUserProviders = [](const ctx::Context&) {
    // Aggregate order here is name, mail domain, plugin name, description, source id, then a flag.
    // The source id is what UserDbConfig receives as its last argument.
    osteltypes::UserDBProvider a{"first", "a.test", "ldap", "LDAP", "id1", false};
    osteltypes::UserDBProvider b{"second", "b.test", "ldap", "LDAP", "id2", false};
    return commerr::Result<std::vector<osteltypes::UserDBProvider>>(
        std::vector<osteltypes::UserDBProvider>{a, b});
  };
  sources.UserDbConfig = [](const ctx::Context&, const std::string&,
                            const std::string& id) -> commerr::Result<std::any> {
    // Only the second provider fails, so the call errors after the first provider has been
    // converted. The check covers only that the original message survives tracing.
    if (id == "id2") return commerr::Err(commerr::New("second provider unreadable"));
    return std::any(json{{"Url", "ldap://x"}, {"ConnectPassword", "secret"}});
  };
  // A fresh record for each attempt keeps what the failing run appended out of the later checks.
  structs::Config users;
  commerr::Error e = GetUserDbSettings(c_, users, sources);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("second provider unreadable"), std::string::npos);

  sources.UserDbConfig = [](const ctx::Context&, const std::string&,
                            const std::string&) -> commerr::Result<std::any> {
    return std::any(json{{"Url", "ldap://x"}, {"ConnectPassword", "secret"}});
  };
  structs::Config ok;
  ASSERT_FALSE(GetUserDbSettings(c_, ok, sources));
  // Provider name and plugin name stay apart here ("first" and "ldap"), unlike the storages and
  // the queue.
  ASSERT_EQ(ok.UserDatabases->size(), 2u);
  EXPECT_EQ((*ok.UserDatabases)[0].Name, "first");
  EXPECT_EQ((*ok.UserDatabases)[0].PluginName, "ldap");
  EXPECT_EQ((*ok.UserDatabases)[0].Config.dump(), R"({"Url":"ldap://x"})");

  // No providers: the list stays null.
  sources.GetUserProviders = [](const ctx::Context&) {
    return commerr::Result<std::vector<osteltypes::UserDBProvider>>(
        std::vector<osteltypes::UserDBProvider>{});
  };
  structs::Config none;
  ASSERT_FALSE(GetUserDbSettings(c_, none, sources));
  EXPECT_FALSE(none.UserDatabases);
}

// Each case pairs an input with the exact dump expected. "deep" shows secrets removed inside
// objects nested in arrays and arrays of arrays, plus the top-level PrivateKey; its parsed plain
// JSON comes out with sorted keys.
TEST(ConfigJsonTest, KnownRecordsAndSecrets) {
  struct Case {
    const char* what;
    std::any in;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", std::any(), "null"},
      {"no record", std::any(osteltypes::NoRecord{}), "null"},
      {"plugin's own JSON",
       std::any(nlohmann::ordered_json{{"Host", "db"}, {"Pass", "hunter2"}, {"MaxConn", 10}}),
       R"({"Host":"db","MaxConn":10})"},
      {"text map", std::any(std::map<std::string, std::string>{{"a", "1"}, {"smtpPass", "x"}}),
       R"({"a":"1"})"},
      {"deep",
       std::any(nlohmann::json::parse(
           R"({"L":[{"Password":"x","k":1},[{"APISecret":"s","ok":true}]],"PrivateKey":"k"})")),
       R"({"L":[{"k":1},[{"ok":true}]]})"},
  };
  for (const auto& c : cases) {
    auto j = ConfigJson(c.in);
    ASSERT_TRUE(j) << c.what << ": " << j.error().Text();
    EXPECT_EQ(j->dump(), c.want) << c.what;
  }
  // An int is none of the accepted types, so the error must carry the identity of
  // ErrUnsupportedConfig.
  auto unknown = ConfigJson(std::any(42));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(commerr::Is(unknown.error(), ErrUnsupportedConfig));
}

// The negative names contain a secret word at their start or middle but end in something else, and
// the empty name is shorter than any suffix.
TEST(SecretMemberTest, Names) {
  for (const char* name :
       {"Pass", "pass", "ConnectPassword", "SmtpPASS", "passwd", "ApiSecret", "PrivateKey"})
    EXPECT_TRUE(IsSecretMember(name)) << name;
  for (const char* name : {"Host", "Passage", "PasswordHint", "User", "Port", "SecretLength", ""})
    EXPECT_FALSE(IsSecretMember(name)) << name;
}

}  // namespace
}  // namespace control::settings
