// The engine over the Maildir storage on real directories: the same operations as over the
// in-memory storage, set up only through the engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "libs/helpers/imap_utf7.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"

namespace mailengine::mbox {
namespace {

using namespace osteltypes;
using testing::EngineEnv;
using StrList = std::vector<std::string>;
namespace fs = std::filesystem;

// The bytes of every message file under dir (the files of each folder's cur), in KiB as the
// quota counts them.
int64_t FilesKiB(const std::string& dir) {
  int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().parent_path().filename() == "cur")
      bytes += static_cast<int64_t>(e.file_size());
  return bytes / 1024;
}

class MaildirEngineTest : public ::testing::Test {
 protected:
  MaildirEngineTest() {
    root_ = e_.env.dir() + "/mail";
    EXPECT_FALSE(plugin_->SetSettings(c_, testing::kDomain, testing::MaildirDomainSettings(root_)));
    m_ = e_.Open();
  }
  ~MaildirEngineTest() override {
    if (m_) m_->Close(c_);
  }
  // With a queue id the copy is stored the queue's way, with its delivery mark.
  Error Deliver(const std::string& body, DeliveryState state = {}, std::string qid = "") {
    DeliveryItem item;
    item.Rcpt = "bob@example.test";
    item.Body = body;
    item.QId = std::move(qid);
    return m_->Deliver(c_, item, state);
  }
  // Marks the messages of the set deleted in the folder and expunges them.
  void Expunge(const std::string& folder, const std::string& set) {
    ASSERT_TRUE(m_->SelectFolder(c_, folder, false));
    auto st = m_->Store(c_, set, "+", "\\Deleted", false, true);
    ASSERT_TRUE(st);
    while ((*st)->Next(c_)) ASSERT_TRUE((*st)->Val(c_));
    ASSERT_FALSE((*st)->Close(c_));
    ASSERT_TRUE(m_->ExpungeMessages(c_));
  }
  uint64_t Messages(const std::string& folder) {
    auto st = m_->FolderStatus(c_, folder, {"MESSAGES"});
    EXPECT_TRUE(st) << folder;
    return st ? st->Exists : 0;
  }

  std::shared_ptr<MailstoragePlugin> plugin_ = plugins::modules::mailstorage::maildir::New();
  EngineEnv e_{"maildirStorage", plugin_};
  const ctx::Context& c_ = e_.c;
  std::string root_;
  std::unique_ptr<MBox> m_;
  const std::string sent_ = helpers::ToImap4Utf7("Отправленные");
};

TEST_F(MaildirEngineTest, FolderTreeListAndSystemFolders) {
  ASSERT_NE(m_, nullptr);
  ASSERT_FALSE(m_->AddFolder(c_, "inbox.Work.2024"));
  ASSERT_FALSE(m_->AddFolder(c_, "Old"));
  EXPECT_TRUE(commerr::Is(m_->AddFolder(c_, "Old"), ErrImapMailboxNameExists));
  EXPECT_TRUE(commerr::Is(m_->RemoveFolder(c_, sent_), ErrImapMailboxSystemFolder));
  EXPECT_TRUE(commerr::Is(m_->RenameFolder(c_, sent_, "X"), ErrImapMailboxSystemFolder));
  EXPECT_TRUE(commerr::Is(m_->RemoveFolder(c_, "INBOX.Work"), ErrImapMailboxHasSubfolder));

  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX.Work.2024", false));
  ASSERT_FALSE(m_->RenameFolder(c_, "INBOX.Work", "Old.Work"));
  ASSERT_NE(m_->Selected(), nullptr);
  EXPECT_EQ(m_->Selected()->GetName(c_), "Old.Work.2024");
  auto list = m_->ListMboxFolders(c_);
  ASSERT_TRUE(list);
  for (const char* f : {"Old", "Old.Work", "Old.Work.2024"})
    EXPECT_EQ(std::count(list->begin(), list->end(), f), 1) << f;
  EXPECT_EQ(std::count(list->begin(), list->end(), "INBOX.Work"), 0);

  auto entries = m_->ListFolders(c_, "", "%");
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().Name, "INBOX");
  bool sent_seen = false, old_seen = false;
  for (const auto& e : *entries) {
    if (e.Name == sent_) {
      sent_seen = true;
      EXPECT_EQ(e.Attrs, (StrList{"\\HasNoChildren", "\\Sent"}));
    }
    if (e.Name == "Old") {
      old_seen = true;
      EXPECT_EQ(e.Attrs, (StrList{"\\HasChildren"}));
    }
    EXPECT_EQ(e.Sep, "\".\"");
  }
  EXPECT_TRUE(sent_seen);
  EXPECT_TRUE(old_seen);

  ASSERT_FALSE(m_->SubscribeFolder(c_, "Old.Work"));
  auto lsub = m_->ListSubscribedFolders(c_, "Old", "*");
  ASSERT_TRUE(lsub);
  ASSERT_EQ(lsub->size(), 1u);
  EXPECT_EQ(lsub->front().Name, "Old.Work");
  EXPECT_TRUE(lsub->front().Attrs.empty());

  // DELETE of the selected folder leaves nothing selected; its tree can then go.
  ASSERT_FALSE(m_->RemoveFolder(c_, "Old.Work.2024"));
  EXPECT_EQ(m_->Selected(), nullptr);
  ASSERT_FALSE(m_->RemoveFolder(c_, "Old.Work"));
}

TEST_F(MaildirEngineTest, DeliveryAppendCopyAndQuota) {
  ASSERT_NE(m_, nullptr);
  DeliveryState state;
  state.CopyToDir = {"Lists"};
  state.AddFlags = {"\\Seen"};
  ASSERT_FALSE(Deliver("Subject: one\r\n\r\nbody\r\n", state));
  EXPECT_EQ(Messages("INBOX"), 1u);
  EXPECT_EQ(Messages("Lists"), 1u);
  auto unseen = m_->FolderStatus(c_, "Lists", {"UNSEEN"});
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->Unseen, 0u);

  // APPEND into the selected folder gives its fresh figures.
  ASSERT_TRUE(m_->SelectFolder(c_, "Lists", false));
  struct Client final : AppendChannel {
    std::string data = "Subject: two\r\n\r\nappended\r\n";
    Error SendLine(std::string_view) override { return {}; }
    Result<std::string> ReadSize(size_t n) override { return data.substr(0, n); }
    Result<bool> ReadLine() override { return false; }
  } client;
  auto appended = m_->AppendMessage(c_, "Lists", "\\Flagged", " 5-Feb-2024 09:03:04 +0100",
                                    std::to_string(client.data.size()), client);
  ASSERT_TRUE(appended) << commerr::UnTrace(appended.error()).Text();
  ASSERT_TRUE(appended->has_value());
  EXPECT_EQ((*appended)->Exists, 2u);
  EXPECT_TRUE(commerr::Is(m_->Copy(c_, "1:*", "Lists", false), ErrImapMailboxSameFolder));
  ASSERT_FALSE(m_->Copy(c_, "2", "inbox", false));
  EXPECT_EQ(Messages("INBOX"), 2u);
  EXPECT_TRUE(commerr::Is(m_->RemoveFolder(c_, "Lists"), ErrImapMailboxNotEmpty));

  // The default quota of 1 MiB: a mailbox at it takes no APPEND.
  auto usage = m_->MbUsage(c_);
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, 0);  // a few hundred bytes
  EXPECT_FALSE(*m_->IsQuotaExceeded(c_));
  ASSERT_FALSE(Deliver("Subject: big\r\n\r\n" + std::string(1024 * 1024, 'x')));
  EXPECT_TRUE(*m_->IsQuotaExceeded(c_));
  Client more;
  EXPECT_TRUE(commerr::Is(m_->AppendMessage(c_, "Lists", "", "", "10", more).error(),
                          ErrImapUserQuotaExceeded));
}

// The quota reads the mailbox's kept total: it follows every add, copy and expunge in every
// folder and a rename, and an INBOX index made anew fills it again from the folders.
TEST_F(MaildirEngineTest, KeptUsageFollowsAddsCopiesExpungesAndRebuilds) {
  ASSERT_NE(m_, nullptr);
  const std::string inbox = root_ + "/example.test/bob/.maildir";
  ASSERT_FALSE(m_->AddFolder(c_, "Work"));
  // A few KiB each, so that a message missed or counted twice shows in the KiB.
  for (int i = 0; i < 6; ++i)
    ASSERT_FALSE(Deliver("Subject: m\r\n\r\n" + std::string(3000 + 700 * i, 'a' + i)));
  DeliveryState to_work;
  to_work.DestDir = "Work";
  ASSERT_FALSE(Deliver("Subject: w\r\n\r\n" + std::string(5000, 'w'), to_work));
  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX", false));
  ASSERT_FALSE(m_->Copy(c_, "2:4", "Work", false));
  ASSERT_FALSE(m_->Copy(c_, "6", sent_, false));
  Expunge("INBOX", "1,3,5");
  Expunge("Work", "1,3");
  // A renamed folder keeps its totals under its new name, counted once.
  ASSERT_FALSE(m_->RenameFolder(c_, "Work", "Jobs"));
  ASSERT_TRUE(m_->SelectFolder(c_, "INBOX", false));
  ASSERT_FALSE(m_->Copy(c_, "1", "Jobs", false));
  ASSERT_FALSE(m_->CloseSelected(c_));
  ASSERT_FALSE(Deliver("Subject: last\r\n\r\n" + std::string(4000, 'z')));
  // The queue's copy, filed by a rule, is the folder's last change.
  DeliveryState to_jobs;
  to_jobs.DestDir = "Jobs";
  ASSERT_FALSE(Deliver("Subject: q\r\n\r\n" + std::string(6000, 'q'), to_jobs, "q1"));
  EXPECT_EQ(Messages("INBOX"), 4u);
  EXPECT_EQ(Messages("Jobs"), 4u);
  ASSERT_TRUE(m_->MbUsage(c_));
  EXPECT_EQ(*m_->MbUsage(c_), FilesKiB(inbox));

  m_->Close(c_);
  for (const char* f : {"ostel_info.sqlite3", "ostel_info.sqlite3-wal", "ostel_info.sqlite3-shm"})
    fs::remove(inbox + "/" + f);
  m_ = e_.Open();
  ASSERT_NE(m_, nullptr);
  ASSERT_TRUE(m_->MbUsage(c_));
  EXPECT_EQ(*m_->MbUsage(c_), FilesKiB(inbox));
}

TEST_F(MaildirEngineTest, OtherSessionsExpungeIsReportedOnlyWhenAllowed) {
  ASSERT_NE(m_, nullptr);
  auto other = e_.Open();
  // The Maildir storage has no FETCH or SEARCH iterators yet.
  testing::TwoSessionsExpunge(c_, *m_, *other, false);
  other->Close(c_);
}

}  // namespace
}  // namespace mailengine::mbox
