/*
 * Tests NewQueueMessage against an in-memory settings database that supplies ServerName. They
 * check each copied field, the shape and randomness of the ID, and both an empty and an unreadable
 * setting.
 */
#include "util/queue_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"

namespace util {
namespace {

class NewQueueMessageTest : public ::testing::Test {
 protected:
  NewQueueMessageTest() {
    cv_->Settings = db_;
    // The same values struct feeds both the context values and the settings object, so ServerName
    // is read from db_, and later Put calls in a test change what it sees.
    c_ = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                 std::make_shared<ostelsettings::Settings>(cv_));
    db_->Put("ServerName", std::string("mx.ostel.test"));
  }
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  ctx::Context c_;
};

TEST_F(NewQueueMessageTest, FillsTheRecord) {
  auto rw = helpers::NewBytesReaderWriter(c_, "x");
  helpers::StringSet rcpts;
  // Mixed case, including Cyrillic, checks that lower-casing is UTF-8 aware.
  rcpts.Extend({"Bob@Ostel.TEST", "carol@ostel.test", "ДИМА@почта.test"});
  auto m = NewQueueMessage(c_, rw, "192.0.2.1", "Client.Test", "Alice@Sender.TEST", true, rcpts,
                           {"zen.dnsbl.test"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ReaderWriter, rw);
  EXPECT_EQ(m->IP, "192.0.2.1");
  EXPECT_EQ(m->Helo, "Client.Test");
  EXPECT_EQ(m->SenderEmail, "alice@sender.test");
  EXPECT_TRUE(m->TLS);
  EXPECT_EQ(m->ListedAt, std::vector<std::string>{"zen.dnsbl.test"});
  auto got = m->Recipients;
  // Sorted first because the record keeps the set's order, which the test does not rely on.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"bob@ostel.test", "carol@ostel.test", "дима@почта.test"}));
  EXPECT_TRUE(std::regex_match(m->ID, std::regex("[0-9a-f]{32}@mx\\.ostel\\.test"))) << m->ID;
  // The digits are a version-4 UUID: version nibble 4, variant bits 10.
  EXPECT_EQ(m->ID[12], '4');
  // Character 16 is the first digit of the variant group; variant bits 10 allow only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(m->ID[16]), std::string::npos);
}

TEST_F(NewQueueMessageTest, IdsDifferInTheirDigits) {
  helpers::StringSet none;
  auto a = NewQueueMessage(c_, nullptr, "127.0.0.1", "", "", false, none, {});
  auto b = NewQueueMessage(c_, nullptr, "127.0.0.1", "", "", false, none, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID.substr(0, 32), b->ID.substr(0, 32));
  // Everything after the 32 digits is the shared "@mx.ostel.test".
  EXPECT_EQ(a->ID.substr(32), b->ID.substr(32));
  EXPECT_TRUE(a->Recipients.empty());
}

TEST_F(NewQueueMessageTest, EmptyServerNameAndUnreadableSetting) {
  db_->Put("ServerName", std::string());
  helpers::StringSet none;
  auto m = NewQueueMessage(c_, nullptr, "127.0.0.1", "", "", false, none, {});
  ASSERT_TRUE(m);
  // 32 hex digits plus "@", with nothing after it.
  EXPECT_EQ(m->ID.size(), 33u);
  EXPECT_EQ(m->ID.back(), '@');

  // From here on, only ServerName reads are refused.
  db_->fail_if = [](std::string_view, const std::string& key) { return key == "ServerName"; };
  auto r = NewQueueMessage(c_, nullptr, "127.0.0.1", "", "", false, none, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ostelsettings::testing::MemorySettingsDb::ErrRefused));
  // The settings error comes back wrapped with a trace, yet still matches ErrRefused.
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
}

}  // namespace
}  // namespace util
