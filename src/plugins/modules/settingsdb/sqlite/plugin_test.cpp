/*
 * Tests the SQLite settings database plugin through its public interface: its identity values, the
 * settings forms, the Do actions, the folder rules that the check action and SetSettings share,
 * and the lock registry's own cases. Tests that touch the file system work in a fresh temporary
 * folder from ScratchDir, which is removed with everything in it when the test ends. Tests that
 * read the loaded settings or the configuration call Open first and Close at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/errors.h"
#include "libs/plaztk/elements/elements.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::settingsdb::sqlite {
namespace {

namespace fs = std::filesystem;
using osteltypes::SettingsDescriptor;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "settingsdb_plugin_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the writable buffer with a unique name and creates
    // that folder.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// GetEmptySettings fills the folder field from the context's DataDir, so the tests build a context
// that carries one.
ctx::Context PassContext(const std::string& data_dir) {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->DataDir = data_dir;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

// Columns of a form row: 0 the kind, 1 the field name, 2 the label, 3 the value. get returns null
// for a cell that is not text, so a wrong cell fails the comparison instead of crashing.
std::string RowText(const SettingsDescriptor& d, size_t row, size_t col) {
  const auto* s = d.at(row).at(col).get<std::string>();
  return s ? *s : "<not a text>";
}

TEST(SqlitePluginIdentity, Values) {
  auto p = New();
  auto c = ctx::Background();
  EXPECT_EQ(*p->GetName(c), "sqliteSettingsDB");
  EXPECT_EQ(*p->GetDesc(c), "SQLite settings database");
  EXPECT_EQ(*p->GetVersion(c), "1.0.0");
  EXPECT_EQ(*p->GetPType(c), 4);
  EXPECT_FALSE(p->IsShared(c));
  EXPECT_FALSE(p->WebExists(c));
  EXPECT_TRUE(p->Init(c));
  // SetSettings only checks the folder: "/x" is absolute and has no ".." element or control
  // character, so it passes even though it need not exist.
  EXPECT_FALSE(p->SetSettings(c, "", {{"DatabaseDir", "/x"}}));
  Error del = p->DelSettings(c, "");
  ASSERT_TRUE(del);
  EXPECT_EQ(commerr::UnTrace(del).Text(), "not implemented");
  auto web = p->Web(c, "", "x", {});
  ASSERT_FALSE(web);
  EXPECT_EQ(commerr::UnTrace(web.error()).Text(), "not implemented");
}

TEST(SqlitePluginForms, EmptyFormShowsDataDirAndLoadedShowsOpenFolder) {
  ScratchDir dir;
  auto p = NewWithClock(SystemUnixNow);
  auto c = PassContext("/srv/ostel/data");
  auto empty = p->GetEmptySettings(c);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  ASSERT_EQ(empty->at(0).size(), 4u);
  EXPECT_EQ(*empty->at(0)[0].get<int64_t>(), osteltypes::kSettingText);
  EXPECT_EQ(RowText(*empty, 0, 1), "DatabaseDir");
  EXPECT_EQ(RowText(*empty, 0, 2), "Путь до каталога с БД параметров");
  EXPECT_EQ(RowText(*empty, 0, 3), "/srv/ostel/data");

  // Open and Close return an Error that is false on success. GetSettings then shows the opened
  // folder and ignores the instance name.
  ASSERT_FALSE(p->Open(c, {{"DatabaseDir", dir.path()}}));
  auto loaded = p->GetSettings(c, "ignored");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(RowText(*loaded, 0, 3), dir.path());
  ASSERT_FALSE(p->Close(c));
}

TEST(SqlitePluginDo, ActionsAndConfig) {
  ScratchDir dir;
  auto p = NewWithClock(SystemUnixNow);
  auto c = PassContext(dir.path());
  ASSERT_FALSE(p->Open(c, {{"DatabaseDir", dir.path()}}));
  auto cfg = p->Do(c, "get_config", {});
  ASSERT_TRUE(cfg);
  const auto* j = std::any_cast<nlohmann::ordered_json>(&*cfg);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->dump(), nlohmann::ordered_json({{"DatabaseDir", dir.path()}}).dump());
  // Do handles get_config before the table lookup, and names must match exactly, so upper case and
  // the empty name are not found. That is also why DoActions holds only two entries.
  for (const char* name : {"GET_CONFIG", "nope", ""}) {
    auto r = p->Do(c, name, {});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrDoActionNotFound)) << name;
  }
  EXPECT_EQ(SqliteSettingsDb::DoActions().size(), 2u);
  ASSERT_FALSE(p->Close(c));
}

TEST(SqlitePluginDo, CheckBlock) {
  auto p = New();
  auto r = p->Do(ctx::Background(), "get_check_block", {{"ignored", std::string("x")}});
  ASSERT_TRUE(r);
  const auto* block = std::any_cast<plaztk::elements::Els>(&*r);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->size(), 1u);
  std::string html = plaztk::elements::Render(block->front(), 0);
  // rfind with position 0 checks that the rendering starts with this prefix.
  EXPECT_EQ(html.rfind("<tr>\n    <td>\n\n    </td>\n    <td>\n        <button ", 0), 0u) << html;
  EXPECT_NE(html.find("class=\"btn btn-outline-success btn-block\""), std::string::npos);
  EXPECT_NE(html.find(">Проверить доступность</button>"), std::string::npos);
  EXPECT_NE(html.find("getElementById(&#39;form&#39;)"), std::string::npos);
  EXPECT_NE(html.find("settingsdb_check"), std::string::npos);
  EXPECT_NE(html.find("(this);"), std::string::npos);
}

TEST(SqlitePluginDo, Check) {
  ScratchDir dir;
  auto p = New();
  auto c = ctx::Background();
  // Check fails on the first three cases because the argument is missing, is an int that the
  // any_cast to string cannot read, or names a folder that does not exist. The 6-byte string keeps
  // its NUL, which is below 0x20 and is refused as a control character. The trailing slash of
  // "again" is removed by JoinClean.
  struct Case {
    const char* name;
    osteltypes::DoArgs args;
    bool ok;
  } cases[] = {
      {"missing", {}, false},
      {"not a text", {{"DatabaseDir", 5}}, false},
      {"no such folder", {{"DatabaseDir", dir.path() + "/none"}}, false},
      {"NUL", {{"DatabaseDir", std::string("/tmp\0x", 6)}}, false},
      {"writable", {{"DatabaseDir", dir.path()}}, true},
      {"again", {{"DatabaseDir", dir.path() + "/"}}, true},
  };
  for (auto& tc : cases) {
    auto r = p->Do(c, "check", tc.args);
    EXPECT_EQ(bool(r), tc.ok) << tc.name << (r ? "" : ": " + r.error().Text());
    if (r) {
      // On success Check returns an empty std::any.
      EXPECT_FALSE(r->has_value()) << tc.name;
    }
  }
  auto missing = p->Do(c, "check", {});
  EXPECT_EQ(commerr::UnTrace(missing.error()).Text(), "global plugin parameter not set");
  // Check leaves its scratch file behind but never creates the settings file itself.
  EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "temp.sqlite3"));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "settingsdb.sqlite3"));

  // A foo_bar left behind is tolerated.
  {
    // Check drops its table, so this creates one to stand for a leftover. Check's "create table if
    // not exists" then accepts it.
    auto raw = ::sqlite::Db::Open(dir.path() + "/temp.sqlite3");
    ASSERT_TRUE(raw);
    ASSERT_FALSE((*raw)->Exec("create table foo_bar(id integer primary key, name text not null)"));
  }
  EXPECT_TRUE(p->Do(c, "check", {{"DatabaseDir", dir.path()}}));
}

// Folders typed by the administrator: the check and the save refuse the same ones, say
// why, and write nothing.
TEST(SqlitePluginDo, CheckAndSaveRefuseOddFolders) {
  ScratchDir dir;
  auto p = New();
  auto c = ctx::Background();
  std::string sub = dir.path() + "/sub";
  fs::create_directory(sub);
  // "./"+sub starts with '.' rather than '/', so it is refused as not absolute. The two ".." cases
  // are caught by the element-by-element scan.
  struct Case {
    std::string dir, why;
  } cases[] = {
      {"", "absolute"},
      {"sub", "absolute"},
      {"./" + sub, "absolute"},
      {sub + "/..", "\"..\""},
      {sub + "/../sub", "\"..\""},
      {sub + "\n", "control character"},
      {sub + "\x7f", "control character"},
      {std::string("/tmp\0x", 6), "control character"},
  };
  for (auto& tc : cases) {
    auto r = p->Do(c, "check", {{"DatabaseDir", tc.dir}});
    ASSERT_FALSE(r) << tc.dir;
    EXPECT_TRUE(commerr::Is(r.error(), ErrInvalidDatabaseDir)) << tc.dir;
    EXPECT_NE(r.error().Text().find(tc.why), std::string::npos) << r.error().Text();
    Error saved = p->SetSettings(c, "", {{"DatabaseDir", tc.dir}});
    EXPECT_TRUE(commerr::Is(saved, ErrInvalidDatabaseDir)) << tc.dir;
  }
  EXPECT_TRUE(fs::is_empty(sub));
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "temp.sqlite3"));
  EXPECT_TRUE(commerr::Is(p->SetSettings(c, "", {}), ErrGlobalParamNotSet));
  // "..x" is a whole element that is not "..", so it is accepted.
  EXPECT_FALSE(p->SetSettings(c, "", {{"DatabaseDir", sub + "/..x/"}}));
}

// Locking, unlocking, waiting and release at the holder's end are in the suite both
// settings databases run; these are the SQLite registry's own cases.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override { p_->Init(c_); }
  std::shared_ptr<osteltypes::SettingsDbPlugin> p_ = New();
  ctx::Context c_ = ctx::Background();
};

TEST_F(LocksTest, AContextAlreadyEndedHoldsNoLock) {
  auto [gone, cancel_gone] = ctx::WithCancel(c_);
  cancel_gone();
  // The acquisition's context derives from one that has already ended, so the OnCancel registered
  // in Watch frees the lock at once.
  p_->Lock(gone, 8);
  EXPECT_TRUE(p_->TryLock(c_, 8));
}

// A takes acquisition 1 and Unlock ends its context; B then takes acquisition 2. Expired compares
// the numbers, so an end that belongs to A leaves B holding the lock until cancel_b.
TEST_F(LocksTest, OldWatcherNeverFreesNewHolder) {
  auto [a, cancel_a] = ctx::WithCancel(c_);
  auto [b, cancel_b] = ctx::WithCancel(c_);
  p_->Lock(a, 3);
  p_->Unlock(a, 3);
  p_->Lock(b, 3);
  cancel_a();  // A's acquisition has ended long ago; its end must not touch B's
  EXPECT_FALSE(p_->TryLock(c_, 3));
  cancel_b();
  EXPECT_TRUE(p_->TryLock(c_, 3));
}

// Init replaces the registry, so the lock held in the old one is forgotten and the same type can
// be taken again.
TEST_F(LocksTest, InitStartsAFreshRegistry) {
  EXPECT_TRUE(p_->TryLock(c_, 5));
  p_->Init(c_);
  EXPECT_TRUE(p_->TryLock(c_, 5));
}

}  // namespace
}  // namespace plugins::modules::settingsdb::sqlite
