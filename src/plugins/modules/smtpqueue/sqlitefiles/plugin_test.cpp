/*
 * Drives the SQLite queue plugin only through its public interface and its Do and Web actions, on
 * a fresh queue environment per test. It covers identity, settings, queue folder validation,
 * adding and reading queued copies, retry and delete, delivery marks, moderation records and the
 * folder check. SetUp runs Init and then Open, and TearDown runs Close, so each test body works on
 * an open store.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"

#include <nlohmann/json.hpp>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/imap.h"
#include "plugins/modules/smtpqueue/sqlitefiles/test_env.h"

namespace plugins::modules::smtpqueue::sqlitefiles {
namespace {

class SqliteQueuePlugin : public QueueEnv {
 protected:
  void SetUp() override {
    QueueEnv::SetUp();
    // The clock reads the environment's `now`, so a test can set the time the store sees.
    q = std::make_shared<SqliteFilesQueue>([this] { return now.load(); });
    ASSERT_TRUE(q->Init(env.c));
    // Open and Close return an Error, so a false value means success.
    ASSERT_FALSE(q->Open(env.c));
  }
  void TearDown() override { EXPECT_FALSE(q->Close(env.c)); }
  commerr::Error AddVia(const std::string& rcpt, const std::string& header,
                        std::shared_ptr<osteltypes::QueueMessage> m) {
    // The header must be passed as Bytes and the message as a QueueMessage record; another kind is
    // refused, as the second test shows.
    return osteltypes::DoNoResult(*q, env.c, "add_message_for_rcpt",
                                  {{"rcpt", osteltypes::Text(rcpt)},
                                   {"header", osteltypes::Bytes{header}},
                                   {"message", osteltypes::Record<osteltypes::QueueMessage>(m)}});
  }
  std::shared_ptr<SqliteFilesQueue> q;
};

TEST_F(SqliteQueuePlugin, IdentityAndSettings) {
  EXPECT_EQ(*q->GetName(env.c), "sqliteFilesSmtpQueue");
  EXPECT_EQ(*q->GetDesc(env.c), "Sqlite metadata and message files");
  EXPECT_EQ(*q->GetVersion(env.c), "1.0.0");
  EXPECT_EQ(*q->GetPType(env.c), 3);
  EXPECT_FALSE(q->IsShared(env.c));
  EXPECT_TRUE(q->WebExists(env.c));
  env.cv->DataDir = "/var/lib/ostel";
  auto empty = q->GetEmptySettings(env.c);
  EXPECT_EQ(*(*empty)[0][3].get<std::string>(), "/var/lib/ostel/queue");
  EXPECT_EQ(*(*q->GetSettings(env.c, ""))[0][3].get<std::string>(), qdir);
  // Saving a valid folder here is what get_config reports later, because each bad folder below is
  // refused and leaves it unchanged.
  ASSERT_FALSE(q->SetSettings(env.c, "", {{"SMTPQueueDir", "/elsewhere"}}));
  // Refused by the save and by the check, which then makes no folder.
  for (const std::string& bad : {std::string("/a\0b", 4), std::string("/a\nb"),
                                 std::string("relative/q"), std::string("/q/../etc"),
                                 std::string(".."), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(commerr::Is(q->SetSettings(env.c, "", {{"SMTPQueueDir", bad}}),
                            ErrInvalidQueueDir));
    auto checked = q->Do(env.c, "check", {{"SMTPQueueDir", bad}});
    ASSERT_FALSE(checked);
    EXPECT_TRUE(commerr::Is(checked.error(), ErrInvalidQueueDir));
  }
  // The relative candidate was refused before any folder was made, so nothing appears under the
  // working folder.
  EXPECT_FALSE(std::filesystem::exists("relative"));
  // Only a whole ".." path element is refused; ".." inside a longer element, as in "..x" or "a..",
  // is accepted.
  EXPECT_TRUE(IsAdminDir("/q/..x/a.."));
  auto cfg = q->Do(env.c, "get_config", {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(std::any_cast<nlohmann::ordered_json>(*cfg).dump(), R"({"SMTPQueueDir":"/elsewhere"})");
  auto host = q->Do(env.c, "get_host", {});
  // Do reports an unknown action with ErrDoActionNotFound, and Web does the same for an unknown
  // page.
  EXPECT_TRUE(commerr::Is(host.error(), osteltypes::ErrDoActionNotFound));
  auto page = q->Web(env.c, "", "no_such_page", {});
  EXPECT_TRUE(commerr::Is(page.error(), osteltypes::ErrDoActionNotFound));
}

TEST_F(SqliteQueuePlugin, QueueDeliverAndMarkThroughThePlugin) {
  auto m = TestMessage("Subject: s\r\n\r\nhello\r\n", {"bl.test"});
  // One message added for two recipients gives two entries, one spool copy for each.
  for (std::string rcpt : {"x@y.test", "z@y.test"}) ASSERT_FALSE(AddVia(rcpt, "H: 1\r\n", m));
  auto items = q->GetQueueItems(env.c);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  auto rw = q->GetQueueItemReaderWriter(env.c, (*items)[0].QId);
  ASSERT_TRUE(rw) << rw.error().Text();
  // The copy starts with the caller's header, then the blacklist line built from the message's
  // listed-at value, then the original bytes.
  EXPECT_EQ(*(*rw)->ReadAll(), "H: 1\r\nX-Blacklisted-At: bl.test\r\nSubject: s\r\n\r\nhello\r\n");
  ASSERT_FALSE((*rw)->Close());
  EXPECT_FALSE(q->GetQueueItemReaderWriter(env.c, "nope"));
  ASSERT_FALSE(q->UpdateQueueRetry(env.c, (*items)[0].QId, 1, 5));
  ASSERT_FALSE(q->DeleteQueueItem(env.c, (*items)[1].QId));
  EXPECT_EQ(q->GetQueueItems(env.c)->size(), 1u);

  // Marks ignore the recipient's letter case.
  ASSERT_FALSE(q->MarkAsSeen(env.c, "<id>", "Bob@Y.test"));
  // Marking the same pair a second time succeeds.
  ASSERT_FALSE(q->MarkAsSeen(env.c, "<id>", "bob@y.test"));
  EXPECT_TRUE(*q->IsSeen(env.c, "<id>", "BOB@y.TEST"));
  EXPECT_FALSE(*q->IsSeen(env.c, "<other>", "bob@y.test"));

  // Wrong kinds store nothing.
  osteltypes::DoArgs bad = {{"rcpt", osteltypes::Text("r@y.test")},
                            {"header", std::string("H\r\n")},
                            {"message", osteltypes::Record<osteltypes::QueueMessage>(m)}};
  // The header is passed as a std::string rather than Bytes, so the action fails with
  // ErrInvalidArgument and adds no entry.
  EXPECT_TRUE(
      commerr::Is(q->Do(env.c, "add_message_for_rcpt", bad).error(), common::ErrInvalidArgument));
  EXPECT_EQ(q->GetQueueItems(env.c)->size(), 1u);

  auto view =
      q->GetAsImapMessage(env.c, helpers::NewBytesReaderWriter(env.c, "Subject: v\r\n\r\nb"));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->GetHeader()->Get("subject"), "v");
}

TEST_F(SqliteQueuePlugin, ModerationActions) {
  auto id = osteltypes::DoAs<osteltypes::Integer>(*q, env.c, "add_moderated_msg",
                                                  {{"sender", osteltypes::Text("s@x.test")}});
  ASSERT_TRUE(id);
  EXPECT_EQ(*osteltypes::DoAs<osteltypes::Text>(*q, env.c, "get_moderated_msg",
                                                {{"id", osteltypes::Integer{*id}}}),
            "s@x.test");
  EXPECT_FALSE(osteltypes::DoNoResult(*q, env.c, "delete_moderated_msg",
                                      {{"id", osteltypes::Integer{*id}}}));
  EXPECT_FALSE(q->Do(env.c, "get_moderated_msg", {{"id", osteltypes::Integer{*id}}}));
  // Deleting a moderation id that no longer exists still reports no error.
  EXPECT_FALSE(osteltypes::DoNoResult(*q, env.c, "delete_moderated_msg",
                                      {{"id", osteltypes::Integer{*id}}}));
}

TEST_F(SqliteQueuePlugin, CheckLeavesOnlyTheFolder) {
  // Without a SMTPQueueDir argument, the check fails with ErrGlobalParamNotSet.
  auto missing = q->Do(env.c, "check", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::ErrGlobalParamNotSet);  // untraced
  std::string dir = env.dir() + "/new/check";
  // The check makes the missing parent and the folder itself, mode 0700, and leaves nothing inside
  // it.
  ASSERT_TRUE(q->Do(env.c, "check", {{"SMTPQueueDir", std::string(dir)}}));
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  auto block = osteltypes::DoAs<osteltypes::ElementList>(*q, env.c, "get_check_block", {});
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 1u);
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::sqlitefiles
