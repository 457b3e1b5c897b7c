#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/osteltypes/errors.h"
#include "libs/plaztk/elements/elements.h"
#include "plugins/modules/settingsdb/pgsql/test_util.h"

namespace plugins::modules::settingsdb::pgsql {
namespace {

using osteltypes::SettingsDescriptor;

std::string Cell(const SettingsDescriptor& d, size_t row, size_t col) {
  const auto& v = d.at(row).at(col);
  if (const auto* s = v.get<std::string>()) return *s;
  if (const auto* i = v.get<int64_t>()) return std::to_string(*i);
  return "<other>";
}

std::string RowsText(const SettingsDescriptor& d) {
  std::string out;
  for (size_t r = 0; r < d.size(); ++r) {
    for (size_t c = 0; c < d[r].size(); ++c) out += (c ? "|" : "") + Cell(d, r, c);
    out += "\n";
  }
  return out;
}

TEST(PgsqlPluginIdentity, Values) {
  auto p = New();
  auto c = ctx::Background();
  EXPECT_EQ(*p->GetName(c), "pgsqlSettingsDB");
  EXPECT_EQ(*p->GetDesc(c), "PostgreSQL settings database");
  EXPECT_EQ(*p->GetVersion(c), "1.1.0");
  EXPECT_EQ(*p->GetPType(c), 4);
  EXPECT_TRUE(p->IsShared(c));
  EXPECT_FALSE(p->WebExists(c));
  EXPECT_TRUE(p->Init(c));
  EXPECT_FALSE(p->SetSettings(c, "", {{"Host", "x"}}));
  Error del = p->DelSettings(c, "");
  ASSERT_TRUE(del);
  EXPECT_EQ(commerr::UnTrace(del).Text(), "not implemented");
  auto web = p->Web(c, "", "x", {});
  ASSERT_FALSE(web);
  EXPECT_EQ(commerr::UnTrace(web.error()).Text(), "not implemented");
}

TEST(PgsqlPluginForms, EmptyForm) {
  auto p = New();
  auto rows = p->GetEmptySettings(ctx::Background());
  ASSERT_TRUE(rows);
  EXPECT_EQ(RowsText(*rows),
            "1|Host|Адрес сервера|localhost\n"
            "3|Port|Порт сервера|5432\n"
            "1|Db|Имя базы данных|ostel_settings\n"
            "1|User|Имя пользователя|postgres\n"
            "2|Pass|Пароль|\n"
            "6|MaxConn|Максимальное количество одновременных подключений|40|1\n");
  // Kinds and numbers are integers, not texts.
  EXPECT_NE(rows->at(1).at(3).get<int64_t>(), nullptr);
  EXPECT_NE(rows->at(5).at(4).get<int64_t>(), nullptr);
}

TEST(PgsqlPluginDo, CheckBlockAndUnknownActions) {
  auto p = New();
  auto c = ctx::Background();
  auto r = p->Do(c, "get_check_block", {{"ignored", std::string("x")}});
  ASSERT_TRUE(r);
  const auto* block = std::any_cast<plaztk::elements::Els>(&*r);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->size(), 1u);
  std::string html = plaztk::elements::Render(block->front(), 0);
  EXPECT_EQ(html.rfind("<tr>\n    <td>\n\n    </td>\n    <td>\n        <button ", 0), 0u) << html;
  EXPECT_NE(html.find("class=\"btn btn-outline-success btn-block\""), std::string::npos);
  EXPECT_NE(html.find(">Проверить подключение</button>"), std::string::npos);
  EXPECT_NE(html.find("getElementById(&#39;form&#39;)"), std::string::npos);
  EXPECT_NE(html.find("settingsdb_check"), std::string::npos);
  for (const char* name : {"GET_CONFIG", "nope", "", "Check"}) {
    auto bad = p->Do(c, name, {});
    ASSERT_FALSE(bad) << name;
    EXPECT_TRUE(commerr::Is(bad.error(), osteltypes::ErrDoActionNotFound)) << name;
  }
  EXPECT_EQ(PgsqlSettingsDb::ActionMap().size(), 2u);
}

TEST(PgsqlPluginOpen, RefusalsInOrder) {
  auto p = NewWithTiming(DefaultTiming());
  auto c = PassContext();
  p->Init(c);
  std::map<std::string, std::string> full = {{"Host", "127.0.0.1"}, {"Port", "5432"},
                                             {"Db", "d"},           {"User", "u"},
                                             {"Pass", "p"},         {"MaxConn", "3"}};
  auto without = [&](std::map<std::string, std::string> m, const char* key, std::string v) {
    m[key] = std::move(v);
    return m;
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"nothing", {}, "empty pgsql host"},
      {"empty host", without(full, "Host", ""), "empty pgsql host"},
      {"port 0", without(full, "Port", "0"), "invalid pgsql port"},
      {"port text", without(full, "Port", "x"), "invalid pgsql port"},
      {"port blank", without(full, "Port", " 5432"), "invalid pgsql port"},
      {"port empty", without(full, "Port", ""), "invalid pgsql port"},
      {"port +-", without(full, "Port", "+-1"), "invalid pgsql port"},
      {"port too big for int", without(full, "Port", "99999999999"), "invalid pgsql port"},
      {"db", without(full, "Db", ""), "empty pgsql db name"},
      {"user", without(full, "User", ""), "empty pgsql user name"},
      {"password", without(full, "Pass", ""), "empty pgsql password"},
      {"max conn 0", without(full, "MaxConn", "0"), "invalid pgsql max conn number"},
      {"max conn text", without(full, "MaxConn", "many"), "invalid pgsql max conn number"},
      // Accepted here, refused by the pool.
      {"max conn negative", without(full, "MaxConn", "-1"), "pool size must be at least 1"},
  };
  for (const auto& tc : cases) {
    Error err = p->Open(c, tc.params);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(commerr::UnTrace(err).Text(), tc.want) << tc.name;
    EXPECT_TRUE(commerr::IsTracedError(err)) << tc.name;
  }
  // The record holds the fields read before the refusal.
  ASSERT_TRUE(p->Open(c, without(full, "User", "")));
  ConnParams cfg = p->Config();
  EXPECT_EQ(cfg.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Port, 5432);
  EXPECT_EQ(cfg.Db, "d");
  EXPECT_EQ(cfg.User, "");
  EXPECT_EQ(cfg.Pass, "");
  // Signed ports pass the check; the connection refuses them.
  Error negative = p->Open(c, without(full, "Port", "-5"));
  ASSERT_TRUE(negative);
  EXPECT_NE(commerr::UnTrace(negative).Text(), "invalid pgsql port");
  // Nothing listens on port 1: Open fails with the library's error and keeps no pool.
  Error unreachable = p->Open(c, without(full, "Port", "1"));
  ASSERT_TRUE(unreachable);
  EXPECT_NE(unreachable.Text().find("127.0.0.1"), std::string::npos) << unreachable.Text();
  EXPECT_FALSE(p->Close(c));
}

TEST(PgsqlPluginOpen, ConnStringEscapesEveryPart) {
  ConnParams p{"db.example.test", 5432, "my/db?", "us@er", "p w:@/", 40};
  EXPECT_EQ(ConnString(p),
            "postgres://us%40er:p%20w%3A%40%2F@db.example.test:5432/my%2Fdb%3F?sslmode=allow&"
            "client_encoding=UTF8");
}

TEST_F(PgPluginTest, GetConfigAndLoadedForm) {
  auto p = OpenPlugin();
  auto cfg = p->Do(c_, "get_config", {});
  ASSERT_TRUE(cfg);
  const auto* j = std::any_cast<nlohmann::ordered_json>(&*cfg);
  ASSERT_NE(j, nullptr);
  const auto& want = db_->params();
  // The password stays with the plugin: the dump never sees it.
  EXPECT_EQ(j->dump(), nlohmann::ordered_json({{"Host", want.host},
                                               {"Port", want.port},
                                               {"Db", want.dbname},
                                               {"User", want.user},
                                               {"MaxConn", 4}})
                           .dump());
  EXPECT_EQ(p->Config().Pass, "unused");
  auto rows = p->GetSettings(c_, "ignored");
  ASSERT_TRUE(rows);
  EXPECT_EQ(Cell(*rows, 0, 3), want.host);
  EXPECT_EQ(Cell(*rows, 1, 3), std::to_string(want.port));
  EXPECT_EQ(Cell(*rows, 2, 3), want.dbname);
  EXPECT_EQ(Cell(*rows, 3, 3), want.user);
  EXPECT_EQ(Cell(*rows, 4, 3), "");  // never the stored password
  EXPECT_EQ(Cell(*rows, 5, 3), "4");
  EXPECT_FALSE(p->Close(c_));
}

TEST_F(PgPluginTest, OpenCreatesTheTable) {
  auto p = OpenPlugin();
  EXPECT_EQ(Query("select column_name, data_type, is_nullable from information_schema.columns "
                  "where table_name = 'settings' order by ordinal_position"),
            "name,text,NO;int_value,ARRAY,YES;float_value,ARRAY,YES;str_value,ARRAY,YES;"
            "bool_value,boolean,YES");
  EXPECT_EQ(Query("select udt_name from information_schema.columns where table_name = "
                  "'settings' and data_type = 'ARRAY' order by ordinal_position"),
            "_int8;_float8;_text");
  // A scalar is a one-element list; a column never written is null.
  ASSERT_FALSE(p->SetString(c_, "k", "v"));
  EXPECT_EQ(Query("select str_value, int_value, bool_value from settings where name = 'k'"),
            "{v},NULL,NULL");
  // A second object opens the same table and keeps what it holds.
  auto q = OpenPlugin();
  EXPECT_EQ(*q->GetString(c_, "k"), "v");
}

TEST_F(PgPluginTest, CheckCreatesAndDropsItsTable) {
  auto p = New();
  const auto& cp = db_->params();
  osteltypes::DoArgs args = {
      {"Host", cp.host}, {"Port", std::to_string(cp.port)}, {"Db", cp.dbname},
      {"User", cp.user}, {"Pass", std::string("unused")},   {"MaxConn", std::string("not used")}};
  auto r = p->Do(c_, "check", args);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(Query("select count(*) from pg_tables where tablename = 'foo_bar'"), "0");

  // A foo_bar that exists makes the create fail; nothing is changed.
  Query("create table foo_bar(x text)");
  auto clash = p->Do(c_, "check", args);
  ASSERT_FALSE(clash);
  EXPECT_EQ(::pgsql::SqlState(clash.error()), "42P07") << clash.error().Text();
  EXPECT_EQ(Query("select count(*) from information_schema.columns where table_name = "
                  "'foo_bar' and column_name = 'x'"),
            "1");

  // A port that is no number is tried as 0 and fails to connect.
  args["Port"] = std::string("abc");
  auto bad_port = p->Do(c_, "check", args);
  ASSERT_FALSE(bad_port);
  EXPECT_TRUE(::pgsql::IsConnectionError(bad_port.error())) << bad_port.error().Text();
  // Missing fields count as empty; values of other types too.
  auto empty = p->Do(c_, "check", {{"Host", 5}});
  EXPECT_FALSE(empty);
}

// Password logins need a cluster of their own (the shared test server trusts loopback).
class PgPluginPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no initdb/pg_ctl";
    auto pc = ::pgsql::testing::PrivateCluster::Create(kPassword);
    ASSERT_TRUE(pc) << pc.error().Text();
    cluster_ = std::move(*pc);
  }
  osteltypes::DoArgs CheckArgs(const std::string& pass) const {
    const auto& cp = cluster_->params();
    return {{"Host", cp.host},
            {"Port", std::to_string(cp.port)},
            {"Db", cp.dbname},
            {"User", cp.user},
            {"Pass", pass}};
  }
  static constexpr const char* kPassword = "Corr3ct horse:@/";
  std::unique_ptr<::pgsql::testing::PrivateCluster> cluster_;
};

TEST_F(PgPluginPasswordTest, CheckFailsCleanlyOnAWrongPassword) {
  journal::ScopedCapture capture;
  auto c = PassContext();
  auto p = New();
  p->Init(c);
  EXPECT_TRUE(p->Do(c, "check", CheckArgs(kPassword)));
  const std::string wrong = "Wr0ng pass'word%";
  auto r = p->Do(c, "check", CheckArgs(wrong));
  ASSERT_FALSE(r);
  std::string text = r.error().Text();
  EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
  for (const std::string& form : {wrong, std::string("Wr0ng"), ::pgsql::PercentEncode(wrong)})
    EXPECT_EQ(text.find(form), std::string::npos) << text;
  for (const auto& e : capture.sink().Entries()) {
    EXPECT_EQ(e.message.find("Wr0ng"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("Corr3ct"), std::string::npos) << e.message;
  }
}

TEST_F(PgPluginPasswordTest, EmptyPostedPasswordMeansTheStoredOneForTheSameServerOnly) {
  auto [c, cancel] = ctx::WithCancel(PassContext());
  auto p = NewWithTiming(DefaultTiming());
  p->Init(c);
  // Open refuses a wrong password at its first statement.
  auto params = OpenParamsOf(cluster_->params());
  params["Pass"] = "wrong";
  Error refused = p->Open(c, params);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text().find("wrong"), std::string::npos) << refused.Text();
  ASSERT_FALSE(p->Open(c, OpenParamsOf(cluster_->params())));
  EXPECT_TRUE(p->Do(c, "check", CheckArgs("")));
  // Another server (or database, or user) never gets the stored password.
  auto other = CheckArgs("");
  other["Db"] = std::string("template1");
  auto r = p->Do(c, "check", other);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("password"), std::string::npos) << r.error().Text();
  cancel();
  EXPECT_FALSE(p->Close(c));
}

}  // namespace
}  // namespace plugins::modules::settingsdb::pgsql
