/*
 * Tests the misc facade in three states. An empty pass environment gives an empty list, and Web
 * fails with a traced no-such-plugin error. One added fake plugin is listed as the very object
 * added and answers Web. An object stored under the misc type that lacks the misc interface makes
 * both lookup and listing fail.
 */
#include "plugins/actions/misc/misc.h"

#include <gtest/gtest.h>

#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::actions::misc {
namespace {

using osteltypes::testing::FakeMisc;
using ostel_testing::PassEnv;

TEST(Misc, NoMiscPlugins) {
  PassEnv env;
  auto list = GetMiscList(env.c);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto page = Web(env.c, "tool", "index", {});
  ASSERT_FALSE(page);
  EXPECT_TRUE(commerr::Is(page.error(), osteltypes::ErrPluginsNoSuchPlugin));
  EXPECT_TRUE(commerr::IsTracedError(page.error()));
}

TEST(Misc, OneMiscPlugin) {
  PassEnv env;
  auto tool = env.Add(std::make_shared<FakeMisc>("tool"));
  auto list = GetMiscList(env.c);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].get(), static_cast<osteltypes::MiscPlugin*>(tool.get()));
  // The expected text is the fake's reply for plugin "tool" and action "index", so it shows the
  // call reached the named plugin with the action unchanged.
  EXPECT_EQ(std::any_cast<std::string>(*Web(env.c, "tool", "index", {})), "tool||index");
}

TEST(Misc, UnsupportedInterface) {
  PassEnv env;
  auto lax = std::make_shared<osteltypes::testing::LaxPool>();
  // The lax pool accepts a plain plugin under the misc type, so the pool lookup succeeds and only
  // the cast to the misc interface can fail.
  lax->Put("odd", osteltypes::kMisc,
           std::make_shared<osteltypes::testing::FakePlain>("odd", osteltypes::kMisc));
  env.cv->Plugins = lax;
  EXPECT_TRUE(
      commerr::Is(getPlugin(env.c, "odd").error(), osteltypes::ErrUnsupportedPluginInterface));
  EXPECT_TRUE(commerr::Is(GetMiscList(env.c).error(), osteltypes::ErrUnsupportedPluginInterface));
}

}  // namespace
}  // namespace plugins::actions::misc
