// The pass the console's dashboard and mailbox-user page tests run in: an in-memory settings
// database whose reads can be made to fail, a plugin pool with an in-memory storage for
// example.test (which names a host and keeps recovery flags), a user database with two LDAP
// addresses for example.test and other.test, and a queue store that names its host.
// Header-only; include it from tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"
#include "libs/osteltypes/testing/fake_plugins.h"
#include "libs/plaztk/tk/result.h"
#include "mailengine/mbox/testing/mem_storage.h"
#include "types/plugin_pool.h"

namespace ctl_ng::actions::dashboard::testing {

// The source value of the example.test user-database entry; other.test gets a different one.
inline constexpr const char* kSource = "0123456789abcdef0123456789abcdef";

// Not copyable, because the plugin actions capture this.
class ConsoleEnv {
 public:
  // cv's fields are filled before the context and its Settings are built from cv. The fakes go
  // into the pool before the registry entries that name them.
  ConsoleEnv() {
    cv->Debug = true;
    cv->Plugins = pool;
    cv->Settings = db;
    c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                std::make_shared<ostelsettings::Settings>(cv));
    for (auto p : {osteltypes::PluginPtr(storage), osteltypes::PluginPtr(udb),
                   osteltypes::PluginPtr(queue)}) {
      auto* fake = dynamic_cast<osteltypes::testing::FakeBase*>(p.get());
      // Each fake is registered under its own name and type; a returned error fails the test.
      EXPECT_FALSE(pool->Set(c, fake->name(), fake->ptype(), p));
    }
    storage->desc = "Memory storage";
    storage->actions["get_host"] = [](const ctx::Context&, osteltypes::DoArgs&) {
      return commerr::Result<std::any>(osteltypes::Text("store.internal"));
    };
    // An unknown user reads false, because map operator[] inserts a default entry.
    storage->actions["recovery_get_hide"] = [this](const ctx::Context&, osteltypes::DoArgs& a) {
      return commerr::Result<std::any>(osteltypes::Flag(hidden[Arg(a, "user")]));
    };
    storage->actions["recovery_set_hide"] = [this](const ctx::Context&, osteltypes::DoArgs& a) {
      // "hide" must hold an osteltypes::Flag, or std::any_cast throws.
      hidden[Arg(a, "user")] = std::any_cast<osteltypes::Flag>(a["hide"]);
      return commerr::Result<std::any>(std::any());
    };
    udb->actions["get_ldap_connection_uris"] = [](const ctx::Context&, osteltypes::DoArgs&) {
      return commerr::Result<std::any>(
          osteltypes::TextList{"ldap://one.internal", "ldaps://two.internal"});
    };
    queue->desc = "Memory queue";
    queue->actions["get_host"] = [](const ctx::Context&, osteltypes::DoArgs&) {
      return commerr::Result<std::any>(osteltypes::Text("queue.internal"));
    };
    cv->Queue = queue;
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c, {"example.test", "memStorage", "Memory storage"}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(
        c, {"users", "example.test", "udb", "LDAP users", kSource, false}));
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(c, {"others", "other.test", "udb", "LDAP users",
                                                   "fedcba9876543210fedcba9876543210", false}));
    EXPECT_FALSE(ostelfuncs::SetSmtpQueue(c, {"memQueue"}));
    const auto& s = *ctx_funcs::GetCtxParams(c);
    // The values the dashboard and DNS pages read: server name, IMAP 143/993, SMTP 25/465, HTTPS
    // 8443 and path separator ".".
    EXPECT_FALSE(s.Srv->ServerName.Set(c, "mail.example.test"));
    EXPECT_FALSE(s.IMAP->PlainListenPort.Set(c, 143));
    EXPECT_FALSE(s.IMAP->SslListenPort.Set(c, 993));
    EXPECT_FALSE(s.SMTP->PlainListenPort.Set(c, 25));
    EXPECT_FALSE(s.SMTP->SslListenPort.Set(c, 465));
    EXPECT_FALSE(s.HTTP->SslPort.Set(c, 8443));
    EXPECT_FALSE(s.IMAP->PathSep.Set(c, "."));
  }
  // The directory exists only if Secure() ran.
  ~ConsoleEnv() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  ConsoleEnv(const ConsoleEnv&) = delete;
  ConsoleEnv& operator=(const ConsoleEnv&) = delete;

  // Names existing certificate and key files in the settings: the TLS services are on.
  void Secure() {
    // mkdtemp replaces the trailing XXXXXX and creates a fresh directory. Each file holds one
    // byte, because only its existence matters.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "ostel_console_tls_XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    const auto& s = *ctx_funcs::GetCtxParams(c);
    for (auto [leaf, file] : {std::pair{&s.TransportEnc->SslCert, "cert.pem"},
                              std::pair{&s.TransportEnc->SslKey, "key.pem"}}) {
      std::ofstream(dir_ + "/" + file) << "x";
      ASSERT_FALSE(leaf->Set(c, dir_ + "/" + file));
    }
  }
  const ostelsettings::Settings& settings() { return *ctx_funcs::GetCtxParams(c); }

  std::shared_ptr<osteltypes::CtxValuesStruct> cv = std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<types::PluginPool> pool = std::make_shared<types::PluginPool>();
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<mailengine::mbox::testing::MemStorage> storage =
      std::make_shared<mailengine::mbox::testing::MemStorage>("memStorage");
  std::shared_ptr<osteltypes::testing::FakeUserDB> udb =
      std::make_shared<osteltypes::testing::FakeUserDB>("udb");
  std::shared_ptr<osteltypes::testing::FakeQueue> queue =
      std::make_shared<osteltypes::testing::FakeQueue>("memQueue");
  // The recovery flag per user ("hidden").
  std::map<std::string, bool> hidden;
  ctx::Context c;

 private:
  // An absent or non-Text argument yields the empty string, so it maps to the "" entry of hidden.
  static std::string Arg(osteltypes::DoArgs& a, const char* name) {
    const auto* v = std::any_cast<osteltypes::Text>(&a[name]);
    return v ? *v : std::string();
  }
  std::string dir_;
};

// The page's text as the console writes it (its block and controls).
inline std::string Html(const plaztk::tk::Result& r) {
  // Block first, then controls in order; null elements add nothing.
  std::string out = r.Block ? r.Block->Html(0) : "";
  for (const auto& el : r.Controls) out += el ? el->Html(0) : "";
  return out;
}

inline bool IsServerError(const plaztk::tk::Result& r) {
  // Both the title and the body phrase must match.
  return r.Title == "Ошибка" && Html(r).find("ошибка сервера") != std::string::npos;
}

}  // namespace ctl_ng::actions::dashboard::testing
