// The pass the engine tests run in: a real settings database and plugin pool, one mail
// domain on a storage plugin, a user database that knows the user, and the mail-domain
// source of the delivery helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/ostelfuncs/registry.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/testing/mem_storage.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "util/own_senders.h"

namespace mailengine::mbox::testing {

inline constexpr const char* kDomain = "example.test";
inline constexpr const char* kSource = "0123456789abcdef0123456789abcdef";

// The settings of a Maildir domain kept under root, with Russian system folder names.
inline osteltypes::FormValues MaildirDomainSettings(const std::string& root) {
  return {{"MailDirRoot", root},
          {"dfArchive", "Архив"},
          {"dfDrafts", "Черновики"},
          {"dfJunk", "Спам"},
          {"dfSent", "Отправленные"},
          {"dfTrash", "Корзина"},
          {"smart_host", ""},
          {"DefaultUserQuota", "1"},
          {"TrashAdditionalQuota", "1"},
          {"QuotaNotifyThreshold", "90"}};
}

class EngineEnv {
 public:
  // storage: the plugin registered for kDomain under its own name.
  template <class S>
  explicit EngineEnv(std::shared_ptr<S> storage) : EngineEnv(storage->name(), storage) {}
  EngineEnv(const std::string& name, osteltypes::PluginPtr storage) {
    EXPECT_FALSE(env.pool->Set(c, name, osteltypes::kMailstorage, std::move(storage)));
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c, {kDomain, name, "Storage"}));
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

  ostel_testing::PassEnv env;
  const ctx::Context& c = env.c;
  std::shared_ptr<osteltypes::testing::FakeUserDB> udb =
      env.Add(std::make_shared<osteltypes::testing::FakeUserDB>("udb"));
};

// Two sessions of one mailbox with an empty INBOX: one expunges while the other fetches,
// stores and searches. The second keeps its numbering until a command that may report the
// expunge. Messages arrive by delivery, so any storage serves; fetch_search off leaves out
// FETCH and SEARCH for a storage that has no such iterators yet.
inline void TwoSessionsExpunge(const ctx::Context& c, MBox& a, MBox& b, bool fetch_search = true) {
  auto deliver = [&](const std::string& subject) {
    osteltypes::DeliveryItem item;
    item.Rcpt = a.email();
    item.Body = "Subject: " + subject + "\r\n\r\nbody\r\n";
    ASSERT_FALSE(a.Deliver(c, item, osteltypes::DeliveryState{}));
  };
  using Items = std::vector<std::pair<uint64_t, std::string>>;
  auto collect = [&](auto it) {
    Items out;
    while (it->Next(c)) {
      auto v = it->Val(c);
      out.emplace_back(v->num, v->text);
    }
    EXPECT_FALSE(it->Close(c));
    return out;
  };
  for (const char* s : {"m0", "m1", "m2"}) deliver(s);
  ASSERT_TRUE(a.SelectFolder(c, "INBOX", false));
  ASSERT_TRUE(b.SelectFolder(c, "INBOX", false));

  collect(*b.Store(c, "2", "+", "\\Deleted", false, true));
  auto gone = b.ExpungeMessages(c);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (std::vector<uint64_t>{2}));

  // FETCH, STORE and SEARCH keep the numbers: message 3 is still UID 3.
  EXPECT_EQ(collect(*a.Store(c, "3", "+", "\\Seen", false, false)), (Items{{3, "FLAGS (\\Seen)"}}));
  EXPECT_EQ(collect(*a.Store(c, "2:3", "+", "\\Flagged", true, false)),
            (Items{{3, "UID 3 FLAGS (\\Flagged \\Seen)"}}));
  if (fetch_search) {
    EXPECT_EQ(collect(*a.Fetch(c, "1:*", "UID", false)), (Items{{1, "UID 1"}, {3, "UID 3"}}));
    auto search = a.Search(c, "", "UNSEEN", false);
    ASSERT_TRUE(search);
    std::vector<uint64_t> found;
    while ((*search)->Next(c)) {
      auto v = (*search)->Val(c);
      if (v->num) found.push_back(v->num);
    }
    EXPECT_FALSE((*search)->Close(c));
    EXPECT_EQ(found, (std::vector<uint64_t>{1}));
  }
  // After them only new messages are told; EXISTS does not fall.
  deliver("m3");
  auto up = a.Updates(c, false);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->Expunged.empty());
  EXPECT_EQ(up->NewMessages, 1u);
  EXPECT_EQ(up->Info.Exists, 4u);
  EXPECT_EQ(collect(*a.Store(c, "4", "+", "\\Seen", false, false)), (Items{{4, "FLAGS (\\Seen)"}}));

  // NOOP reports the expunge; the numbering moves up afterwards.
  auto noop = a.SelectedNoop(c);
  ASSERT_TRUE(noop);
  EXPECT_EQ(noop->Expunged, (std::vector<uint64_t>{2}));
  EXPECT_EQ(noop->Info.Exists, 3u);
  EXPECT_EQ(collect(*a.Store(c, "2:3", "-", "\\Seen", false, false)),
            (Items{{2, "FLAGS (\\Flagged)"}, {3, "FLAGS ()"}}));
  EXPECT_EQ(collect(*a.Store(c, "2", "+", "\\Seen", true, false)), Items{});
  EXPECT_TRUE(commerr::Is(a.Store(c, "4", "+", "\\Seen", false, false).error(),
                          osteltypes::ErrImapSyntaxError));
}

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
