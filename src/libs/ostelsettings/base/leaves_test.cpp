/*
 * Tests the typed settings leaves against a real SQLite settings database, opened in a fresh
 * temporary directory for each test. Each test gets a CtxValuesStruct whose Settings field points
 * at the opened plugin. The leaves are built over that struct, so every Get, Set, Append, Exclude
 * and Del goes through the plugin. The tests cover the zero values of unwritten keys and that each
 * leaf type writes its own key. They also cover SetFromWeb parsing, partial list appends when a
 * row is refused, and the errors returned or thrown when the plugin is closed, absent, or the
 * context values are gone.
 */
#include "libs/ostelsettings/base/leaves.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace ostelsettings::base {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;

// Each test gets its own database directory and context, so keys written in one test are never
// seen by another.
class LeavesTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so tmpl.data() must be a writable buffer. cv_->Settings
  // is assigned only after Open reports no error.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "leaves_test_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    cv_ = std::make_shared<osteltypes::CtxValuesStruct>();
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv_);
    db_ = plugins::modules::settingsdb::sqlite::New();
    // Open returns an error value that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", dir_}}));
    cv_->Settings = db_;
  }
  // The Close result is ignored because FailuresOfThePlugin has already closed the plugin by the
  // time TearDown runs.
  void TearDown() override {
    (void)db_->Close(c_);
    fs::remove_all(dir_);
  }
  // Refuses every value row holding the given text, to make writes fail.
  void Refuse(const std::string& text) {
    // Opens a second connection to the plugin's file; the trigger only takes effect if this name
    // matches the file the plugin creates in DatabaseDir.
    auto raw = ::sqlite::Db::Open(dir_ + "/settingsdb.sqlite3");
    ASSERT_TRUE(raw);
    // The trigger aborts any insert into param_values whose str_value equals the text, so a write
    // of that one string fails with "refused" while other strings still insert.
    ASSERT_FALSE(
        (*raw)->Exec("create trigger refuse before insert on param_values when "
                     "new.str_value = '" +
                     text + "' begin select raise(abort, 'refused'); end"));
  }

  // Temporary directory made in SetUp and removed with its contents in TearDown.
  std::string dir_;
  // Owns the context values; leaves are handed cv_, and the orphan case below shows a leaf over an
  // empty weak reference fails, so this owner must stay alive.
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_;
  std::shared_ptr<osteltypes::SettingsDbPlugin> db_;
  // Background context carrying cv_, passed to every leaf call.
  ctx::Context c_;
};

// Unwritten keys read as the zero value of their type rather than as an error, and Contains on an
// absent list is false.
TEST_F(LeavesTest, NeverWrittenReadsZero) {
  EXPECT_EQ(*NewInt64(cv_, "I").Get(c_), 0);
  EXPECT_EQ(*NewBool(cv_, "B").Get(c_), false);
  EXPECT_EQ(*NewString(cv_, "S").Get(c_), "");
  EXPECT_TRUE(NewStringList(cv_, "SL").Get(c_)->empty());
  EXPECT_TRUE(NewInt64List(cv_, "IL").Get(c_)->empty());
  EXPECT_FALSE(NewStringList(cv_, "SL").Contains(c_, "x"));
}

// Writes through the leaves and reads back through the plugin directly, proving each leaf uses its
// own key and type.
TEST_F(LeavesTest, EveryTypeWritesItsOwnKey) {
  auto b = NewBool(cv_, "B");
  auto i = NewInt64(cv_, "I");
  auto s = NewString(cv_, "S");
  auto sl = NewStringList(cv_, "SL");
  auto il = NewInt64List(cv_, "IL");
  b.MustSet(c_, true);
  i.MustSet(c_, 42);
  s.MustSet(c_, "text");
  sl.MustSet(c_, {"a", "b"});
  il.MustSet(c_, {3, 4});
  EXPECT_TRUE(*db_->GetBool(c_, "B"));
  EXPECT_EQ(*db_->GetInt(c_, "I"), 42);
  EXPECT_EQ(*db_->GetString(c_, "S"), "text");
  EXPECT_EQ(*db_->GetStringList(c_, "SL"), (Strings{"a", "b"}));
  EXPECT_EQ(*db_->GetIntList(c_, "IL"), (Ints{3, 4}));
  EXPECT_TRUE(b.MustGet(c_));
  EXPECT_EQ(i.MustGet(c_), 42);
  EXPECT_EQ(s.MustGet(c_), "text");
  EXPECT_EQ(sl.MustGet(c_), (Strings{"a", "b"}));
  EXPECT_EQ(il.MustGet(c_), (Ints{3, 4}));

  // After Append the list is {a,b,c,d}; Exclude drops every listed value present, leaving {b,d}.
  ASSERT_FALSE(sl.Append(c_, "c", std::string("d")));
  ASSERT_FALSE(sl.Exclude(c_, {"a", "c"}));
  EXPECT_EQ(sl.MustGet(c_), (Strings{"b", "d"}));
  EXPECT_TRUE(sl.Contains(c_, "d"));
  // {3,4} plus 5 and 6 gives {3,4,5,6}; excluding 3 leaves {4,5,6}.
  il.MustAppend(c_, 5, 6);
  il.MustExclude(c_, 3);
  EXPECT_EQ(il.MustGet(c_), (Ints{4, 5, 6}));
  EXPECT_TRUE(il.Contains(c_, 6));

  // After deletion each read returns the zero value again, as for a key never written.
  b.MustDel(c_);
  i.MustDel(c_);
  ASSERT_FALSE(s.Del(c_));
  sl.MustDel(c_);
  EXPECT_FALSE(*b.Get(c_));
  EXPECT_EQ(*i.Get(c_), 0);
  EXPECT_EQ(*s.Get(c_), "");
  EXPECT_TRUE(sl.Get(c_)->empty());
}

// Bool accepts only the exact text "on", so each text in the loop turns a stored true into false.
TEST_F(LeavesTest, SetFromWeb) {
  auto b = NewBool(cv_, "B");
  for (const char* text : {"On", "true", "1", ""}) {
    b.MustSet(c_, true);
    b.SetFromWeb(c_, text);
    EXPECT_FALSE(b.MustGet(c_)) << text;
  }
  b.SetFromWeb(c_, "on");
  EXPECT_TRUE(b.MustGet(c_));

  auto i = NewInt64(cv_, "I");
  i.SetFromWeb(c_, "25");
  EXPECT_EQ(i.MustGet(c_), 25);
  // A leading blank makes WebInt64 fail, so SetFromWeb throws a traced error and the stored 25 is
  // left as it was.
  Error err = noerrors::PanicToError([&] { i.SetFromWeb(c_, " 26"); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_EQ(i.MustGet(c_), 25);

  auto s = NewString(cv_, "S");
  s.SetFromWeb(c_, "  host.example \r\n");
  EXPECT_EQ(s.MustGet(c_), "host.example");

  auto sl = NewStringList(cv_, "SL");
  // " Alpha \r" is trimmed to "Alpha" and lowered to "alpha"; the empty line is dropped; "B eta"
  // loses its inner blank and becomes "beta".
  sl.SetFromWeb(c_, " Alpha \r\n\nB eta");
  EXPECT_EQ(sl.MustGet(c_), (Strings{"alpha", "beta"}));
  // An empty text stores an empty list, replacing the two values.
  sl.SetFromWeb(c_, "");
  EXPECT_TRUE(sl.MustGet(c_).empty());

  auto il = NewInt64List(cv_, "IL");
  // "1 800" becomes 1800; "-5" has a sign and "abc" has letters, so both lines are dropped, as are
  // the empty lines.
  il.SetFromWeb(c_, "300\n1 800\n-5\nabc\n\n");
  EXPECT_EQ(il.MustGet(c_), (Ints{300, 1800}));
}

// With "b" refused, Append returns a traced error and the list holds only "a"; "c" is not stored.
TEST_F(LeavesTest, AppendStopsAtFirstFailure) {
  Refuse("b");
  auto sl = NewStringList(cv_, "SL");
  Error err = sl.Append(c_, "a", "b", "c");
  ASSERT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_EQ(sl.MustGet(c_), (Strings{"a"}));
  // Must forms throw the same traced error.
  Error thrown = noerrors::PanicToError([&] { sl.MustAppend(c_, "b"); });
  EXPECT_EQ(commerr::UnTrace(thrown).Text(), "refused");
  // SetFromWeb fails on "b" and the list keeps {"a"}; "x" is not kept either.
  thrown = noerrors::PanicToError([&] { sl.SetFromWeb(c_, "x\nb"); });
  EXPECT_EQ(commerr::UnTrace(thrown).Text(), "refused");
  EXPECT_EQ(sl.MustGet(c_), (Strings{"a"}));
}

// After Close, reads return a traced EmptyPoolErr, Set returns an error, Contains degrades to
// false and every Must form throws.
TEST_F(LeavesTest, FailuresOfThePlugin) {
  auto i = NewInt64(cv_, "I");
  auto sl = NewStringList(cv_, "SL");
  ASSERT_FALSE(db_->Close(c_));
  auto r = i.Get(c_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), plugins::modules::settingsdb::sqlite::EmptyPoolErr));
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
  EXPECT_TRUE(i.Set(c_, 1));
  EXPECT_FALSE(sl.Contains(c_, "x"));
  EXPECT_TRUE(noerrors::PanicToError([&] { i.MustGet(c_); }));
  EXPECT_TRUE(noerrors::PanicToError([&] { i.MustSet(c_, 1); }));
  EXPECT_TRUE(noerrors::PanicToError([&] { i.MustDel(c_); }));

  // Without a settings database in the pass at all.
  cv_->Settings = nullptr;
  // With no plugin in the context values, calls fail with ErrSettingsDbNotOpen instead of a plugin
  // error.
  EXPECT_TRUE(commerr::Is(i.Get(c_).error(), ErrSettingsDbNotOpen));
  EXPECT_TRUE(commerr::Is(sl.Append(c_, "x"), ErrSettingsDbNotOpen));
  EXPECT_FALSE(sl.Contains(c_, "x"));
  // Nor any context values (the pass is gone).
  auto orphan = NewString(std::weak_ptr<osteltypes::CtxValuesStruct>(), "S");
  // A leaf over an empty weak reference reports the same ErrSettingsDbNotOpen.
  EXPECT_TRUE(commerr::Is(orphan.Get(c_).error(), ErrSettingsDbNotOpen));
}

}  // namespace
}  // namespace ostelsettings::base
