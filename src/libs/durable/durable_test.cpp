#include "libs/durable/durable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "durable.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(0);  // modes must not depend on the caller's umask
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// The old node-config writer used one temporary name per process; two threads saving at
// once made one of them fail or publish the other's half-written file.
TEST_F(DurableTest, TwoThreadsReplacingOneFile) {
  const std::string path = P("cfg.gob");
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto writer = [&](const std::string& data) {
    for (int i = 0; i < 100; ++i)
      if (durable::Replace(path, data)) ++failures;
  };
  ASSERT_FALSE(durable::Replace(path, a));
  std::thread reader([&] {
    while (!done) {
      std::string got = Read(path);
      if (got != a && got != b) ++torn;
    }
  });
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"cfg.gob"});  // no temporary left behind
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(DurableTest, ReplaceKeepsOwnerOnlyModeAndRefusesDirectory) {
  { std::ofstream(P("open")) << "old"; }
  ::chmod(P("open").c_str(), 0644);
  ASSERT_FALSE(durable::Replace(P("open"), "new"));
  EXPECT_EQ(Read(P("open")), "new");
  EXPECT_EQ(Mode(P("open")), 0600u);

  fs::create_directory(P("d"));
  EXPECT_TRUE(durable::Replace(P("d"), "x"));
  EXPECT_TRUE(fs::is_directory(P("d")));
}

TEST_F(DurableTest, WriteNewNeverOpensWhatIsThere) {
  { std::ofstream(P("target")) << "keep"; }
  fs::create_symlink(P("target"), P("link"));
  fs::create_symlink(P("nowhere"), P("dangling"));
  for (const char* name : {"target", "link", "dangling"}) {
    auto e = durable::WriteNew(P(name), "x");
    EXPECT_TRUE(commerr::Is(e, durable::ErrExists)) << name << ": " << e.Text();
  }
  EXPECT_EQ(Read(P("target")), "keep");
  EXPECT_FALSE(fs::exists(P("nowhere")));

  ASSERT_FALSE(durable::WriteNew(P("fresh"), "body"));
  EXPECT_EQ(Read(P("fresh")), "body");
  EXPECT_EQ(Mode(P("fresh")), 0600u);
}

TEST_F(DurableTest, UncommittedFileIsRemoved) {
  {
    auto f = durable::NewFile::Create(P("part"));
    ASSERT_TRUE(f.has_value());
    ASSERT_FALSE(f->Write("half"));
  }
  EXPECT_FALSE(fs::exists(P("part")));

  auto f = durable::NewFile::Create(P("spool.tmp"));
  ASSERT_TRUE(f.has_value());
  ASSERT_FALSE(f->Write("whole"));
  fs::create_directory(P("new"));
  ASSERT_FALSE(f->CommitAs(P("new/msg")));
  EXPECT_EQ(Read(P("new/msg")), "whole");
  EXPECT_FALSE(fs::exists(P("spool.tmp")));
}

TEST_F(DurableTest, Directories) {
  ASSERT_FALSE(durable::MakeDir(P("one")));
  EXPECT_EQ(Mode(P("one")), 0700u);
  EXPECT_TRUE(commerr::Is(durable::MakeDir(P("one")), durable::ErrExists));

  ASSERT_FALSE(durable::MakeDirs(P("a/b//c/")));
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(P(d)), 0700u) << d;
  EXPECT_FALSE(durable::MakeDirs(P("a/b")));  // existing is fine

  { std::ofstream(P("file")) << "x"; }
  EXPECT_TRUE(durable::MakeDirs(P("file/sub")));
}

// Concurrent syncs of one directory are shared: every caller still gets an answer, the
// result of a sync that began after its call (a failure reaches every caller it covers),
// and a directory's bookkeeping does not outlive its callers.
TEST_F(DurableTest, ConcurrentDirectorySyncsShareResults) {
  ASSERT_FALSE(durable::MakeDir(P("d")));
  std::atomic<int> ok{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          ASSERT_FALSE(durable::WriteNew(P("d/f" + std::to_string(t) + "_" + std::to_string(i)), "x"));
          (durable::SyncDir(P("d")) ? failed : ok)++;
          (durable::SyncDir(P("missing")) ? failed : ok)++;
        }
      });
  }
  EXPECT_EQ(ok.load(), 320);
  EXPECT_EQ(failed.load(), 320);
  EXPECT_EQ(Names(), std::vector<std::string>{"d"});
  // A directory that comes into being later is synced, not answered from an old failure.
  ASSERT_FALSE(durable::MakeDir(P("missing")));
  EXPECT_FALSE(durable::SyncDir(P("missing")));
}

// A new file's directory is left unsynced only where the file's own sync carries its name
// (ext4, XFS); a filesystem that keeps nothing across a power cut, one that is not a disk,
// or a path that cannot be looked at never counts as such, and there SyncNewNames syncs
// the directory and reports its failure.
// Renames are left unsynced only where a crash keeps them whole: XFS, and ext4 while jbd2
// runs its journal (listed in /proc/fs/jbd2 as "<device>-<inode>"); ext4 without one, as
// on machines made for builds, writes the two directories back in any order.
TEST_F(DurableTest, NewNamesSyncedUnlessTheFileSyncCarriedThem) {
  struct statfs sf {};
  ASSERT_EQ(::statfs(dir_.c_str(), &sf), 0);
  // The build machines' filesystems of that magic are ext4, not ext2 or ext3.
  const bool journalled = sf.f_type == 0xEF53 || sf.f_type == 0x58465342;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  const std::string dev =
      fs::read_symlink(fs::path("/sys/dev/block") /
                       (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))))
          .filename()
          .string();
  bool jbd2 = false;
  if (fs::exists("/proc/fs/jbd2"))
    for (const auto& e : fs::directory_iterator("/proc/fs/jbd2"))
      jbd2 = jbd2 || e.path().filename().string().starts_with(dev + "-");
  const bool whole = sf.f_type == 0x58465342 || (sf.f_type == 0xEF53 && jbd2);
  struct Case {
    std::string dir;
    bool covers;
    bool whole;  // a rename survives a crash whole
  };
  for (const Case& c : {Case{dir_, journalled, whole}, Case{"/dev/shm", false, false},
                        Case{"/proc", false, false}, Case{P("missing"), false, false}}) {
    EXPECT_EQ(durable::FileSyncCoversNewName(c.dir), c.covers) << c.dir;
    EXPECT_EQ(durable::RenamesSurviveWhole(c.dir), c.whole) << c.dir;
  }
  EXPECT_TRUE(durable::SyncNewNames(P("missing")));
  auto f = durable::NewFile::Create(P("m"));
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("x"));
  ASSERT_FALSE(f->CommitContent());
  EXPECT_FALSE(durable::SyncNewNames(dir_));
  EXPECT_EQ(Read(P("m")), "x");
}

TEST(DirOf, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"f", "."}, Case{"/f", "/"}, Case{"a/b/f", "a/b"}, Case{"/a/f", "/a"}})
    EXPECT_EQ(durable::DirOf(c.in), c.out) << c.in;
}

}  // namespace
