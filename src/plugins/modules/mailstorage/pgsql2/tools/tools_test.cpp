#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

namespace plugins::modules::mailstorage::pgsql2::tools {
namespace {

const std::string kRoot = "plugins|2|pgStorage";
using settings::Key;

class StorageTools : public ::testing::Test {
 protected:
  void SetUp() override {
    cv->Settings = db;
    c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
  }
  void Conn(const std::string& d, const std::string& user, const std::string& pass,
            const std::string& host, int64_t port, const std::string& name, int64_t max) {
    db->Put(Key(kRoot, d, "User"), user);
    db->Put(Key(kRoot, d, "Pass"), pass);
    db->Put(Key(kRoot, d, "Host"), host);
    db->Put(Key(kRoot, d, "Port"), port);
    db->Put(Key(kRoot, d, "MboxesDb"), name);
    db->Put(Key(kRoot, d, "MaxConn"), max);
  }
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv = std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c;
};

TEST_F(StorageTools, ConnStrTable) {
  struct Case {
    std::string user, pass, host;
    int64_t max;
    std::string want;
  } cases[] = {
      {"ostel", "pw", "localhost", 40,
       "postgres://ostel:pw@localhost:5432/mb?sslmode=allow&pool_max_conns=40&pool_min_conns=4"
       "&pool_max_conn_idle_time=10s"},
      {"ostel", "pw", "localhost", 15, "postgres://ostel:pw@localhost:5432/mb?sslmode=allow&pool_max_conns=15&pool_min_conns=1&pool_max_conn_idle_time=10s"},
      {"ostel", "pw", "localhost", 9, "postgres://ostel:pw@localhost:5432/mb?sslmode=allow&pool_max_conns=9&pool_min_conns=1&pool_max_conn_idle_time=10s"},
      {"ostel", "pw", "localhost", 0, "postgres://ostel:pw@localhost:5432/mb?sslmode=allow&pool_max_conns=0&pool_min_conns=1&pool_max_conn_idle_time=10s"},
      {"a@b", "p w@:/+", "h/x", 10, "postgres://a%40b:p%20w%40%3A%2F%2B@h%2Fx:5432/mb?sslmode=allow&pool_max_conns=10&pool_min_conns=1&pool_max_conn_idle_time=10s"},
  };
  for (const Case& k : cases) {
    Conn("d.test", k.user, k.pass, k.host, 5432, "mb", k.max);
    auto s = ConnStr(c, kRoot, "d.test");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, k.want);
  }
  EXPECT_EQ(StripPoolParams(cases[0].want), "postgres://ostel:pw@localhost:5432/mb?sslmode=allow");
  db->FailReads(true);
  EXPECT_FALSE(ConnStr(c, kRoot, "d.test"));
}

TEST_F(StorageTools, PasswordWithSpecialCharactersLogsIn) {
  if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no initdb";
  const std::string pass = "p w@:/+x";
  auto cluster = ::pgsql::testing::PrivateCluster::Create(pass);
  ASSERT_TRUE(cluster) << cluster.error().Text();
  const auto& p = (*cluster)->params();
  Conn("d.test", p.user, pass, p.host, p.port, "postgres", 4);
  auto url = ConnStr(c, kRoot, "d.test");
  ASSERT_TRUE(url);
  auto conn = ::pgsql::Conn::Open(c, StripPoolParams(*url));
  ASSERT_TRUE(conn) << conn.error().Text();
  Conn("d.test", p.user, "p w@:/ x", p.host, p.port, "postgres", 4);  // "+" is not a blank
  auto wrong = ::pgsql::Conn::Open(c, StripPoolParams(*ConnStr(c, kRoot, "d.test")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().find("p w@"), std::string::npos);
}

TEST_F(StorageTools, FolderNamesAndPrefix) {
  db->Put(Key(kRoot, "d.test", "Trash"), std::string("Корзина"));
  auto dirs = GetDefDirs(c, kRoot, "d.test");
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->at("Trash"), "Корзина");
  EXPECT_EQ(dirs->at("Archive"), "");
  EXPECT_EQ(dirs->at("Recovery"), "__RECOVERY__");
  EXPECT_EQ(dirs->count("SharedRoot"), 0u);
  EXPECT_EQ(*db->GetString(c, Key(kRoot, "d.test", "Recovery")), "__RECOVERY__");  // written

  EXPECT_EQ(*GetSharedRoot(c, kRoot, "d.test"), "Общие папки");
  EXPECT_FALSE(db->Has(Key(kRoot, "d.test", "SharedRoot")));
  EXPECT_EQ(*GetUtf7SharedRoot(c, kRoot, "d.test"), "&BB4EMQRJBDgENQ- &BD8EMAQ,BDoEOA-");
  EXPECT_FALSE(*IsRecoveryEnabled(c, kRoot, "d.test"));

  EXPECT_EQ(GetPrefix(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(GetPrefix("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_NE(GetPrefix("User@x.test"), GetPrefix("user@x.test"));

  db->FailWritesAfter(0);
  EXPECT_FALSE(GetRecoveryName(c, kRoot, "other.test"));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::pgsql2::tools
