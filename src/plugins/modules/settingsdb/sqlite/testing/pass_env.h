// A pass context for tests: a real SQLite settings database in a temporary folder, the
// settings tree, and a real plugin pool that tests fill with fakes. Header-only; tests that
// include it link ostel_plugins_modules_settingsdb_sqlite_testing. It lives with the
// settings plugin it opens, so a test that uses it says by its include and its link that
// its pass runs on that plugin; no library target links a plugin for it.
// The namespace is not "testing", which belongs to GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/osteltypes/testing/fake_plugins.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "types/plugin_pool.h"

namespace ostel_testing {

class PassEnv {
 public:
  PassEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostel_pass_env_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
    cv->Debug = true;
    cv->Plugins = pool;
    c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                std::make_shared<ostelsettings::Settings>(cv));
    cv->Settings = plugins::modules::settingsdb::sqlite::New();
    EXPECT_FALSE(dir_.empty());
    EXPECT_FALSE(cv->Settings->Open(c, {{"DatabaseDir", dir_}}));
  }
  ~PassEnv() {
    if (cv->Settings) (void)cv->Settings->Close(c);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PassEnv(const PassEnv&) = delete;
  PassEnv& operator=(const PassEnv&) = delete;

  // Files a fake into the pool under its own name and type.
  template <class P>
  std::shared_ptr<P> Add(std::shared_ptr<P> p) {
    EXPECT_FALSE(pool->Set(c, p->name(), p->ptype(), p));
    return p;
  }
  osteltypes::SettingsDbPlugin& db() { return *cv->Settings; }
  const ostelsettings::Settings& settings() { return *ctx_funcs::GetCtxParams(c); }
  const std::string& dir() const { return dir_; }

  std::shared_ptr<osteltypes::CtxValuesStruct> cv = std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  ctx::Context c;

 private:
  std::string dir_;
};

}  // namespace ostel_testing
