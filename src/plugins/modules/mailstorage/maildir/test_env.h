// Test fixture: a pass context with a real SQLite settings database, the Maildir plugin
// and one served domain whose MailDirRoot is a temporary directory. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::modules::mailstorage::maildir::testing {

namespace fs = std::filesystem;

inline osteltypes::FormValues DomainForm(const std::string& root) {
  return {{"MailDirRoot", root},
          {"dfArchive", "Архив"},
          {"dfDrafts", "Черновики"},
          {"dfJunk", "Спам"},
          {"dfSent", "Отправленные"},
          {"dfTrash", "Корзина"},
          {"smart_host", ""},
          {"DefaultUserQuota", "51200"},
          {"TrashAdditionalQuota", "100"},
          {"QuotaNotifyThreshold", "90"}};
}

class MaildirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = env.dir() + "/mail";
    ASSERT_FALSE(plugin->SetSettings(c(), "example.test", DomainForm(root)));
  }
  const ctx::Context& c() { return env.c; }

  std::shared_ptr<Folder> Inbox(const std::string& local_part = "user") {
    auto f = plugin->GetInbox(c(), "example.test", local_part);
    EXPECT_TRUE(f) << (f ? "" : f.error().Text());
    return f ? std::dynamic_pointer_cast<Folder>(*f) : nullptr;
  }
  std::string InboxDir(const std::string& local_part = "user") {
    return root + "/example.test/" + local_part + "/.maildir";
  }
  // Stores a message with the given flags and internal date (seconds).
  std::string Append(osteltypes::ImapFolder& f, const std::string& body,
                     std::vector<std::string> flags = {}, int64_t secs = 1700000000) {
    auto rw = f.GetReaderWriterForNewMessage(c());
    EXPECT_TRUE(rw);
    EXPECT_TRUE((*rw)->Write(body.data(), body.size()));
    (*rw)->SetFlags(std::move(flags));
    auto mid = f.AddMsg(c(), *rw, osteltypes::TimePoint(std::chrono::seconds(secs)));
    EXPECT_TRUE(mid) << (mid ? "" : mid.error().Text());
    EXPECT_FALSE((*rw)->Close());
    return mid ? *mid : "";
  }
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The two gaps a kill between a file's step and its row's can leave, made in a folder of
  // four messages: a row whose file is gone (gone) and a file of cur without a row (orphan).
  struct Gaps {
    std::string gone, orphan;
  };
  void LeaveBothGaps(Folder& f, Gaps& out) {
    for (int i = 0; i < 4; ++i) Append(f, "Subject: k\r\n\r\nb\r\n", {}, 1700000000 + i);
    auto files = Files(f.path() + "/cur");
    ASSERT_EQ(files.size(), 4u);
    out.gone = ParseMsgName(files[0]).mid;
    ASSERT_EQ(::unlink((f.path() + "/cur/" + files[0]).c_str()), 0);
    out.orphan = ParseMsgName(files[1]).mid;
    ASSERT_FALSE(f.index().DelInfo({out.orphan}));
  }
  // The message ids the folder's index holds.
  static std::set<std::string> IndexedMids(Folder& f) {
    std::set<std::string> mids;
    auto rows = f.index().UidsMids();
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) mids.insert(r.second);
    return mids;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  ostel_testing::PassEnv env;
  std::shared_ptr<osteltypes::MailstoragePlugin> plugin = New();
  std::string root;
};

}  // namespace plugins::modules::mailstorage::maildir::testing
