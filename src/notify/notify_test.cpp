// The five notices as they land in a real SQLite queue store, and who gets none.
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/helpers/mail_text.h"
#include "libs/helpers/testing/base64.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/settings.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"
#include "util/own_senders.h"

namespace notify {
namespace {

using helpers::testing::Base64Decode;

struct Queued {
  std::string env_from, env_to, bytes;
};

class Notices : public ::testing::Test {
 protected:
  Notices() {
    EXPECT_FALSE(ostelfuncs::SetMailStorage(c, {"example.test", "maildirStorage", "Maildir"}));
    util::SetMailDomainSource(
        {[](const ctx::Context&) -> commerr::Result<std::vector<std::string>> {
           return std::vector<std::string>{"example.test"};
         },
         [](const ctx::Context&) -> commerr::Result<std::vector<std::string>> {
           return std::vector<std::string>{};
         }});
    EXPECT_FALSE(env.db().SetString(
        c, plugins::modules::smtpqueue::sqlitefiles::Root() + "|SMTPQueueDir",
        env.dir() + "/queue"));
    EXPECT_FALSE(queue->Open(c));
    env.cv->Queue = queue;
    EXPECT_FALSE(env.settings().Srv->ServerName.Set(c, "mx.example.test"));
    EXPECT_FALSE(env.settings().Reports->AllowNotifyExternalUsers.Set(c, false));
  }
  ~Notices() override { (void)queue->Close(c); }

  std::vector<Queued> Take() {
    std::vector<Queued> out;
    auto items = queue->GetQueueItems(c);
    EXPECT_TRUE(items);
    for (auto& q : *items) {
      auto rw = queue->GetQueueItemReaderWriter(c, q.QId);
      EXPECT_TRUE(rw && *rw);
      (void)(*rw)->Seek(0, osteltypes::kSeekStart);
      auto all = (*rw)->ReadAll();
      (void)(*rw)->Close();
      out.push_back({q.SenderEmail, q.RcptEmail, all ? *all : ""});
      EXPECT_FALSE(queue->DeleteQueueItem(c, q.QId));
    }
    return out;
  }

  ostel_testing::PassEnv env;
  const ctx::Context& c = env.c;
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
};

TEST_F(Notices, TextsAndAddresses) {
  const Notification n{"abc@mx.example.test", "alice@example.test", "far@remote.test"};
  const std::string ids = "ID письма: abc@mx.example.test\nОтправитель: alice@example.test\n"
                          "Получатель: far@remote.test\n";
  struct Case {
    std::function<commerr::Error()> send;
    std::string env_to, from, to, subject, body;
  };
  std::vector<Case> cases = {
      {[&] { return DeliveryMboxFull(c, n); }, "alice@example.test", "alice@example.test",
       "far@remote.test", "Ошибка доставки письма. Ящик получателя полон.",
       "Письмо не было доставлено по причине превышения квоты почтового ящика получателя.\n" +
           ids},
      {[&] {
         return DeliveryRemoteSrvFail(c, n, "mx.remote.test [192.0.2.9]", "(550) no such user");
       },
       "alice@example.test", "alice@example.test", "far@remote.test",
       "Ошибка доставки письма. Ошибка сервера получателя.",
       "Письмо не было принято сервером получателя.\n" + ids +
           "Сервер получателя: mx.remote.test [192.0.2.9]\nСообщение сервера получателя: (550) "
           "no such user\n"},
      {[&] { return DeliveryRetryExceeded(c, n); }, "alice@example.test", "alice@example.test",
       "far@remote.test", "Ошибка доставки письма. Исчерпан лимит попыток доставки.",
       "Было предпринято несколько попыток доставки письма. Лимит количества попыток "
       "исчерпан.\n" +
           ids},
      {[&] { return DeliveryRetryThreshold(c, n); }, "alice@example.test", "alice@example.test",
       "far@remote.test", "Ошибка доставки письма.",
       "Было предпринято несколько попыток доставки письма. Почтовый сервер будет "
       "продолжать\nпопытки доставки.\n\n" +
           ids},
      // To the recipient, from the daemon of the recipient's domain; an internal sender
      // does not stop it.
      {[&] {
         return DeliveryYourMboxQuotaThreshold(c, {"m", util::kInternalSender, "bob@example.test"}, 85);
       },
       "bob@example.test", "delivery-daemon@example.test", "bob@example.test",
       "Ящик заполнен на 85%", "Ваш почтовый ящик заполнен на 85%."},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.send());
    auto got = Take();
    ASSERT_EQ(got.size(), 1u) << tc.subject;
    const auto& q = got[0];
    EXPECT_EQ(q.env_from, "delivery-daemon@example.test") << tc.subject;
    EXPECT_EQ(q.env_to, tc.env_to);
    EXPECT_NE(q.bytes.find("\r\nFrom: " + tc.from + "\r\n"), std::string::npos) << q.bytes;
    EXPECT_NE(q.bytes.find("\r\nTo: " + tc.to + "\r\n"), std::string::npos) << q.bytes;
    EXPECT_NE(q.bytes.find("\r\nSubject: " + helpers::EncodeRFC2047(tc.subject) + "\r\n"),
              std::string::npos)
        << q.bytes;
    auto body_at = q.bytes.find("\r\n\r\n", q.bytes.find("\r\nSubject: "));
    EXPECT_EQ(Base64Decode(q.bytes.substr(body_at)), tc.body);
  }
}

TEST_F(Notices, WhoGetsNone) {
  struct Case {
    std::string sender;
    bool external_allowed;
    size_t want;
  };
  std::vector<Case> cases = {
      {"Mailer-Daemon@ostel.invalid", true, 0},
      {"delivery-daemon@example.test", true, 0},
      {"ext@other.test", false, 0},
      {"ext@other.test", true, 1},
      {"   ", true, 0},  // an error, and no notice
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(env.settings().Reports->AllowNotifyExternalUsers.Set(c, tc.external_allowed));
    (void)DeliveryRetryExceeded(c, {"m", tc.sender, "bob@example.test"});
    auto got = Take();
    ASSERT_EQ(got.size(), tc.want) << tc.sender;
    // A foreign sender's notice comes from the daemon of the recipient's domain.
    if (tc.want) {
      EXPECT_EQ(got[0].env_from, "delivery-daemon@example.test");
    }
  }
  EXPECT_EQ(DeliveryRetryExceeded(c, {"m", "", "bob@example.test"}).Text().find("empty sender") !=
                std::string::npos,
            true);
  EXPECT_NE(DeliveryMboxFull(c, {"m", "nobody", "bob@example.test"}).Text().find("invalid sender"),
            std::string::npos);
}

}  // namespace
}  // namespace notify
