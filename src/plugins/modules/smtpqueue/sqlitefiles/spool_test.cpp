#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"

#include <fstream>

#include "plugins/modules/smtpqueue/sqlitefiles/test_env.h"

namespace plugins::modules::smtpqueue::sqlitefiles {
namespace {

using SpoolFile = QueueEnv;

TEST_F(SpoolFile, NewFileIsExclusiveDurableAndReadable) {
  for (int i = 0; i < 20; ++i) {
    auto rw = NewMsgReaderWriter(env.c, Root());
    ASSERT_TRUE(rw) << rw.error().Text();
    std::string name = (*rw)->FileName();
    ASSERT_TRUE(common::IsHexId(name));
    EXPECT_EQ(name[12], '4');
    EXPECT_NE(std::string("89ab").find(name[16]), std::string::npos);
    EXPECT_EQ((*rw)->Name(), SpoolDir(qdir) + "/" + name);
    EXPECT_EQ(FileMode((*rw)->Name()), 0600);
    ASSERT_FALSE((*rw)->Close());
  }
  EXPECT_EQ(FileMode(SpoolDir(qdir)), 0700);
  // The folder removed while running is made again.
  std::filesystem::remove_all(SpoolDir(qdir));
  auto rw = NewMsgReaderWriter(env.c, Root());
  ASSERT_TRUE(rw);
  EXPECT_EQ(FileMode(SpoolDir(qdir)), 0700);
  // A new file dropped without Close never became a copy: it is gone.
  std::string path = (*rw)->Name();
  rw->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SpoolFile, ReaderWriterOperations) {
  auto rw = NewSpoolFile(SpoolDir(qdir));
  ASSERT_TRUE(rw);
  auto& f = **rw;
  ASSERT_TRUE(f.Write("0123456789abcdef", 16));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(*f.Size(), 16);
  ASSERT_EQ(*f.Seek(0, osteltypes::kSeekStart), 0);
  char buf[10];
  ASSERT_EQ(*f.Read(buf, 10), 10u);
  EXPECT_EQ(*f.ReadAll(), "abcdef");  // from the position, not rewound
  EXPECT_EQ(*f.Seek(-3, osteltypes::kSeekEnd), 13);
  EXPECT_EQ(*f.ReadAll(), "def");
  f.Params()["x"] = 1;
  EXPECT_TRUE(f.Params().empty());
  f.SetFlags({"\\Seen"});
  ASSERT_FALSE(f.Close());
  ASSERT_FALSE(f.Close());  // twice: fine

  // The existing file: flags stay across ReOpen, a new reader-writer has none.
  auto again = NewFileReaderWriter(env.c, f.Name(), f.FileName());
  ASSERT_TRUE(again);
  (*again)->SetFlags({"\\Seen"});
  ASSERT_FALSE((*again)->ReOpen());
  EXPECT_EQ((*again)->GetFlags(), std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(*(*again)->ReadAll(), "0123456789abcdef");
  EXPECT_TRUE(NewFileReaderWriter(env.c, f.Name(), f.FileName()).value()->GetFlags().empty());

  // Destroy after someone else removed the file succeeds.
  std::filesystem::remove(f.Name());
  EXPECT_FALSE((*again)->Destroy());
  EXPECT_FALSE(NewFileReaderWriter(env.c, f.Name(), f.FileName()));  // never recreated
}

TEST_F(SpoolFile, EmptyRootIsTheWorkingFolder) {
  EXPECT_EQ(SpoolDir(""), "spool");
  EXPECT_EQ(SpoolDir("/var/q/"), "/var/q/spool");
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::sqlitefiles
