// The pass the engine tests run in: a real settings database and plugin pool, one mail
// domain on a storage plugin, a user database that knows the user, and the mail-domain
// source of the delivery helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/testing/pass_env.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/testing/mem_storage.h"
#include "util/own_senders.h"

namespace mailengine::mbox::testing {

inline constexpr const char* kDomain = "example.test";
inline constexpr const char* kSource = "0123456789abcdef0123456789abcdef";

class EngineEnv {
 public:
  // storage: the plugin registered for kDomain under its own name.
  template <class S>
  explicit EngineEnv(std::shared_ptr<S> storage) {
    env.Add(storage);
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c, {kDomain, storage->name(), "Storage"}));
    EXPECT_FALSE(
        ostelfuncs::SetUserDBProvider(c, {"users", kDomain, "udb", "UserDB", kSource, false}));
    EXPECT_FALSE(env.settings().IMAP->PathSep.Set(c, "."));
    util::SetMailDomainSource(
        {[](const ctx::Context&) -> commerr::Result<std::vector<std::string>> {
           return std::vector<std::string>{kDomain};
         },
         [](const ctx::Context&) -> commerr::Result<std::vector<std::string>> {
           return std::vector<std::string>{kDomain};
         }});
    User("bob@example.test", -1);
  }
  // quota_mb negative: the user database sets none.
  void User(const std::string& email, int64_t quota_mb) {
    udb->users[kSource][email] = {email, "pw", false, quota_mb, email};
  }
  std::unique_ptr<MBox> Open(const std::string& address = "bob@example.test") {
    auto m = MBox::New(c, address);
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    return m ? std::move(*m) : nullptr;
  }

  osteltypes::testing::PassEnv env;
  const ctx::Context& c = env.c;
  std::shared_ptr<osteltypes::testing::FakeUserDB> udb =
      env.Add(std::make_shared<osteltypes::testing::FakeUserDB>("udb"));
};

// An engine session of bob@example.test over the in-memory storage; box_ is his mailbox.
class MemEngineTest : public ::testing::Test {
 protected:
  // Opens the session once the test has set the mailbox up.
  void Open() { m_ = e_.Open(); }
  ~MemEngineTest() override {
    if (m_) m_->Close(c_);
  }
  static bool Is(const commerr::Error& err, const commerr::Error& want) {
    return commerr::Is(err, want);
  }

  std::shared_ptr<MemStorage> st_ = std::make_shared<MemStorage>("mem");
  EngineEnv e_{st_};
  const ctx::Context& c_ = e_.c;
  std::shared_ptr<MemMailbox> box_ = st_->Box("bob@example.test");
  std::unique_ptr<MBox> m_;
};

}  // namespace mailengine::mbox::testing
