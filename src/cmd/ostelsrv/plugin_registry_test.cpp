// The server's own plugins filed into a pass's pool, as a pass starts.
#include "cmd/ostelsrv/plugin_registry.h"

#include <gtest/gtest.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/errors.h"
#include "plugins/load_plugins.h"
#include "types/plugin_pool.h"

namespace ostelsrv {
namespace {

TEST(PluginRegistry, NormalStartFilesEveryPluginByType) {
  auto [pass, end] = ctx::WithCancel(ctx::Background());
  // The pass ends as the server's do, so that the plugins let go of it.
  struct Ending {
    ctx::CancelFunc end;
    ~Ending() { end(); }
  } ending{end};
  const ctx::Context c =
      ctx_funcs::SetCtxValues(pass, std::make_shared<osteltypes::CtxValuesStruct>());
  ASSERT_FALSE(plugins::LoadPlugins(c, PluginRegistry()));
  auto pool = ctx_funcs::GetCtxValues(c)->Plugins;
  // The registry's eight plugins give two of each type, and none are misc.
  EXPECT_EQ(pool->UserDBPluginCount(c), 2);
  EXPECT_EQ(pool->MailstoragePluginCount(c), 2);
  EXPECT_EQ(pool->SmtpQueuePluginCount(c), 2);
  EXPECT_EQ(pool->SettingsDbPluginCount(c), 2);
  EXPECT_EQ(pool->MiscPluginCount(c), 0);

  auto names = pool->GetPluginNamesDesc(c, osteltypes::kSettingsDB);
  ASSERT_EQ(names.size(), 2u);
  // The names come back in descending order, so pgsqlSettingsDB comes before sqliteSettingsDB.
  EXPECT_EQ(names[0].first, "pgsqlSettingsDB");
  EXPECT_EQ(names[1].first, "sqliteSettingsDB");
  EXPECT_TRUE(pool->GetPluginNamesDesc(c, osteltypes::kMisc).empty());

  // A name is looked up within one type only. pgStorage is filed as a mail storage, so asking for
  // it as a user database fails with ErrPluginsNoSuchPlugin.
  auto wrong_type = pool->Get(c, "pgStorage", osteltypes::kUserDB);
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(commerr::Is(wrong_type.error(), osteltypes::ErrPluginsNoSuchPlugin));
  EXPECT_EQ(commerr::UnTrace(wrong_type.error()).Text(), "plugin not found");
  auto ok = pool->Get(c, "pgStorage", osteltypes::kMailstorage);
  ASSERT_TRUE(ok);
  EXPECT_NE(osteltypes::As<osteltypes::MailstoragePlugin>(*ok), nullptr);
  // A type value of 5 makes both Get and GetAll fail, while a known type with no plugins gives an
  // empty list from GetAll.
  EXPECT_FALSE(pool->Get(c, "pgStorage", 5));
  EXPECT_FALSE(pool->GetAll(c, 5));
  EXPECT_EQ(pool->GetAll(c, osteltypes::kMisc)->size(), 0u);

  // An action name the plugin lacks comes back as the error ErrDoActionNotFound.
  auto r = (*ok)->Do(c, "no_such_action", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), osteltypes::ErrDoActionNotFound));
}

}  // namespace
}  // namespace ostelsrv
