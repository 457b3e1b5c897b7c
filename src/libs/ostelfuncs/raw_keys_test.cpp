/*
 * Tests the throwing helpers against a SQLite settings database opened in a fresh temporary
 * directory for each test. One test checks that values round-trip under "|"-joined keys and that
 * keys never written read as zero values. Another closes the database and checks that each
 * throwing helper raises an error which PanicToError turns back into the plugin's EmptyPoolErr,
 * with a raw_keys frame on its trace. A third checks that a bare background context is treated as
 * a programming fault.
 */
#include "libs/ostelfuncs/raw_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace ostelfuncs {
namespace {

namespace fs = std::filesystem;

class RawKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "raw_keys_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's own buffer and returns that buffer, which dir_ then
    // copies.
    dir_ = ::mkdtemp(tmpl.data());
    cv_ = std::make_shared<osteltypes::CtxValuesStruct>();
    // c_ is built from the shared cv_, so the plugin assigned on the next line is the one the
    // helpers find through c_.
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv_);
    cv_->Settings = plugins::modules::settingsdb::sqlite::New();
    // Open reports success with an empty (false) error; DatabaseDir points it at the temporary
    // directory.
    ASSERT_FALSE(cv_->Settings->Open(c_, {{"DatabaseDir", dir_}}));
  }
  void TearDown() override {
    (void)cv_->Settings->Close(c_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_;
  ctx::Context c_;
};

TEST_F(RawKeysTest, RoundTripsUnderCompoundKeys) {
  const std::string k = "UserDBProviders|src1|Name";
  // A key never written reads as an empty text, not as an error.
  EXPECT_EQ(MustGetString(c_, k), "");
  EXPECT_EQ(MustGetInt(c_, "never|written"), 0);
  EXPECT_FALSE(MustGetBool(c_, "never|written"));
  EXPECT_TRUE(MustGetStringList(c_, "never|written").empty());
  EXPECT_TRUE(MustGetIntList(c_, "never|written").empty());

  MustSetString(c_, k, "Main");
  MustSetInt(c_, "n|1", -3);
  MustSetBool(c_, "b|1", true);
  EXPECT_EQ(MustGetString(c_, k), "Main");
  EXPECT_EQ(MustGetInt(c_, "n|1"), -3);
  EXPECT_TRUE(MustGetBool(c_, "b|1"));
  // The helpers have no int-list setter, so the list is written through the plugin directly and
  // read back through the helper.
  ASSERT_FALSE(cv_->Settings->SetIntList(c_, "il", {1, 2}));
  EXPECT_EQ(MustGetIntList(c_, "il"), (std::vector<int64_t>{1, 2}));

  StringListMustAppend(c_, "MailStorages", "example.org");
  StringListMustAppend(c_, "MailStorages", "example.net");
  EXPECT_TRUE(StrListContains(c_, "MailStorages", "example.net"));
  // Excluding example.org from the two-element list leaves only example.net.
  StringListMustExclude(c_, "MailStorages", "example.org");
  EXPECT_EQ(MustGetStringList(c_, "MailStorages"), (std::vector<std::string>{"example.net"}));
  MustDel(c_, k);
  EXPECT_EQ(MustGetString(c_, k), "");
}

TEST_F(RawKeysTest, UnreachableDatabase) {
  // Once closed, StrListContains answers false where every other helper throws.
  ASSERT_FALSE(cv_->Settings->Close(c_));
  EXPECT_FALSE(StrListContains(c_, "k", "v"));
  struct Case {
    const char* name;
    std::function<void()> fn;
  } cases[] = {
      {"MustSetString", [&] { MustSetString(c_, "k", "v"); }},
      {"MustGetString", [&] { MustGetString(c_, "k"); }},
      {"MustGetInt", [&] { MustGetInt(c_, "k"); }},
      {"MustSetInt", [&] { MustSetInt(c_, "k", 1); }},
      {"MustGetBool", [&] { MustGetBool(c_, "k"); }},
      {"MustSetBool", [&] { MustSetBool(c_, "k", true); }},
      {"MustDel", [&] { MustDel(c_, "k"); }},
      {"MustGetIntList", [&] { MustGetIntList(c_, "k"); }},
      {"MustGetStringList", [&] { MustGetStringList(c_, "k"); }},
      {"StringListMustAppend", [&] { StringListMustAppend(c_, "k", "v"); }},
      {"StringListMustExclude", [&] { StringListMustExclude(c_, "k", "v"); }},
  };
  for (const auto& tc : cases) {
    // PanicToError catches the helper's Panic and hands back the error it carried.
    commerr::Error err = noerrors::PanicToError(tc.fn);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_TRUE(commerr::IsTracedError(err)) << tc.name;
    // commerr::Is sees through the trace to the pool's own error.
    EXPECT_TRUE(commerr::Is(err, plugins::modules::settingsdb::sqlite::EmptyPoolErr)) << tc.name;
    // This file's frame is on the trace.
    auto frames = commerr::Frames(err);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
      return f.find("raw_keys") != std::string::npos;
    })) << tc.name;
  }
}

// No fixture: ctx::Background() carries no context values, so even StrListContains, which
// otherwise never throws, must throw.
TEST(RawKeys, ContextWithoutValuesIsAFault) {
  EXPECT_THROW(MustGetString(ctx::Background(), "k"), commerr::Panic);
  EXPECT_THROW(StrListContains(ctx::Background(), "k", "v"), commerr::Panic);
}

}  // namespace
}  // namespace ostelfuncs
