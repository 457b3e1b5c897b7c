// The export's file work on a real Maildir tree in a temporary folder.
#include "plugins/modules/mailstorage/maildir/web/export_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace plugins::modules::mailstorage::maildir::web {
namespace {

namespace fs = std::filesystem;

class ExportCopyTest : public ::testing::Test {
 protected:
  ExportCopyTest() {
    // The process id keeps runs in separate processes apart, and any tree left over from an
    // earlier run is removed.
    root_ = fs::temp_directory_path() / ("ostel_export_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    user_ = root_ / "user";
    // Only the two INBOX files and the Sent file count. "new" is not exported, "cur/sub" is a
    // directory, "plain" lacks the leading dot, and both links point into the outside tree.
    Write(".maildir/cur/1:2,S", "abc");
    Write(".maildir/cur/2:2,", "hello");
    Write(".maildir/new/3", "not copied");
    Write(".maildir/.Sent/cur/4:2,S", "seven..");
    fs::create_directories(user_ / ".maildir/cur/sub");
    fs::create_directories(user_ / ".maildir/plain");  // no leading dot: no folder
    Write("../outside/secret", "secret");
    fs::create_symlink(root_ / "outside/secret", user_ / ".maildir/cur/link");
    fs::create_directory_symlink(root_ / "outside", user_ / ".maildir/.Linked");
  }
  ~ExportCopyTest() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = user_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root_, user_;
  ctx::Context c_ = ctx::Background();
};

TEST_F(ExportCopyTest, FoldersSizeAndCopy) {
  auto folders = ExportFolders(user_.string());
  ASSERT_TRUE(folders);
  // ".Linked" is a link to a directory, so it is not a folder.
  EXPECT_EQ(*folders, (std::vector<std::string>{".maildir", ".maildir/.Sent"}));
  auto size = ExportSize(c_, user_.string());
  ASSERT_TRUE(size);
  // The sizes of "abc", "hello" and "seven.." add up to 15.
  EXPECT_EQ(*size, 3 + 5 + 7);

  std::vector<double> progress;
  const fs::path target = root_ / "target";
  ASSERT_FALSE(
      CopyMailbox(c_, user_.string(), target.string(), [&](double p) { progress.push_back(p); }));
  // There is one report per copied file: three files, so 100/3 comes first and 100 comes last.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_DOUBLE_EQ(progress[0], 100.0 / 3);
  EXPECT_DOUBLE_EQ(progress[2], 100.0);
  for (const char* folder : {".maildir", ".maildir/.Sent"}) {
    for (const char* sub : {"cur", "new", "tmp"})
      EXPECT_EQ(fs::status(target / folder / sub).permissions() & fs::perms::all,
                fs::perms::owner_all)
          << folder << sub;
  }
  std::vector<std::string> inbox;
  for (const auto& e : fs::directory_iterator(target / ".maildir/cur"))
    inbox.push_back(e.path().filename().string());
  std::sort(inbox.begin(), inbox.end());
  EXPECT_EQ(inbox, (std::vector<std::string>{"1:2,S", "2:2,"}));
  EXPECT_TRUE(fs::is_empty(target / ".maildir/new"));
  // The copy's mode is 0600, whatever mode the source file had.
  EXPECT_EQ(fs::status(target / ".maildir/cur/2:2,").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(target / ".maildir/.Linked"));
  EXPECT_TRUE(fs::exists(target / ".maildir/.Sent/cur/4:2,S"));
}

TEST_F(ExportCopyTest, MissingMailboxHasNoSize) {
  auto size = ExportSize(c_, (root_ / "nobody").string());
  ASSERT_FALSE(size);
  EXPECT_NE(size.error().Text().find("Не получилось получить информацию о размере maildir"),
            std::string::npos);
  // Listing the missing mailbox fails before any directory is made, so the target does not exist
  // afterwards.
  EXPECT_TRUE(CopyMailbox(c_, (root_ / "nobody").string(), (root_ / "t").string(), [](double) {}));
  EXPECT_FALSE(fs::exists(root_ / "t"));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::web
