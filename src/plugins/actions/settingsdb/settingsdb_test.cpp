/*
 * Tests the settings-database facade against a real node configuration file in a temporary
 * directory. The pool holds the SQLite plugin and an in-memory plugin whose form has password
 * fields. NewPass rebuilds the context and pool over the same plugin objects, as a later pass
 * would. Tests compare the configuration file's bytes to show that refused saves and checks write
 * nothing.
 */
#include "plugins/actions/settingsdb/settingsdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cfg/init_settings.h"
#include "cfg/node_config.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "types/plugin_pool.h"

namespace plugins::actions::settingsdb {
namespace {

namespace fs = std::filesystem;
namespace sq = plugins::modules::settingsdb::sqlite;
using osteltypes::SettingsDescriptor;

// A settings database whose form has password fields, one of them nested, and whose
// actions record what they are given.
class PasswordDb : public ostelsettings::testing::MemorySettingsDb {
 public:
  Result<std::string> GetName(const Context&) override { return std::string("pwDB"); }
  Result<std::string> GetDesc(const Context&) override { return std::string("Password DB"); }
  // The empty form carries an empty password, while GetSettings returns "stored-secret", which the
  // facade must blank before a form sees it.
  Result<SettingsDescriptor> GetEmptySettings(const Context&) override {
    return Rows("localhost", "");
  }
  Result<SettingsDescriptor> GetSettings(const Context&, const std::string&) override {
    return Rows("db.local", "stored-secret");
  }
  // "check" keeps its arguments so tests can see which passwords were refilled. "get_check_block"
  // returns a string instead of elements, which the facade must reject.
  Result<std::any> Do(const Context&, std::string_view action, osteltypes::DoArgs args) override {
    if (action == "check") {
      checked = std::move(args);
      return std::any();
    }
    if (action == "get_check_block") return std::any(std::string("not elements"));
    return commerr::Unexpected(osteltypes::ErrDoActionNotFound);
  }
  osteltypes::DoArgs checked;

 private:
  // Besides Host and Pass, the third row nests a descriptor holding BindPass, so blanking and
  // keeping must walk into nested rows.
  static SettingsDescriptor Rows(const std::string& host, const std::string& pass) {
    return {{1, "Host", "Адрес сервера", host},
            {2, "Pass", "Пароль", pass},
            {99, SettingsDescriptor{{2, "BindPass", "Пароль", pass}}}};
  }
};

class SettingsDbFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; the data directory
    // and any folders a test makes go under it.
    std::string tmpl = (fs::temp_directory_path() / "settingsdb_facade_XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    data_ = root_ + "/data";
    // The node configuration is global, so it is reset before and after each test.
    cfg::ResetCfgForTest();
    ASSERT_FALSE(cfg::LoadCfg(data_));
    sqlite_ = sq::New();
    c_ = NewPass();
  }
  void TearDown() override {
    // The database a test opened and put into the context is closed before its directory is
    // removed.
    if (cv_ && cv_->Settings) (void)cv_->Settings->Close(c_);
    cfg::ResetCfgForTest();
    fs::remove_all(root_);
  }

  // Context values and pool of a new pass over the same plugin objects.
  ctx::Context NewPass() {
    // Fresh context values for each pass. sqlite_ and pw_ are kept, so plugin state carries over
    // between passes.
    cv_ = std::make_shared<osteltypes::CtxValuesStruct>();
    cv_->DataDir = data_;
    auto pool = std::make_shared<types::PluginPool>();
    auto c = ctx_funcs::SetCtxValues(ctx::Background(), cv_);
    // Both plugins go in under type 4, the settings-database type that getPlugin asks for.
    EXPECT_FALSE(pool->Set(c, "sqliteSettingsDB", 4, sqlite_));
    EXPECT_FALSE(pool->Set(c, "pwDB", 4, pw_));
    pool->Init(c);
    cv_->Plugins = pool;
    // The settings tree from ostelsettings::New is attached as the pass's parameters, which
    // PassesOverARealFile reads and writes.
    return ctx_funcs::SetCtxParams(c, ostelsettings::New(c));
  }
  std::string CfgFile() {
    // The raw bytes of cfg.gob let tests prove that a failed operation left the file byte for byte
    // as before.
    std::ifstream in(data_ + "/cfg.gob");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::map<std::string, std::string> StoredParams() {
    // Decoding the written file, not cfg::Cfg(), shows what actually reached the disk.
    auto stored = cfg::DecodeCfg(CfgFile());
    EXPECT_TRUE(stored && stored->SettingsDB);
    return stored && stored->SettingsDB ? stored->SettingsDB->Params
                                        : std::map<std::string, std::string>{};
  }

  std::string root_, data_;
  std::shared_ptr<osteltypes::SettingsDbPlugin> sqlite_;
  std::shared_ptr<PasswordDb> pw_ = std::make_shared<PasswordDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_;
  ctx::Context c_;
};

TEST_F(SettingsDbFacadeTest, NothingChosenYet) {
  auto db = GetSettingsDb(c_);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db, nullptr);
  auto conf = GetConfig(c_);
  ASSERT_TRUE(conf);
  // GetConfig finds no Settings in the fresh context values and returns an empty value.
  EXPECT_FALSE(conf->has_value());
}

TEST_F(SettingsDbFacadeTest, PluginListFormsAndLookups) {
  auto names = GetSettingsDbPluginNamesDesc(c_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names,
            (std::vector<std::pair<std::string, std::string>>{
                {"pwDB", "Password DB"}, {"sqliteSettingsDB", "SQLite settings database"}}));
  EXPECT_EQ(*GetSettingsDbDesc(c_, "sqliteSettingsDB"), "SQLite settings database");
  auto empty = GetEmptySettingsDbSettings(c_, "sqliteSettingsDB");
  ASSERT_TRUE(empty);
  // The SQLite plugin's empty form proposes the pass's data directory as the value (index 3) of
  // its first row.
  EXPECT_EQ(*empty->at(0)[3].get<std::string>(), data_);

  // A stored password never reaches a form, nested rows included.
  auto loaded = LoadSettingsDbSettings(c_, "pwDB");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->at(0)[3].get<std::string>(), "db.local");
  EXPECT_EQ(*loaded->at(1)[3].get<std::string>(), "");
  // Row 2's descriptor holds the nested BindPass row, and its value is blanked as well.
  EXPECT_EQ(*loaded->at(2)[1].get<SettingsDescriptor>()->at(0)[3].get<std::string>(), "");

  // None of these names is registered in this pool under the settings-database type, the empty
  // name included.
  for (const char* name : {"nope", "pgStorage", ""}) {
    auto p = getPlugin(c_, name);
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(commerr::Is(p.error(), osteltypes::ErrPluginsNoSuchPlugin)) << name;
    EXPECT_TRUE(commerr::IsTracedError(p.error()));
  }
}

TEST_F(SettingsDbFacadeTest, SaveThenOpenNextPass) {
  std::string dir = root_ + "/settings";
  fs::create_directory(dir);
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", dir}}));
  EXPECT_EQ(StoredParams(), (std::map<std::string, std::string>{{"DatabaseDir", dir}}));
  // Saving does not open the database, so its file exists only after the next pass opens it.
  EXPECT_FALSE(fs::exists(dir + "/settingsdb.sqlite3"));  // used from the next pass on

  c_ = NewPass();
  auto db = GetSettingsDb(c_);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_NE(*db, nullptr);
  EXPECT_TRUE(fs::exists(dir + "/settingsdb.sqlite3"));
  // GetConfig asks the database in cv->Settings, so the opened one has to be placed there first.
  cv_->Settings = *db;
  auto conf = GetConfig(c_);
  ASSERT_TRUE(conf);
  const auto* j = std::any_cast<nlohmann::ordered_json>(&*conf);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ((*j)["DatabaseDir"], dir);
}

TEST_F(SettingsDbFacadeTest, SaveOfUnknownPluginChangesNothing) {
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", root_}}));
  std::string before = CfgFile();
  // The lookup fails before the configuration entry or the file is touched.
  Error err = SaveSettingsDb(c_, "noSuchDB", {{"DatabaseDir", "/elsewhere"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::Is(err, osteltypes::ErrPluginsNoSuchPlugin));
  EXPECT_EQ(CfgFile(), before);
  EXPECT_EQ(cfg::Cfg().SettingsDB->PluginName, "sqliteSettingsDB");
}

TEST_F(SettingsDbFacadeTest, SaveOfRefusedFolderChangesNothing) {
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", root_}}));
  std::string before = CfgFile();
  // The SQLite plugin's SetSettings refuses a relative folder, and that call runs before the entry
  // is replaced.
  Error err = SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", "relative/dir"}});
  EXPECT_TRUE(commerr::Is(err, sq::ErrInvalidDatabaseDir));
  EXPECT_EQ(CfgFile(), before);
  EXPECT_EQ(StoredParams().at("DatabaseDir"), root_);
}

TEST_F(SettingsDbFacadeTest, EmptyPasswordKeepsTheStoredOne) {
  using Params = std::map<std::string, std::string>;
  ASSERT_FALSE(SaveSettingsDb(c_, "pwDB", {{"Host", "h"}, {"Pass", "secret"}, {"BindPass", "b1"}}));
  // Saved again with the password fields left empty (as the console draws them).
  ASSERT_FALSE(SaveSettingsDb(c_, "pwDB", {{"Host", "h2"}, {"Pass", ""}}));
  // The second save posted Pass empty and no BindPass key at all. Both came back from the stored
  // parameters ("secret", "b1"), while Host took the new value.
  EXPECT_EQ(StoredParams(), (Params{{"Host", "h2"}, {"Pass", "secret"}, {"BindPass", "b1"}}));
  // A typed password replaces it.
  ASSERT_FALSE(SaveSettingsDb(c_, "pwDB", {{"Host", "h2"}, {"Pass", "new"}, {"BindPass", ""}}));
  // Only the typed Pass changed; the empty BindPass again kept "b1".
  EXPECT_EQ(StoredParams(), (Params{{"Host", "h2"}, {"Pass", "new"}, {"BindPass", "b1"}}));
  // A check of the same host gets the stored passwords, a check of another host does not;
  // neither stores anything.
  std::string before = CfgFile();
  // With host h2, equal to the stored host, the check receives "new" and "b1". With h3 both stay
  // empty, so a check against another host never sees the stored passwords.
  struct Case {
    const char* host;
    const char* want_pass;
    const char* want_bind;
  } cases[] = {{"h2", "new", "b1"}, {"h3", "", ""}};
  for (const auto& tc : cases) {
    ASSERT_FALSE(CheckSettings(c_, "pwDB", {{"Host", tc.host}, {"Pass", ""}}));
    EXPECT_EQ(std::any_cast<std::string>(pw_->checked.at("Host")), tc.host);
    EXPECT_EQ(std::any_cast<std::string>(pw_->checked.at("Pass")), tc.want_pass) << tc.host;
    // BindPass is not in the posted form; it appears in the arguments only when it was refilled.
    auto bind = pw_->checked.find("BindPass");
    EXPECT_EQ(bind == pw_->checked.end() ? "" : std::any_cast<std::string>(bind->second),
              tc.want_bind)
        << tc.host;
  }
  EXPECT_EQ(CfgFile(), before);
  // Another plugin chosen before: an empty password stays empty.
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", root_}}));
  // Choosing sqliteSettingsDB just before replaced the entry, so pwDB has no stored passwords to
  // refill from.
  ASSERT_FALSE(SaveSettingsDb(c_, "pwDB", {{"Host", "h"}, {"Pass", ""}}));
  EXPECT_EQ(StoredParams(), (Params{{"Host", "h"}, {"Pass", ""}}));
}

TEST_F(SettingsDbFacadeTest, CheckStoresNothing) {
  std::string dir = root_ + "/check";
  fs::create_directory(dir);
  std::string before = CfgFile();
  ASSERT_FALSE(CheckSettings(c_, "sqliteSettingsDB", {{"DatabaseDir", dir}}));
  // The check writes only a temp.sqlite3 file into the folder and never the database file that
  // opening would create.
  EXPECT_TRUE(fs::exists(dir + "/temp.sqlite3"));
  EXPECT_FALSE(fs::exists(dir + "/settingsdb.sqlite3"));
  EXPECT_EQ(CfgFile(), before);
  Error err = CheckSettings(c_, "sqliteSettingsDB", {{"DatabaseDir", dir + "/missing"}});
  EXPECT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  // An empty form fails the check because it gives no DatabaseDir.
  EXPECT_TRUE(CheckSettings(c_, "sqliteSettingsDB", {}));
}

TEST_F(SettingsDbFacadeTest, CheckBlock) {
  auto block = GetCheckSettingsBlock(c_, "sqliteSettingsDB");
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 1u);
  // The rendered element must contain the plugin's check-button label.
  EXPECT_NE(plaztk::elements::Render(block->front(), 0).find("Проверить доступность"),
            std::string::npos);
  auto wrong = GetCheckSettingsBlock(c_, "pwDB");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(commerr::Is(wrong.error(), osteltypes::ErrUnknownResultType));
}

TEST_F(SettingsDbFacadeTest, OpenFailureIsReturned) {
  // An absent absolute folder passes SetSettings, so the save succeeds and the failure appears
  // only when the next pass opens it.
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", root_ + "/absent"}}));
  auto db = GetSettingsDb(NewPass());
  ASSERT_FALSE(db);
  EXPECT_TRUE(commerr::IsTracedError(db.error()));
  // An entry with no parameters, set in memory only, makes Open fail with the plugin's
  // missing-parameter error.
  cfg::SetSettingsDB(cfg::SettingsDB{"sqliteSettingsDB", {}});
  db = GetSettingsDb(NewPass());
  ASSERT_FALSE(db);
  EXPECT_TRUE(commerr::Is(db.error(), sq::ErrGlobalParamNotSet));
}

// What the pass set-up does with these pieces: the first pass on a fresh file writes the
// defaults, later passes keep what the file holds.
TEST_F(SettingsDbFacadeTest, PassesOverARealFile) {
  ASSERT_FALSE(SaveSettingsDb(c_, "sqliteSettingsDB", {{"DatabaseDir", data_}}));
  // Pass 0 writes the defaults and sets a value; pass 1 must read that value back, so the set-up
  // keeps what the file already holds.
  for (int pass = 0; pass < 2; ++pass) {
    c_ = NewPass();
    auto db = GetSettingsDb(c_);
    ASSERT_TRUE(db) << db.error().Text();
    cv_->Settings = *db;
    ASSERT_FALSE(cfg::InitSettingsIfFirstStart(c_));
    auto tree = ctx_funcs::GetCtxParams(c_);
    // Both checks read defaults written by InitSettingsIfFirstStart: listen port 25 and a retry
    // strategy of 9 entries.
    EXPECT_EQ(tree->SMTP->PlainListenPort.MustGet(c_), 25);
    EXPECT_EQ(tree->Queue->RetryStrategy.MustGet(c_).size(), 9u);
    if (pass == 0)
      tree->Auth->Security.MaxFailedAuthAttempts.MustSet(c_, 10);
    else
      EXPECT_EQ(tree->Auth->Security.MaxFailedAuthAttempts.MustGet(c_), 10);
    // Each pass closes its database, so the next pass opens the file afresh.
    ASSERT_FALSE(cv_->Settings->Close(c_));
  }
}

}  // namespace
}  // namespace plugins::actions::settingsdb
