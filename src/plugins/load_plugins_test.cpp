/*
 * Tests LoadPlugins against two cases: objects whose name or type can't be read must be left out
 * of the pool and never initialised, and a missing essential plugin type must be reported by the
 * first missing type in a fixed order, as the bare error object. EndingPass supplies a cancellable
 * context that is cancelled when it goes out of scope, and PassContext a plain one. Unreadable is
 * a MiscPlugin stub whose GetName or GetPType can be made to fail and which counts its Init calls.
 */
#include "plugins/load_plugins.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/errobjs/errobjs.h"
#include "libs/osteltypes/errors.h"
#include "plugins/scaffold.h"

namespace {

using osteltypes::PluginPtr;

// A fresh context with its own empty values, so each LoadPlugins call builds and stores a pool
// that no other case sees.
ctx::Context PassContext() {
  return ctx_funcs::SetCtxValues(ctx::Background(),
                                 std::make_shared<osteltypes::CtxValuesStruct>());
}

// A pass that ends as the server's does: its context is cancelled, and plugins let go of it.
struct EndingPass {
  // Declared before c because members initialise in declaration order and c is built on
  // base.first.
  std::pair<ctx::Context, ctx::CancelFunc> base = ctx::WithCancel(ctx::Background());
  ctx::Context c =
      ctx_funcs::SetCtxValues(base.first, std::make_shared<osteltypes::CtxValuesStruct>());
  // Calling the cancel function on destruction ends the pass the same way the server does.
  ~EndingPass() { base.second(); }
};

// A plugin whose name or type cannot be read; it counts the calls of its Init.
class Unreadable final : public osteltypes::MiscPlugin {
 public:
  // name_ok false makes GetName fail, and a ptype of 0 makes GetPType fail.
  Unreadable(bool name_ok, int ptype) : name_ok_(name_ok), ptype_(ptype) {}
  int inits = 0;

  commerr::Result<std::string> GetName(const ctx::Context&) override {
    if (name_ok_) return std::string("unreadable");
    return commerr::Err(commerr::New("name unreadable"));
  }
  commerr::Result<int> GetPType(const ctx::Context&) override {
    if (ptype_) return ptype_;
    return commerr::Err(commerr::New("type unreadable"));
  }
  // The comma expression counts the call and still returns true, so a non-zero count shows that a
  // skipped plugin was initialised.
  bool Init(const ctx::Context&) override { return ++inits, true; }
  commerr::Error DelSettings(const ctx::Context&, const std::string&) override { return {}; }
  commerr::Result<std::any> Do(const ctx::Context&, std::string_view, osteltypes::DoArgs) override {
    return std::any();
  }
  commerr::Result<std::string> GetDesc(const ctx::Context&) override { return std::string(); }
  commerr::Result<osteltypes::SettingsDescriptor> GetEmptySettings(const ctx::Context&) override {
    return osteltypes::SettingsDescriptor();
  }
  commerr::Result<osteltypes::SettingsDescriptor> GetSettings(const ctx::Context&,
                                                              const std::string&) override {
    return osteltypes::SettingsDescriptor();
  }
  commerr::Result<std::string> GetVersion(const ctx::Context&) override { return std::string(); }
  bool IsShared(const ctx::Context&) override { return false; }
  commerr::Error SetSettings(const ctx::Context&, const std::string&,
                             const osteltypes::FormValues&) override {
    return {};
  }
  commerr::Result<std::any> Web(const ctx::Context&, const std::string&, const std::string&,
                                const osteltypes::FormValues&) override {
    return std::any();
  }
  bool WebExists(const ctx::Context&) override { return false; }

 private:
  bool name_ok_;
  int ptype_;
};

TEST(LoadPlugins, PluginWithUnreadableNameOrTypeIsSkipped) {
  auto no_name = std::make_shared<Unreadable>(false, osteltypes::kUserDB);
  // Its name reads as "unreadable", but type 0 takes the error branch of GetPType.
  auto no_type = std::make_shared<Unreadable>(true, 0);
  std::vector<PluginPtr> objs{no_name, no_type};
  // One scaffold per type from kUserDB through kSettingsDB gives every essential type a plugin, so
  // LoadPlugins succeeds and only the skipping is tested.
  for (int t = osteltypes::kUserDB; t <= osteltypes::kSettingsDB; ++t)
    objs.push_back(plugins::NewScaffold({"p" + std::to_string(t), "d", "1", t, false, false}));
  EndingPass pass;
  const ctx::Context& c = pass.c;
  ASSERT_FALSE(plugins::LoadPlugins(c, objs));
  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  // no_name claims the user-database type but is skipped, so only the scaffold for that type is
  // counted.
  EXPECT_EQ(pool->UserDBPluginCount(c), 1);
  EXPECT_EQ(pool->MiscPluginCount(c), 0);
  // no_type is filed nowhere, not even under its readable name.
  EXPECT_FALSE(pool->Get(c, "unreadable", osteltypes::kMisc));
  EXPECT_EQ(no_name->inits, 0);
  EXPECT_EQ(no_type->inits, 0);
}

TEST(LoadPlugins, MissingEssentialTypeIsReportedInOrder) {
  // Builds scaffolds named p0, p1, … with one for each given type. The cases show types 1 to 4 as
  // the user-database, mail-storage, SMTP-queue and settings-database types.
  auto only = [](std::initializer_list<int> types) {
    std::vector<PluginPtr> objs;
    int i = 0;
    for (int t : types)
      objs.push_back(plugins::NewScaffold({"p" + std::to_string(i++), "d", "1", t, false, false}));
    return objs;
  };
  struct Case {
    std::vector<PluginPtr> objs;
    commerr::Error want;
  } cases[] = {
      {only({2, 3, 4}), errobjs::ErrPluginsUserDBNotLoadedAny},
      {only({1, 3, 4}), errobjs::ErrPluginsMailstorageNotLoadedAny},
      {only({1, 2, 4}), errobjs::ErrPluginsSmtpQueueNotLoadedAny},
      {only({1, 2, 3}), errobjs::ErrPluginsSettingsDbNotLoadedAny},
      {only({}), errobjs::ErrPluginsUserDBNotLoadedAny},
  };
  for (auto& c : cases) {
    commerr::Error e = plugins::LoadPlugins(PassContext(), c.objs);
    // EXPECT_EQ compares against the bare error object, so a wrapped or traced return would fail
    // here.
    EXPECT_EQ(e, c.want) << "returned untraced: " << e.Text();
  }
  EXPECT_EQ(errobjs::ErrPluginsSmtpQueueNotLoadedAny.Text(), "no smtp queue plugins loaded");
}

}  // namespace
