/*
 * Checks the JSON form of the configuration record: member order, plugin texts left out when
 * empty, null for absent parts, and a lossless round trip. It also checks that reading ignores
 * unknown and missing members but rejects each wrong type with ErrInvalidRecord.
 */
#include "libs/structs/config.h"

#include <gtest/gtest.h>

namespace structs {
namespace {

TEST(ConfigJsonTest, MembersInOrderAndEmptyOnesLeftOut) {
  Config c;
  c.ServerVersion = "v1";
  c.General.SMTPRetryStrategy = {300, 600};
  c.General.CheckGreylist = true;
  c.SettingsDb =
      PluginConfig{"sqliteSettingsDB", "sqliteSettingsDB", "SQLite", "", {{"DatabaseDir", "/d"}}};
  // PluginName is empty and MailDomain is set, so only PluginName is left out of the dump below.
  c.MailStorages = std::vector<PluginConfig>{{"maildir", "", "Maildir", "example.test", nullptr}};
  auto j = ToJson(c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ServerVersion", "General", "SettingsDb",
                                            "MailStorages", "UserDatabases", "SMTPQueue"}));
  std::vector<std::string> general;
  for (const auto& [k, v] : j["General"].items()) general.push_back(k);
  // 49 is the number of calls in ForEachGeneralSetting; SMTPRetryStrategy is its fifth call, hence
  // index 4.
  ASSERT_EQ(general.size(), 49u);
  EXPECT_EQ(general.front(), "ServerName");
  EXPECT_EQ(general[4], "SMTPRetryStrategy");
  EXPECT_EQ(general.back(), "MigrationMode");
  // dump() without indent is compact, so the first 60 characters are fixed by the member order
  // alone.
  EXPECT_EQ(j.dump().substr(0, 60),
            R"({"ServerVersion":"v1","General":{"ServerName":"","SMTPListen)");
  EXPECT_EQ(
      j["SettingsDb"].dump(),
      R"({"Name":"sqliteSettingsDB","PluginName":"sqliteSettingsDB","Description":"SQLite","Config":{"DatabaseDir":"/d"}})");
  EXPECT_EQ(
      j["MailStorages"].dump(),
      R"([{"Name":"maildir","Description":"Maildir","MailDomain":"example.test","Config":null}])");
  EXPECT_TRUE(j["UserDatabases"].is_null());
  EXPECT_TRUE(j["SMTPQueue"].is_null());

  auto back = FromJson(j);
  ASSERT_TRUE(back) << back.error().Text();
  // Comparing JSON also checks that null lists and null plugin parts survive as absent.
  EXPECT_EQ(ToJson(*back), j);
}

TEST(ConfigJsonTest, ReadingIsLenientAboutMembersButNotTypes) {
  auto j = nlohmann::ordered_json::parse(
      R"({"Unknown":1,"General":{"SMTPListenPort":25,"FullallowedHosts":null,"Extra":"x"},
          "UserDatabases":[],"SMTPQueue":null})");
  auto c = FromJson(j);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->General.SMTPListenPort, 25);
  EXPECT_TRUE(c->General.FullallowedHosts.empty());
  ASSERT_TRUE(c->UserDatabases);
  EXPECT_TRUE(c->UserDatabases->empty());
  EXPECT_FALSE(c->MailStorages);

  // Each input must fail as ErrInvalidRecord: a top-level array, text or float for an integer, 1
  // for a boolean, a mixed list, a list where a record is due and the reverse, and an integer
  // above INT64_MAX.
  for (const char* bad :
       {R"([])", R"({"ServerVersion":1})", R"({"General":{"SMTPListenPort":"25"}})",
        R"({"General":{"SMTPListenPort":1.5}})", R"({"General":{"LMTPDelivery":1}})",
        R"({"General":{"SMTPRetryStrategy":[1,"x"]}})", R"({"SettingsDb":[]})",
        R"({"MailStorages":{}})", R"({"General":{"MsgSizeLimit":18446744073709551615}})"}) {
    auto r = FromJson(nlohmann::ordered_json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidRecord)) << bad;
  }
}

}  // namespace
}  // namespace structs
