#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/durable/durable.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/mail_text.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/mailstorage/maildir/counters.h"
#include "plugins/modules/mailstorage/maildir/index.h"
#include "plugins/modules/mailstorage/maildir/message_view.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/test_env.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir::testing {
namespace {

using osteltypes::ImapMsgInfo;

TEST(Names, UnsafeNamesAreRefused) {
  for (const std::string& bad : std::vector<std::string>{
           "", ".", "..", "a/b", "/", std::string("a\0b", 3), "a\nb", "a|b", "a\x7f"})
    EXPECT_TRUE(commerr::Is(CheckName(bad), ErrUnsafeName)) << bad;
  for (std::string good : {"INBOX", "Sent.Old", "...", "&BCcENQRABD0EPgQyBDgEOgQ4-", "a b"})
    EXPECT_FALSE(CheckName(good)) << good;
}

TEST(Names, FileNamesCarryMidAndLetters) {
  struct Case {
    std::string name, mid, letters;
  } cases[] = {{"1.2-ab:2,FS", "1.2-ab", "FS"},
               {"1.2-ab:2,", "1.2-ab", ""},
               {"1.2-ab:2", "1.2-ab", ""},
               {"1.2-ab", "1.2-ab", ""},
               {"1.2-ab:2,FS,x", "1.2-ab", "FS"}};
  for (const auto& k : cases) {
    EXPECT_EQ(ParseMsgName(k.name).mid, k.mid) << k.name;
    EXPECT_EQ(ParseMsgName(k.name).letters, k.letters) << k.name;
  }
  EXPECT_TRUE(MsgHasFlagSign("1.2-ab:2,ST", 'T'));
  EXPECT_FALSE(MsgHasFlagSign("1.2-ab:2,S", 'T'));
  for (std::string set : {"1:*", "2,4:7", "5"}) EXPECT_TRUE(IsMsgSet(set)) << set;
  for (std::string set : {"", "ALL", "1 2", "1-5"}) EXPECT_FALSE(IsMsgSet(set)) << set;
}

TEST_F(MaildirTest, NewMailboxHasDefaultFoldersWithIndexesAndPrivateModes) {
  auto inbox = Inbox();
  ASSERT_TRUE(inbox);
  auto listed = inbox->ListFolders(c());
  ASSERT_TRUE(listed);
  std::vector<std::string> want;
  for (const char* n : {"Архив", "Черновики", "Спам", "Отправленные", "Корзина"})
    want.push_back(helpers::ToImap4Utf7(n));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listed, want);
  for (const auto& n : want) {
    EXPECT_TRUE(fs::exists(InboxDir() + "/." + n + "/ostel_info.sqlite3")) << n;
    EXPECT_EQ(Mode(InboxDir() + "/." + n + "/cur"), 0700u);
  }
  EXPECT_EQ(Mode(InboxDir()), 0700u);
  EXPECT_EQ(Mode(InboxDir() + "/ostel_info.sqlite3"), 0600u);
  EXPECT_EQ(*inbox->GetUidNext(c()), 1u);
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 0u);
  EXPECT_EQ(*inbox->GetUsage(c()), 0);
  EXPECT_NE(*inbox->GetUidValidity(c()), 0u);
  EXPECT_EQ(inbox->GetName(c()), "INBOX");
  EXPECT_FALSE(inbox->Close(c()));
}

TEST_F(MaildirTest, OutsideNamesNeverLeaveTheStorageRoot) {
  for (const std::string& lp :
       std::vector<std::string>{"", ".", "..", "a/b", "../../etc", std::string("a\0b", 3)})
    EXPECT_FALSE(plugin->GetInbox(c(), "example.test", lp)) << lp;
  EXPECT_FALSE(fs::exists(root + "/etc"));
  auto inbox = Inbox();
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    EXPECT_FALSE(inbox->GetFolder(c(), name)) << name;
    EXPECT_TRUE(inbox->AddFolder(c(), name)) << name;
    EXPECT_TRUE(inbox->RemoveFolder(c(), name)) << name;
    EXPECT_TRUE(inbox->RenameFolder(c(), "Spam", name)) << name;
  }
  // A folder directory that is a link: removing the folder removes the link, never what it
  // points to.
  fs::create_directories(env.dir() + "/outside/cur");
  std::ofstream(env.dir() + "/outside/cur/keep") << "x";
  fs::create_directory_symlink(env.dir() + "/outside", InboxDir() + "/.Linked");
  EXPECT_FALSE(inbox->RemoveFolder(c(), "Linked"));
  EXPECT_FALSE(fs::exists(InboxDir() + "/.Linked"));
  EXPECT_TRUE(fs::exists(env.dir() + "/outside/cur/keep"));
}

TEST_F(MaildirTest, AppendStoresFileWithLettersTimesAndUid) {
  auto inbox = Inbox();
  std::string mid =
      Append(*inbox, "Subject: x\r\n\r\nbody\r\n", {"\\Seen", "\\Flagged"}, 1700000000);
  EXPECT_EQ(mid.substr(0, 11), "1700000000.");
  auto cur = Files(InboxDir() + "/cur");
  ASSERT_EQ(cur, std::vector<std::string>{mid + ":2,SF"});
  EXPECT_EQ(Mode(InboxDir() + "/cur/" + cur[0]), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat((InboxDir() + "/cur/" + cur[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_TRUE(Files(InboxDir() + "/tmp").empty());
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 1u);
  EXPECT_EQ(*inbox->GetUidNext(c()), 2u);
  EXPECT_EQ(*inbox->GetUsage(c()), 20);
  EXPECT_EQ(*inbox->GetUnseenCount(c()), 0u);
  ImapMsgInfo info;
  info.Mid = mid;
  EXPECT_EQ(*inbox->GetMsgTime(c(), info), osteltypes::TimePoint(std::chrono::seconds(1700000000)));
}

// A queued copy carries its delivery mark: a second add for the same entry stores nothing,
// and the mark finds the copy whatever point a killed try reached after the commit of row
// and mark: still in tmp (moved into cur now), in cur under other flags (found), or removed
// from cur since (delivered: the mark stays). Both names gone after a crash of the system
// (a mark of an earlier boot) is a copy the crash lost before cur was synced, where a crash
// may not keep a rename whole (mark and row dropped: not delivered).
TEST_F(MaildirTest, DeliveryMarkStoresACopyOnceAndFindsItAfterAKill) {
  auto inbox = Inbox();
  const std::string cur = InboxDir() + "/cur";
  const std::string tmp = InboxDir() + "/tmp";
  const bool whole = durable::RenamesSurviveWhole(cur);
  const auto at = osteltypes::TimePoint(std::chrono::seconds(1700000000));
  const osteltypes::DeliveryMark q1{"q1", "bob@x.test"};
  auto fresh = [&] {
    auto rw = inbox->GetReaderWriterForNewMessage(c());
    EXPECT_TRUE(rw);
    EXPECT_TRUE((*rw)->Write("Subject: m\r\n\r\nb\r\n", 17));
    return *rw;
  };
  auto rw = fresh();
  ASSERT_TRUE(inbox->AddDeliveredMsg(c(), rw, at, q1));
  ASSERT_FALSE(rw->Close());
  auto again = fresh();
  auto second = inbox->AddDeliveredMsg(c(), again, at, q1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(commerr::Is(second.error(), osteltypes::ErrAlreadyDelivered));
  ASSERT_FALSE(again->Destroy());
  EXPECT_EQ(Files(cur).size(), 1u);
  EXPECT_TRUE(Files(tmp).empty());
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 1u);
  EXPECT_TRUE(*inbox->HasDeliveryMark(c(), {"q1", "bob@x.test"}));
  EXPECT_FALSE(*inbox->HasDeliveryMark(c(), {"q1", "carol@x.test"}));
  EXPECT_FALSE(*inbox->HasDeliveryMark(c(), {"q2", "bob@x.test"}));

  struct Case {
    const char* state;
    std::function<void(const std::string& tmp_file, const std::string& mid)> kill;
    bool found;
    bool in_cur;       // the copy's file is in cur after the next try
    size_t moved_now;  // files the next try moves into cur
  } cases[] = {
      {"committed, still in tmp", [](auto&, auto&) {}, true, true, 1},
      {"in cur under other flags",
       [&](auto& f, auto& mid) {
         ASSERT_EQ(::rename(f.c_str(), (cur + "/" + MsgFileName(mid, "S")).c_str()), 0);
       },
       true, true, 0},
      {"removed from cur since",
       [&](auto& f, auto& mid) {
         ASSERT_EQ(::rename(f.c_str(), (cur + "/" + MsgFileName(mid, "")).c_str()), 0);
         ASSERT_EQ(::unlink((cur + "/" + MsgFileName(mid, "")).c_str()), 0);
       },
       true, false, 0},
      {"both names lost by a crash of the system",
       [&](auto& f, auto& mid) {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         auto st = inbox->index().db().Prepare(
             "update delivery_marks set boot = 'an earlier boot' where mid = ?");
         ASSERT_TRUE(st);
         ASSERT_FALSE(st->BindAll(mid));
         ASSERT_FALSE(st->Exec());
       },
       whole, false, 0},
  };
  // The next try of the entry asks the inbox for the mark, or, filing into another folder,
  // adds its copy there and meets the mark.
  int n = 0;
  for (bool by_add : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.state) + (by_add ? ", found by the add" : ""));
      const std::string qid = "k" + std::to_string(++n);
      const std::string mid = helpers::MessageIDfromTime(
          std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + n)));
      const std::string file = tmp + "/" + qid;
      std::ofstream(file) << "Subject: k\r\n\r\nb\r\n";
      MarkRow row{qid, "bob@x.test", qid, MsgFileName(mid, ""), mid};
      ASSERT_TRUE(inbox->index().AddInfo(mid, 1700000000 + n, 17, file, &row));
      tc.kill(file, mid);
      const size_t before = Files(cur).size();
      const osteltypes::DeliveryMark mark{qid, "bob@x.test"};
      if (by_add) {
        auto next = fresh();
        auto added = inbox->AddDeliveredMsg(c(), next, at, mark);
        EXPECT_EQ(!added && commerr::Is(added.error(), osteltypes::ErrAlreadyDelivered), tc.found);
        if (added)
          ASSERT_FALSE(next->Close());
        else
          ASSERT_FALSE(next->Destroy());
      } else {
        EXPECT_EQ(*inbox->HasDeliveryMark(c(), mark), tc.found);
      }
      EXPECT_FALSE(fs::exists(file));
      auto files = CurListing::Read(cur);
      ASSERT_TRUE(files);
      EXPECT_EQ((*files)->Find(mid).empty(), !tc.in_cur);
      EXPECT_EQ(inbox->index().GetInfo(mid, "")->uid != 0, tc.found);
      // One copy of the entry in cur: the earlier try's, or else the new one.
      EXPECT_EQ(Files(cur).size(), before + tc.moved_now + (by_add && !tc.found ? 1 : 0));
      EXPECT_EQ(*inbox->HasDeliveryMark(c(), mark), tc.found || by_add);
    }
  }
}

// A try killed after its copy reached cur leaves its entry queued, and the user may expunge
// the copy (a MOVE ends in an EXPUNGE) before the next try: the file goes, then its row,
// and the mark stays and settles every later try. So it does when a kill cuts the EXPUNGE
// short between the two, and the next open's repair drops the row.
TEST_F(MaildirTest, ACopyExpungedBeforeItsEntryWasSettledIsNotDeliveredAgain) {
  const osteltypes::DeliveryMark mark{"q1", "bob@x.test"};
  // One try of the entry, as the queue makes it.
  auto deliver = [&](Folder& f) {
    auto rw = f.GetReaderWriterForNewMessage(c());
    EXPECT_TRUE(rw);
    EXPECT_TRUE((*rw)->Write("Subject: m\r\n\r\nb\r\n", 17));
    auto added =
        f.AddDeliveredMsg(c(), *rw, osteltypes::TimePoint(std::chrono::seconds(1700000000)), mark);
    EXPECT_FALSE(added ? (*rw)->Close() : (*rw)->Destroy());
    return added;
  };
  struct Case {
    const char* user;
    std::function<void(Folder&)> expunge;
  } cases[] = {
      {"expunged",
       [&](Folder& f) {
         auto it = f.GetStoreIter(c(), {"1:*", false}, "+", "\\Deleted", false, true);
         ASSERT_TRUE(it.value) << it.err.Text();
         while (it.value->Next(c())) {
         }
         EXPECT_FALSE(it.value->Close(c()));
         auto gone = f.ExpungeReturnNums(c());
         ASSERT_TRUE(gone) << gone.error().Text();
         EXPECT_EQ(gone->size(), 1u);
       }},
      {"killed",
       [&](Folder& f) {
         // The file is removed under the expunge's pending mark, which its death leaves.
         auto pending = PendingMark::Make(f.path());
         ASSERT_TRUE(pending);
         pending->Keep();
         for (const auto& name : Files(f.path() + "/cur"))
           ASSERT_EQ(::unlink((f.path() + "/cur/" + name).c_str()), 0);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    const std::string cur = InboxDir(tc.user) + "/cur";
    {
      auto inbox = Inbox(tc.user);
      ASSERT_TRUE(deliver(*inbox));
      ASSERT_NO_FATAL_FAILURE(tc.expunge(*inbox));
      ASSERT_FALSE(inbox->Close(c()));
    }
    // The tries after the restart.
    auto inbox = Inbox(tc.user);
    EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 0u);
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto again = deliver(*inbox);
      EXPECT_FALSE(again);
      if (!again)
        EXPECT_TRUE(commerr::Is(again.error(), osteltypes::ErrAlreadyDelivered))
            << again.error().Text();
      EXPECT_TRUE(*inbox->HasDeliveryMark(c(), mark));
      EXPECT_TRUE(Files(cur).empty());
      EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 0u);
    }
    EXPECT_TRUE(Files(InboxDir(tc.user) + "/tmp").empty());
  }
}

// A power cut can keep a copy's row and mark (committed and synced) and its entry's
// settling while it loses the unsynced rename into cur: the file is still in tmp. Every
// open moves such files into cur before anything reads the folder, so its count, its UIDs,
// its files and the mailbox's kept total agree again; files of tmp without a mark (being
// written) stay, and so do those of a damaged mark. A delivery whose file an open moved
// first still counts as delivered.
// What a kill leaves between a file's step and its row's: the open after it brings the
// index back in line with cur when a pending mark shows a writer died in such a gap, keeps
// the copy whose move into cur is still to come, and leaves a mark a live writer holds.
TEST_F(MaildirTest, OpenAfterACrashDropsRowsWithoutFilesAndAdoptsFilesWithoutRows) {
  const std::string body = "Subject: k\r\n\r\nb\r\n";
  struct Case {
    const char* name;
    bool dead_mark;  // a mark nobody holds: the writer died
    size_t want;     // messages after the open
  };
  // Each folder starts with four messages: one whose file an expunge removed, one appended
  // file that never got its row, and a queued copy still in tmp with its row and mark.
  for (const Case& tc : {Case{"after a crash", true, 4}, Case{"healthy", false, 4}}) {
    SCOPED_TRACE(tc.name);
    const std::string user = std::string("u") + (tc.dead_mark ? "d" : "h");
    Gaps gaps;
    std::string copy_mid;
    std::optional<PendingMark> live;
    {
      auto inbox = Inbox(user);
      ASSERT_NO_FATAL_FAILURE(LeaveBothGaps(*inbox, gaps));
      copy_mid = helpers::MessageIDfromTime(
          std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
      std::ofstream(InboxDir(user) + "/tmp/copy") << body;
      MarkRow row{"q1", "bob@x.test", "copy", MsgFileName(copy_mid, ""), copy_mid};
      ASSERT_TRUE(inbox->index().AddInfo(copy_mid, 1700000100, body.size(),
                                         InboxDir(user) + "/tmp/copy", &row));
      auto mark = PendingMark::Make(InboxDir(user));
      ASSERT_TRUE(mark);
      // A dead writer's mark stays behind unlocked, as after a kill.
      if (tc.dead_mark) {
        for (const auto& f : Files(InboxDir(user) + "/tmp")) {
          if (f.ends_with(".pending")) {
            ASSERT_EQ(::link((InboxDir(user) + "/tmp/" + f).c_str(),
                             (InboxDir(user) + "/tmp/x" + f).c_str()),
                      0);
          }
        }
      } else {
        live.emplace(std::move(*mark));
      }
      ASSERT_FALSE(inbox->Close(c()));
    }
    auto inbox = Inbox(user);
    auto uids = inbox->GetUids(c());
    ASSERT_TRUE(uids);
    const auto mids = IndexedMids(*inbox);
    EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), tc.want);
    EXPECT_EQ(mids.contains(gaps.gone), !tc.dead_mark);
    EXPECT_EQ(mids.contains(gaps.orphan), tc.dead_mark);
    EXPECT_TRUE(mids.contains(copy_mid));  // moved into cur by the open, row kept
    if (tc.dead_mark) {
      // The adopted file got a fresh UID, above every UID given before.
      auto rows = inbox->index().UidsMids();
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->back().second, gaps.orphan);
      for (const auto& f : Files(InboxDir(user) + "/tmp"))
        EXPECT_FALSE(f.ends_with(".pending")) << f;
    }
  }
}

// The same gaps with no mark to show them: left by a build that had no marks, or found by a
// read that missed a file. The index is compared with cur once, at the next open.
TEST_F(MaildirTest, UnmarkedGapsAreRepairedOnceByAnUpgradedIndexOrAMissedRead) {
  enum class Found { kOlderIndex, kMissedRead };
  for (Found found : {Found::kOlderIndex, Found::kMissedRead}) {
    const std::string user = found == Found::kOlderIndex ? "older" : "missed";
    SCOPED_TRACE(user);
    Gaps gaps;
    {
      auto inbox = Inbox(user);
      ASSERT_NO_FATAL_FAILURE(LeaveBothGaps(*inbox, gaps));
      if (found == Found::kOlderIndex) {
        // The index as the build before the marks left it.
        ASSERT_FALSE(inbox->index().db().Exec(
            "drop table full_check; alter table delivery_marks drop column boot; "
            "update schema_migrations set version = 6"));
      } else {
        auto it = inbox->GetFetchIter(c(), {"1:*", false}, "BODY.PEEK[]", false);
        ASSERT_TRUE(it.value) << it.err.Text();
        int fetched = 0;
        while (it.value->Next(c())) ++fetched;
        EXPECT_FALSE(it.value->Close(c()));
        EXPECT_EQ(fetched, 2);
      }
      ASSERT_FALSE(inbox->Close(c()));
    }
    for (int open = 0; open < 2; ++open) {
      auto inbox = Inbox(user);
      const auto mids = IndexedMids(*inbox);
      EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 3u);
      EXPECT_FALSE(mids.contains(gaps.gone));
      EXPECT_TRUE(mids.contains(gaps.orphan));
      EXPECT_FALSE(inbox->index().FullCheckDue());  // done once, not at every open
      ASSERT_FALSE(inbox->Close(c()));
    }
  }
}

// A queued copy's row is committed before its file moves from tmp into cur. A read that meets
// the row while the file moves (the move lands at the read's first or second look for the
// copy's mark) finds the copy in tmp or in cur, and leaves the folder's whole check unarmed.
TEST_F(MaildirTest, ACopyMovingIntoCurDuringAReadArmsNoCheck) {
  const std::string body = "Subject: q\r\n\r\nb\r\n";
  struct Hook {
    std::string from, to;
    int looks = 0, lands_at = 0;
  };
  for (int lands_at : {1, 2}) {
    SCOPED_TRACE(lands_at);
    const std::string user = "moving" + std::to_string(lands_at);
    auto inbox = Inbox(user);
    Append(*inbox, body);
    const std::string mid = helpers::MessageIDfromTime(
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000100)));
    const std::string tmp = InboxDir(user) + "/tmp/q1";
    std::ofstream(tmp) << body;
    MarkRow row{"q1", "bob@x.test", "q1", MsgFileName(mid, ""), mid};
    ASSERT_TRUE(inbox->index().AddInfo(mid, 1700000100, body.size(), tmp, &row));
    Hook hook{tmp, InboxDir(user) + "/cur/" + MsgFileName(mid, ""), 0, lands_at};
    sqlite3* db = inbox->index().db().handle();
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* p, void*, void* sql) {
          auto* h = static_cast<Hook*>(p);
          if (std::string_view(static_cast<const char*>(sql)).find("delivery_marks where mid") !=
                  std::string_view::npos &&
              ++h->looks == h->lands_at) {
            EXPECT_EQ(::rename(h->from.c_str(), h->to.c_str()), 0);
          }
          return 0;
        },
        &hook);
    auto it = inbox->GetFetchIter(c(), {"1:*", false}, "FLAGS", false);
    ASSERT_TRUE(it.value) << it.err.Text();
    while (it.value->Next(c())) EXPECT_TRUE(it.value->Val(c()));
    EXPECT_FALSE(it.value->Close(c()));
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    EXPECT_GE(hook.looks, lands_at);
    auto armed = inbox->index().db().Prepare("select count(*) from full_check");
    ASSERT_TRUE(armed);
    ASSERT_TRUE(armed->Step());
    EXPECT_EQ(armed->Int(0), 0);
  }
}

// Writers keep the repair out of their gaps. A mark is locked before it is named, so a look
// at tmp never finds a live writer's mark unlocked; and an open that finds a dead writer's
// mark waits until the writers at work are done, so it never adopts the file of an APPEND
// whose row is still to come.
TEST_F(MaildirTest, RepairNeverMeetsALiveWritersGap) {
  const std::string dir = InboxDir("race");
  auto inbox = Inbox("race");
  ASSERT_TRUE(inbox);
  {
    std::atomic<bool> done{false};
    int unlocked = 0;
    std::thread writer([&] {
      for (int i = 0; i < 2000; ++i) EXPECT_TRUE(PendingMark::Make(dir));
      done = true;
    });
    while (!done) {
      for (const auto& f : Files(dir + "/tmp")) {
        if (!f.ends_with(".pending")) continue;
        const int fd = ::open((dir + "/tmp/" + f).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;  // gone with its writer
        struct stat st {};
        // A mark its writer removed after the open is no live one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0)
          ++unlocked;
        ::close(fd);
      }
    }
    writer.join();
    EXPECT_EQ(unlocked, 0);
  }
  Append(*inbox, "Subject: a\r\n\r\nb\r\n");
  auto dead = PendingMark::Make(dir);
  ASSERT_TRUE(dead);
  dead->Keep();
  const std::string body = "Subject: w\r\n\r\nb\r\n";
  const std::string mid = helpers::MessageIDfromTime(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000300)));
  const std::string file = dir + "/cur/" + MsgFileName(mid, "");
  std::thread opener;
  {
    auto gate = inbox->Lock(LockFor::kAppend);
    ASSERT_TRUE(gate);
    std::ofstream(file) << body;
    opener = std::thread([&] {
      auto f = Folder::NewFolder(c(), dir, "INBOX", "example.test", env.dir());
      EXPECT_TRUE(f);
      if (f) EXPECT_FALSE((*f)->Close(c()));
    });
    // Time for the open to reach the gate; it must not go past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(*inbox->index().UidOf(mid), 0u);
    auto uid = inbox->index().AddInfo(mid, 1700000300, body.size(), file);
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, 2u);
  }
  opener.join();
  EXPECT_EQ(*inbox->index().UidOf(mid), 2u);
  EXPECT_EQ(*inbox->GetUidNext(c()), 3u);
  for (const auto& f : Files(dir + "/tmp")) EXPECT_FALSE(f.ends_with(".pending")) << f;
}

// An EXPUNGE whose rows cannot be deleted after its files went keeps its mark, and the next
// open drops the rows; a repair that fails (its deletes refused, as by a full disk) leaves the
// folder open with what it has, and a later open tries again.
TEST_F(MaildirTest, AGapAFailureLeavesIsRepairedOnceTheRepairCanRun) {
  const std::string dir = InboxDir("fail");
  auto pending = [&] {
    int n = 0;
    for (const auto& f : Files(dir + "/tmp")) n += f.ends_with(".pending");
    return n;
  };
  {
    auto inbox = Inbox("fail");
    for (int i = 0; i < 3; ++i)
      Append(*inbox, "m", i == 1 ? std::vector<std::string>{"\\Deleted"} : std::vector<std::string>{},
             1700000000 + i);
    ASSERT_FALSE(inbox->index().db().Exec(
        "create trigger refuse before delete on info begin select raise(abort, 'refused'); end"));
    EXPECT_FALSE(inbox->ExpungeReturnNums(c()));
    EXPECT_EQ(Files(dir + "/cur").size(), 2u);
    EXPECT_EQ(pending(), 1);
    ASSERT_FALSE(inbox->Close(c()));
  }
  {
    auto inbox = Inbox("fail");  // its repair refused too
    ASSERT_TRUE(inbox);
    EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 3u);
    EXPECT_EQ(pending(), 1);
    ASSERT_FALSE(inbox->index().db().Exec("drop trigger refuse"));
    ASSERT_FALSE(inbox->Close(c()));
  }
  auto inbox = Inbox("fail");
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 2u);
  EXPECT_EQ(*inbox->GetUids(c()), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(pending(), 0);
}

// A mark a crash cut short while it was being made (never locked, never named) goes at an
// open once it is a minute old; one a writer holds, or a younger one, stays.
TEST_F(MaildirTest, ADeadMarkBeingMadeIsRemovedByAnOpen) {
  const std::string tmp = InboxDir() + "/tmp";
  ASSERT_FALSE(Inbox()->Close(c()));
  const struct {
    const char* name;
    bool old, held, stays;
  } cases[] = {{"dead.making", true, false, false},
               {"held.making", true, true, true},
               {"young.making", false, false, true}};
  std::vector<int> held;
  for (const auto& k : cases) {
    const int fd = ::open((tmp + "/" + k.name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    if (k.old) {
      ASSERT_EQ(::futimens(fd, old), 0);
    }
    if (!k.held) {
      ::close(fd);
      continue;
    }
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(Inbox());
  for (const auto& k : cases) EXPECT_EQ(fs::exists(tmp + "/" + k.name), k.stays) << k.name;
  for (int fd : held) ::close(fd);
}

// Sessions changing keywords of the same messages at once, each its own, while others read
// the folder: every change a STORE made is in the file when all are done. The folder is large
// enough that a reading of cur takes several system calls, between which a rename may move a
// name past the reading.
TEST_F(MaildirTest, ConcurrentKeywordChangesAreAllKept) {
  const std::string dir = InboxDir("kw");
  ASSERT_FALSE(Inbox("kw")->Close(c()));
  for (int i = 1; i <= 1000; ++i)
    std::ofstream(fmt::format("{}/cur/1700000000.{:04}-k:2,", dir, i)) << "Subject: k\r\n";
  auto inbox = Inbox("kw");
  ASSERT_TRUE(inbox);
  constexpr int kSessions = 6, kRounds = 80;
  std::vector<std::map<uint64_t, bool>> want(kSessions);
  std::vector<std::string> errors(kSessions + 1);
  std::atomic<bool> storing{true};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kSessions; ++t)
      tasks.emplace_back([&, t] {
        auto f = Folder::NewFolder(c(), dir, "INBOX", "example.test", env.dir());
        if (!f) {
          errors[t] = f.error().Text();
          return;
        }
        for (int r = 0; r < kRounds; ++r) {
          const uint64_t uid = 1 + (r * 7 + t) % 4;
          const bool add = (r / 4 + t) % 2 == 0;
          auto it = (*f)->GetStoreIter(c(), {std::to_string(uid), true}, add ? "+" : "-",
                                       "$k" + std::to_string(t), true, true);
          if (!it.value) {
            errors[t] = it.err.Text();
            return;
          }
          while (it.value->Next(c()))
            if (auto v = it.value->Val(c()); !v) errors[t] = v.error().Text();
          if (Error e = it.value->Close(c())) errors[t] = e.Text();
          want[t][uid] = add;
        }
        (void)(*f)->Close(c());
      });
    tasks.emplace_back([&] {
      auto f = Folder::NewFolder(c(), dir, "INBOX", "example.test", env.dir());
      if (!f) return;
      while (storing) {
        auto it = (*f)->GetFetchIter(c(), {"1:*", false}, "FLAGS", false);
        if (!it.value) {
          errors[kSessions] = it.err.Text();
          return;
        }
        while (it.value->Next(c())) (void)it.value->Val(c());
        (void)it.value->Close(c());
      }
      (void)(*f)->Close(c());
    });
    for (int t = 0; t < kSessions; ++t) tasks[t].join();
    storing = false;
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto f = Folder::NewFolder(c(), dir, "INBOX", "example.test", env.dir());
  ASSERT_TRUE(f);
  auto it = (*f)->GetFetchIter(c(), {"1:*", true}, "FLAGS", true);
  ASSERT_TRUE(it.value);
  std::map<uint64_t, std::string> flags;
  while (it.value->Next(c())) {
    auto v = it.value->Val(c());
    ASSERT_TRUE(v);
    flags[v->uid] = v->text;
  }
  ASSERT_EQ(flags.size(), 1000u);
  for (int t = 0; t < kSessions; ++t)
    for (const auto& [uid, on] : want[t])
      EXPECT_EQ(flags[uid].find("$k" + std::to_string(t)) != std::string::npos, on)
          << "UID " << uid << ": " << flags[uid];
  EXPECT_EQ(Files(dir + "/cur").size(), 1000u);
}

TEST_F(MaildirTest, OpenMovesIntoCurTheCopiesMarksNameInTmp) {
  const std::string body = "Subject: k\r\n\r\nb\r\n";
  const int64_t secs = 1700000000;
  auto mid_of = [&](int n) {
    return helpers::MessageIDfromTime(
        std::chrono::system_clock::time_point(std::chrono::seconds(secs + n)));
  };
  auto tmp_file = [&](const std::string& dir, const std::string& name) {
    std::ofstream(dir + "/tmp/" + name) << body;
    return dir + "/tmp/" + name;
  };
  {
    auto inbox = Inbox();
    ASSERT_FALSE(inbox->AddFolder(c(), "Lists"));
    auto lists = inbox->GetFolder(c(), "Lists");
    ASSERT_TRUE(lists);
    auto& folder = dynamic_cast<Folder&>(**lists);
    int n = 0;
    for (Folder* f : {inbox.get(), &folder}) {
      Append(*f, body);
      const std::string mid = mid_of(++n), name = "t" + std::to_string(n);
      MarkRow row{"q" + std::to_string(n), "bob@x.test", name, MsgFileName(mid, "S"), mid};
      ASSERT_TRUE(f->index().AddInfo(mid, secs + n, body.size(), tmp_file(f->path(), name), &row));
    }
    tmp_file(InboxDir(), "being-written");
    // A damaged mark whose name in cur would lead out of it.
    tmp_file(InboxDir(), "damaged");
    ASSERT_FALSE(inbox->index().db().Exec(
        "insert into delivery_marks(qid, rcpt, mid, tmp_name, cur_name, time) values "
        "('q9', 'bob@x.test', '1700000009.0-x', 'damaged', '../1700000009.0-x:2,', 0)"));
    ASSERT_FALSE((*lists)->Close(c()));
  }
  auto inbox = Inbox();
  auto lists = inbox->GetFolder(c(), "Lists");
  ASSERT_TRUE(lists);
  int64_t bytes = 0;
  for (auto* f : {static_cast<Folder*>(inbox.get()), &dynamic_cast<Folder&>(**lists)}) {
    SCOPED_TRACE(f->path());
    const auto cur = Files(f->path() + "/cur");
    ASSERT_EQ(cur.size(), 2u);
    for (const auto& name : cur)
      bytes += static_cast<int64_t>(fs::file_size(f->path() + "/cur/" + name));
    EXPECT_EQ(*f->GetCurrentMsgCount(c()), 2u);
    auto state = f->GetState(c());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Uids->size(), 2u);
    auto it = f->GetFetchIter(c(), {"1:*", false}, "FLAGS", false);
    ASSERT_TRUE(it.value) << it.err.Text();
    int fetched = 0;
    while (it.value->Next(c())) ++fetched;
    EXPECT_FALSE(it.value->Close(c()));
    EXPECT_EQ(fetched, 2);
  }
  EXPECT_EQ(Files(InboxDir() + "/tmp"), (std::vector<std::string>{"being-written", "damaged"}));
  EXPECT_FALSE(fs::exists(InboxDir() + "/1700000009.0-x:2,"));
  EXPECT_EQ(*inbox->GetMailboxUsage(c()), bytes);
  EXPECT_TRUE(*inbox->HasDeliveryMark(c(), {"q1", "bob@x.test"}));

  struct Case {
    const char* moved;
    const char* letters;  // of the name the copy has in cur by the time of the rename
  } cases[] = {{"under its own name", ""}, {"then flagged", "S"}};
  int n = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.moved);
    const std::string mid = mid_of(++n), qid = "q" + std::to_string(n);
    const std::string from = tmp_file(InboxDir(), qid);
    const std::string to = InboxDir() + "/cur/" + MsgFileName(mid, "");
    ASSERT_EQ(::rename(from.c_str(), (InboxDir() + "/cur/" + MsgFileName(mid, tc.letters)).c_str()),
              0);
    MarkRow row{qid, "bob@x.test", qid, MsgFileName(mid, ""), mid};
    CurMove move{from, to};
    auto uid = inbox->index().AddInfo(mid, secs + n, body.size(), "", &row, &move);
    EXPECT_TRUE(uid) << uid.error().Text();
    EXPECT_TRUE(move.moved);
    EXPECT_TRUE(*inbox->HasDeliveryMark(c(), {qid, "bob@x.test"}));
  }
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 4u);
}

// Queued copies that runners add to one folder at once share the commit of their rows and
// the sync of cur made after it: each add still returns only with its own file in cur, and
// a copy whose move fails takes its row and mark out again, or else stays under them.
TEST_F(MaildirTest, QueuedCopiesAddedTogetherAreEachInCurWhenTheirAddReturns) {
  const std::string cur = InboxDir() + "/cur";
  const std::string tmp = InboxDir() + "/tmp";
  const auto at = osteltypes::TimePoint(std::chrono::seconds(1700000000));
  auto add = [&](Folder& f, const std::string& qid) {
    auto rw = f.GetReaderWriterForNewMessage(c());
    EXPECT_TRUE(rw);
    EXPECT_TRUE((*rw)->Write("Subject: m\r\n\r\nb\r\n", 17));
    auto mid = f.AddDeliveredMsg(c(), *rw, at, {qid, "bob@x.test"});
    if (!mid) {
      EXPECT_FALSE((*rw)->Destroy());
      return mid;
    }
    EXPECT_FALSE((*rw)->Close());
    return mid;
  };
  constexpr int kRunners = 8, kEach = 12;
  {
    std::vector<std::jthread> runners;
    for (int t = 0; t < kRunners; ++t)
      runners.emplace_back([&, t] {
        auto inbox = Inbox();  // a folder object and index connection of its own
        for (int i = 0; i < kEach; ++i) {
          auto mid = add(*inbox, fmt::format("q{}-{}", t, i));
          ASSERT_TRUE(mid) << mid.error().Text();
          auto files = CurListing::Read(cur);
          ASSERT_TRUE(files);
          EXPECT_FALSE((*files)->Find(*mid).empty()) << *mid;
        }
      });
  }
  auto inbox = Inbox();
  EXPECT_TRUE(Files(tmp).empty());
  EXPECT_EQ(Files(cur).size(), size_t{kRunners * kEach});
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), uint64_t{kRunners * kEach});
  for (int t = 0; t < kRunners; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(*inbox->HasDeliveryMark(c(), {fmt::format("q{}-{}", t, i), "bob@x.test"}));

  // cur replaced by a file: the rename fails after the commit.
  fs::rename(cur, cur + ".aside");
  std::ofstream(cur) << "";
  auto failed = add(*inbox, "q-unmoved");
  fs::remove(cur);
  fs::rename(cur + ".aside", cur);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(Files(tmp).empty());
  EXPECT_FALSE(*inbox->HasDeliveryMark(c(), {"q-unmoved", "bob@x.test"}));
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), uint64_t{kRunners * kEach});

  // The same with row and mark that cannot be taken out again: the file stays in tmp under
  // them, though the add failed, and the next try moves it into cur.
  ASSERT_FALSE(
      inbox->index().db().Exec("create temp trigger marks_stay before delete on delivery_marks "
                               "begin select raise(abort, 'disk full'); end"));
  fs::rename(cur, cur + ".aside");
  std::ofstream(cur) << "";
  auto stuck = add(*inbox, "q-stuck");
  fs::remove(cur);
  fs::rename(cur + ".aside", cur);
  ASSERT_FALSE(inbox->index().db().Exec("drop trigger marks_stay"));
  EXPECT_FALSE(stuck);
  EXPECT_EQ(Files(tmp).size(), 1u);
  EXPECT_TRUE(*inbox->HasDeliveryMark(c(), {"q-stuck", "bob@x.test"}));
  EXPECT_TRUE(Files(tmp).empty());
  EXPECT_EQ(Files(cur).size(), size_t{kRunners * kEach + 1});
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), uint64_t{kRunners * kEach + 1});
}

TEST_F(MaildirTest, IndexKeepsUidsAndUidNextNeverFalls) {
  auto inbox = Inbox();
  Index& idx = inbox->index();
  EXPECT_EQ(*idx.AddInfo("10.1-a", 10, 5), 1u);
  EXPECT_EQ(*idx.AddInfo("10.1-a", 10, 5), 1u);
  const uint64_t b = *idx.AddInfo("11.1-b", 11, 7);
  EXPECT_GT(b, 1u);
  EXPECT_EQ(*idx.MsgCount(), 2u);
  EXPECT_EQ(*idx.GetValidUidsByCondition({1, 2}, {{b, 99}}), (std::set<uint64_t>{1, b}));
  EXPECT_FALSE(idx.DelInfo({"11.1-b"}));
  EXPECT_EQ(*idx.UidNext(), b + 1);
  EXPECT_TRUE(commerr::Is(idx.GetValidUidsByCondition({}, {}).error(), ErrNoCondition));
  EXPECT_FALSE(idx.SetMsgStruct(1, "BODY", "BODYSTRUCTURE"));
  EXPECT_FALSE(idx.SetMsgStruct(1, "other", "other"));
  auto s = idx.GetMsgStruct(1);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->body, "BODY");
  EXPECT_EQ((*s)->bodystructure, "BODYSTRUCTURE");
  // Cache rows of a message another session expunged after reading it are dropped.
  EXPECT_FALSE(idx.SetMsgStruct(b, "BODY", "BODYSTRUCTURE"));
  EXPECT_FALSE(idx.SetMsgEnvelope(b, "ENVELOPE"));
  EXPECT_FALSE(idx.SetCacheRows({{b, "ENVELOPE"}}, {{b, "fields"}}));
  EXPECT_FALSE(*idx.GetMsgStruct(b));
  EXPECT_FALSE(*idx.GetMsgEnvelope(b));
}

// The files are the truth: an index that is lost or broken between two opens is rebuilt
// from cur in file-name order, with a new UIDVALIDITY because old UIDs cannot be known.
TEST_F(MaildirTest, LostOrBrokenIndexIsRebuiltFromFiles) {
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "corrupt" : "deleted");
    auto inbox = Inbox(corrupt ? "b" : "a");
    const std::string dir = InboxDir(corrupt ? "b" : "a");
    std::vector<std::string> mids;
    for (int i = 0; i < 3; ++i)
      mids.push_back(Append(*inbox, std::string(10 + i, 'x'), {}, 1700000000 + i));
    const uint64_t validity = *inbox->GetUidValidity(c());
    ASSERT_FALSE(inbox->Close(c()));
    const std::string idx = dir + "/ostel_info.sqlite3";
    fs::remove(idx + "-wal");
    fs::remove(idx + "-shm");
    if (corrupt)
      std::ofstream(idx, std::ios::trunc) << std::string(8192, 'g');
    else
      fs::remove(idx);
    // A file another program left in cur that has no usable mid is skipped.
    std::ofstream(dir + "/cur/2,S") << "foreign";
    inbox = Inbox(corrupt ? "b" : "a");
    ASSERT_TRUE(inbox);
    EXPECT_NE(*inbox->GetUidValidity(c()), validity);
    EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 3u);
    for (size_t i = 0; i < 3; ++i) {
      auto row = inbox->index().GetInfo(mids[i], "");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->uid, i + 1);
      EXPECT_EQ(row->time, 1700000000 + static_cast<int64_t>(i));
      EXPECT_EQ(row->size, 10 + static_cast<int64_t>(i));
    }
    EXPECT_EQ(fs::exists(idx + ".broken"), corrupt);
  }
}

// An index that exists but holds no message keeps its UIDVALIDITY: files found in cur get
// UIDs above every UID it gave out.
TEST_F(MaildirTest, EmptyIndexKeepsUidValidityAndNeverReusesUids) {
  auto inbox = Inbox();
  std::string mid = Append(*inbox, "a");
  const uint64_t validity = *inbox->GetUidValidity(c());
  ASSERT_FALSE(inbox->index().DelInfo({mid}));
  ASSERT_FALSE(inbox->Close(c()));
  inbox = Inbox();
  EXPECT_EQ(*inbox->GetUidValidity(c()), validity);
  EXPECT_EQ(inbox->index().GetInfo(mid, "")->uid, 2u);
}

TEST_F(MaildirTest, NewFilesMoveToCurAndRecentCounts) {
  auto inbox = Inbox();
  auto other = Inbox();
  std::ofstream(InboxDir() + "/new/1.5-ext") << "x";
  // Older than the opens: written in a later second, it would count as recent too.
  timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (InboxDir() + "/new/1.5-ext").c_str(), old, 0), 0);
  // Deliveries stamped with a time after the objects were opened are recent for them.
  const int64_t later = std::time(nullptr) + 100;
  Append(*other, "one", {}, later);
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 1u);
  Append(*other, "two", {}, later);
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 2u);
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 0u);
  inbox = Inbox();
  EXPECT_TRUE(fs::exists(InboxDir() + "/cur/1.5-ext"));
  EXPECT_TRUE(Files(InboxDir() + "/new").empty());
}

// RECENT counts from the state a session's EXISTS and UIDNEXT come from: a message committed
// after that state was read is not counted with it, and is at the session's next look.
TEST_F(MaildirTest, RecentCountsFromTheSessionsState) {
  auto inbox = Inbox();
  auto other = Inbox();
  const int64_t later = std::time(nullptr) + 100;
  Append(*other, "one", {}, later);
  ASSERT_EQ(inbox->GetState(c())->Uids->size(), 1u);
  Append(*other, "two", {}, later);  // between the state and its count
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 1u);
  ASSERT_EQ(inbox->GetState(c())->Uids->size(), 2u);
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 2u);
  ASSERT_TRUE(inbox->GetState(c()));
  EXPECT_EQ(*inbox->CheckRecent(c(), false), 0u);
}

ImapMsgInfo InfoOf(const std::string& dir, const std::string& name) {
  ImapMsgInfo info;
  info.Mid = ParseMsgName(name).mid;
  info.Params["path"] = dir + "/cur/" + name;
  return info;
}

TEST_F(MaildirTest, FlagLettersOfKeywordsAndChanges) {
  auto inbox = Inbox();
  Index& idx = inbox->index();
  std::string letters;
  for (std::string kw : {"k1", "k2", "k3", "k4", "k5", "k6"}) letters += *idx.FlagSign(kw);
  EXPECT_EQ(letters, "ABCEGH");
  EXPECT_EQ(*idx.FlagSign("\\SEEN"), 'S');
  EXPECT_EQ(*idx.FlagSign("K1"), 'A');

  std::string mid = Append(*inbox, "m", {"\\Flagged"});
  ImapMsgInfo info = InfoOf(InboxDir(), mid + ":2,F");
  auto r = inbox->addFlagNamesToMsg(c(), info, {"\\seen"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1);
  EXPECT_EQ(r->second, (std::vector<std::string>{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(Files(InboxDir() + "/cur"), std::vector<std::string>{mid + ":2,FS"});
  EXPECT_EQ(inbox->addFlagNamesToMsg(c(), info, {"\\Seen"})->first, 0);
  EXPECT_EQ(inbox->delFlagNamesFromMsg(c(), info, {"never-met"})->first, 0);
  EXPECT_EQ(*idx.FlagSign("never-met"), 'I');
  r = inbox->setMsgFlagNames(c(), info, {});
  EXPECT_EQ(r->first, 2);
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(Files(InboxDir() + "/cur"), std::vector<std::string>{mid + ":2,"});
  // A letter the table does not hold has no name.
  fs::rename(InboxDir() + "/cur/" + mid + ":2,", InboxDir() + "/cur/" + mid + ":2,Sz");
  info.Params["path"] = InboxDir() + "/cur/" + mid + ":2,Sz";
  EXPECT_EQ(*inbox->getMsgFlagNames(c(), info), std::vector<std::string>{"\\Seen"});
  ImapMsgInfo no_path;
  EXPECT_TRUE(commerr::Is(inbox->getMsgFlagNames(c(), no_path).error(), ErrEmptyMessagePath));
}

TEST_F(MaildirTest, KeywordAddedByAnotherConnectionIsNamed) {
  auto inbox = Inbox();
  std::string mid = Append(*inbox, "m", {"\\Seen"});
  ImapMsgInfo info = InfoOf(InboxDir(), mid + ":2,S");
  ASSERT_EQ(*inbox->getMsgFlagNames(c(), info), std::vector<std::string>{"\\Seen"});
  // The first folder object keeps its pairs; a second one on the same index adds a name.
  auto other = Inbox();
  auto r = other->addFlagNamesToMsg(c(), info, {"$Later"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, (std::vector<std::string>{"$Later", "\\Seen"}));
  EXPECT_EQ(*inbox->getMsgFlagNames(c(), info), (std::vector<std::string>{"$Later", "\\Seen"}));
  EXPECT_EQ(*inbox->index().FlagSign("$LATER"), *other->index().FlagSign("$later"));
}

TEST_F(MaildirTest, FiftySeventhKeywordIsIgnored) {
  auto inbox = Inbox();
  for (int i = 0; i < 56; ++i) ASSERT_TRUE(inbox->index().FlagSign("kw" + std::to_string(i)));
  EXPECT_TRUE(commerr::Is(inbox->index().FlagSign("one-more").error(), ErrNoMoreSigns));
  std::string mid = Append(*inbox, "m", {"\\Seen", "one-more"});
  EXPECT_EQ(Files(InboxDir() + "/cur"), std::vector<std::string>{mid + ":2,S"});
}

TEST_F(MaildirTest, StoreIteratorRenamesAndReports) {
  auto inbox = Inbox();
  Append(*inbox, "a", {"\\Seen"}, 1700000001);
  Append(*inbox, "b", {}, 1700000002);
  auto it = inbox->GetStoreIter(c(), {"1:*", true}, "+", "\\Seen", true, false);
  ASSERT_TRUE(it.value) << it.err.Text();
  std::vector<std::string> texts;
  while (it.value->Next(c())) texts.push_back(it.value->Val(c())->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"", "UID 2 FLAGS (\\Seen)"}));
  EXPECT_EQ(*inbox->GetUnseenCount(c()), 0u);
  EXPECT_EQ(inbox->GetFirstUnseenNum(c())->num, 0u);
  // A set above UIDNEXT - 1 and an empty folder select nothing.
  auto none = inbox->GetStoreIter(c(), {"7:9", true}, "", "", true, false);
  EXPECT_FALSE(none.value->Next(c()));
}

// A read that keeps meeting its file renamed by other sessions (a busy folder) has its last
// try with renames held off, and so reads a message that is there; one that left cur is gone.
TEST_F(MaildirTest, AReadThatKeepsLosingItsFileToRenamesHasItsLastTryUnderTheNames) {
  auto inbox = Inbox();
  Append(*inbox, "Subject: a\r\n\r\nb\r\n");
  auto it = InfoIter::New(c(), "1", *inbox, true);
  ASSERT_TRUE(it && (*it)->Next());
  ImapMsgInfo info = (*it)->Val();
  const std::string dir = inbox->path();
  auto names_held = [&] {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  for (bool gone : {false, true}) {
    int tries = 0;
    bool held_at_last = false;
    auto r = ReadFresh(*inbox, info, true, [&]() -> Result<int> {
      ++tries;
      const std::string path = PathOf(info);
      held_at_last = names_held();
      if (held_at_last && !gone) return tries;
      // Another session's flag change, just before this one opens the file.
      const std::string next = path.back() == 'F' ? path.substr(0, path.size() - 1) : path + "F";
      EXPECT_EQ(std::rename(path.c_str(), next.c_str()), 0);
      if (gone && tries == 2) EXPECT_EQ(::unlink(next.c_str()), 0);
      return commerr::Err(commerr::New("cannot open"));
    });
    if (gone) {
      EXPECT_TRUE(!r && commerr::Is(r.error(), ErrMessageGone));
      EXPECT_EQ(tries, 2);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, 3);
      EXPECT_TRUE(held_at_last);
    }
  }
}

// The listing of cur is shared and kept while the directory is old; whatever another
// session renames or removes there must still show at once.
TEST_F(MaildirTest, KeptListingOfCurSeesOtherSessionsChanges) {
  auto a = Inbox();
  auto b = Inbox();
  for (int i = 0; i < 4; ++i) Append(*a, "m", {}, 1700000000 + i);
  const std::string cur = InboxDir() + "/cur";
  auto age = [&] {
    timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, cur.c_str(), old, 0), 0);
  };
  auto fetch = [&](const std::string& set) {
    std::vector<std::string> out;
    auto it = a->GetFetchIter(c(), {set, true}, "FLAGS", true);
    EXPECT_TRUE(it.value) << it.err.Text();
    while (it.value && it.value->Next(c())) {
      auto v = it.value->Val(c());
      EXPECT_TRUE(v);
      if (v) out.push_back(std::to_string(v->num) + " " + v->text);
    }
    return out;
  };
  age();
  EXPECT_EQ(*a->GetUids(c()), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(fetch("2:3"), (std::vector<std::string>{"2 UID 2 FLAGS ()", "3 UID 3 FLAGS ()"}));
  auto st = b->GetStoreIter(c(), {"2", true}, "+", "\\Seen", true, true);
  ASSERT_TRUE(st.value->Next(c()));
  ASSERT_TRUE(st.value->Val(c()));
  EXPECT_EQ(fetch("2"), (std::vector<std::string>{"2 UID 2 FLAGS (\\Seen)"}));
  age();
  EXPECT_EQ(fetch("2"), (std::vector<std::string>{"2 UID 2 FLAGS (\\Seen)"}));
  auto del = b->GetStoreIter(c(), {"1,3", true}, "+", "\\Deleted", true, true);
  while (del.value->Next(c())) ASSERT_TRUE(del.value->Val(c()));
  ASSERT_TRUE(b->ExpungeReturnNums(c()));
  EXPECT_EQ(fetch("1:*"), (std::vector<std::string>{"1 UID 2 FLAGS (\\Seen)", "2 UID 4 FLAGS ()"}));
  EXPECT_EQ(a->GetFirstUnseenNum(c())->uid, 4u);
  // The UIDs a session keeps follow the other session's expunge and append, and its own.
  EXPECT_EQ(*a->GetUids(c()), (std::vector<uint64_t>{2, 4}));
  Append(*b, "n", {}, 1700000009);
  EXPECT_EQ(*a->GetUids(c()), (std::vector<uint64_t>{2, 4, 5}));
  EXPECT_EQ(*a->GetCurrentMsgCount(c()), 3u);
  Append(*a, "o", {}, 1700000010);
  EXPECT_EQ(*a->GetUids(c()), (std::vector<uint64_t>{2, 4, 5, 6}));
  EXPECT_EQ(*a->GetCurrentMsgCount(c()), 4u);
}

// Another session expunges message 2 after a command of this session has read the index
// rows but before it reaches that message: every reader passes over it and goes on. A STORE
// renames under the folder's names lock, which an expunge takes too: that expunge waits for
// the STORE's end, and the STORE changes all three.
TEST_F(MaildirTest, MessageExpungedDuringACommandIsPassedOver) {
  // Walks it, calling between after its first value; the numbers of the values that match.
  auto walk = [&](auto it, const std::function<void()>& between) {
    std::vector<uint64_t> nums;
    for (int k = 0; it && it->Next(c()); ++k) {
      auto v = it->Val(c());
      EXPECT_TRUE(v) << v.error().Text();
      if (v && v->num) nums.push_back(v->num);
      if (k == 0) between();
    }
    if (it) {
      EXPECT_FALSE(it->Close(c()));
    }
    return nums;
  };
  using Walk = std::function<std::vector<uint64_t>(Folder&, const std::function<void()>&)>;
  const osteltypes::ImapMsgSet all{"1:*", false};
  auto fetch = [&](const char* items) -> Walk {
    return [&, items](Folder& f, const auto& between) {
      return walk(f.GetFetchIter(c(), all, items, false).value, between);
    };
  };
  const std::vector<uint64_t> passed_over{1, 3};
  const struct {
    const char* name;
    Walk run;
    std::vector<uint64_t> want;
  } cases[] = {
      {"FETCH header fields", fetch("BODY.PEEK[HEADER.FIELDS (SUBJECT)]"), passed_over},
      {"FETCH body, setting \\Seen", fetch("BODY[]"), passed_over},
      {"FETCH body structure", fetch("BODYSTRUCTURE"), passed_over},
      {"STORE",
       [&](Folder& f, const auto& between) {
         std::thread expunge;  // another session's, on a thread of its own
         auto nums = walk(f.GetStoreIter(c(), all, "+", "\\Flagged", false, false).value,
                          [&] { expunge = std::thread(between); });
         expunge.join();
         return nums;
       },
       {1, 2, 3}},
      {"SEARCH BODY",
       [&](Folder& f, const auto& between) {
         return walk(f.GetSearchIter(c(), "BODY body", false).value, between);
       },
       passed_over},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string user = "u" + std::to_string(n++);
    auto a = Inbox(user);
    auto b = Inbox(user);
    for (int i = 0; i < 3; ++i)
      Append(*a, "Subject: m\r\n\r\nbody\r\n",
             i == 1 ? std::vector<std::string>{"\\Deleted"} : std::vector<std::string>{},
             1700000000 + i);
    EXPECT_EQ(tc.run(*a, [&] { ASSERT_EQ(b->ExpungeReturnNums(c())->size(), 1u); }), tc.want);
  }
}

// A STORE over many messages renames a few batches ahead of its answers while it reads the
// rows of the next ones with the names cur had then. It holds the folder's names all the
// while: another session's flag changes and expunge of messages beyond the batches handed
// over (1000, 1010: the second slice of rows; 1900, 1950) wait for its end, and then land
// on top of its changes.
TEST_F(MaildirTest, LargeStoreKeepsOtherSessionsChangesOutUntilItEnds) {
  constexpr uint64_t kMsgs = 2000;
  ASSERT_FALSE(Inbox()->Close(c()));
  // Files put in cur by hand are indexed in name order when the folder is opened next.
  for (uint64_t i = 1; i <= kMsgs; ++i)
    std::ofstream(fmt::format("{}/cur/1700000000.{:04}-t:2,", InboxDir(), i)) << "Subject: m\r\n";
  auto a = Inbox();
  auto b = Inbox();
  ASSERT_EQ(*a->GetCurrentMsgCount(c()), kMsgs);
  auto store = [&](Folder& f, const std::string& uids, const char* flag) {
    auto it = f.GetStoreIter(c(), {uids, true}, "+", flag, true, true).value;
    while (it->Next(c())) ASSERT_TRUE(it->Val(c()));
    ASSERT_FALSE(it->Close(c()));
  };
  const uint64_t renamed[] = {1000, 1900}, expunged[] = {1010, 1950};
  auto it = a->GetStoreIter(c(), {"1:*", true}, "+", "\\Flagged", true, false).value;
  std::vector<std::string> got;
  std::thread other;  // the other session, on a thread of its own
  while (it->Next(c())) {
    auto v = it->Val(c());
    ASSERT_TRUE(v) << v.error().Text();
    got.push_back(v->text);
    if (got.size() > 1) continue;
    other = std::thread([&] {
      for (uint64_t uid : renamed) store(*b, std::to_string(uid), "\\Answered");
      for (uint64_t uid : expunged) store(*b, std::to_string(uid), "\\Deleted");
      ASSERT_EQ(b->ExpungeReturnNums(c())->size(), 2u);
    });
  }
  ASSERT_FALSE(it->Close(c()));
  other.join();
  std::vector<std::string> want;
  for (uint64_t uid = 1; uid <= kMsgs; ++uid)
    want.push_back(fmt::format("UID {} FLAGS (\\Flagged)", uid));
  EXPECT_EQ(got, want);
  const auto files = Files(InboxDir() + "/cur");
  EXPECT_EQ(files.size(), kMsgs - 2);
  for (const auto& name : files) {
    const std::string letters = ParseMsgName(name).letters;
    EXPECT_NE(letters.find('F'), std::string::npos) << name;
    const uint64_t uid = std::stoull(name.substr(name.find('.') + 1, 4));
    EXPECT_EQ(letters.find('R') != std::string::npos,
              std::count(std::begin(renamed), std::end(renamed), uid) > 0)
        << name;
  }
}

// Commands on a few messages of a large folder cost what they touch and what changed since
// the session last looked, not the folder: while another session appends, changes flags and
// expunges, a NOOP (the state and RECENT), a STORE and a FETCH that sets \\Seen read neither
// cur nor new (inotify reports each reading of a directory as an access to it).
TEST_F(MaildirTest, CommandsOnAFewMessagesReadNoDirectory) {
  constexpr uint64_t kMsgs = 2000;
  ASSERT_FALSE(Inbox()->Close(c()));
  for (uint64_t i = 1; i <= kMsgs; ++i)
    std::ofstream(fmt::format("{}/cur/1700000000.{:04}-d:2,", InboxDir(), i)) << "Subject: m\r\n";
  auto a = Inbox();
  auto b = Inbox();
  auto store = [&](Folder& f, uint64_t uid, const char* flag) {
    auto it = f.GetStoreIter(c(), {std::to_string(uid), true}, "+", flag, true, true).value;
    ASSERT_TRUE(it);
    int n = 0;
    for (; it->Next(c()); ++n) ASSERT_TRUE(it->Val(c()));
    ASSERT_FALSE(it->Close(c()));
    EXPECT_EQ(n, 1);
  };
  auto fetch = [&](Folder& f, uint64_t uid, const char* items) {
    std::string text;
    auto it = f.GetFetchIter(c(), {std::to_string(uid), true}, items, true).value;
    EXPECT_TRUE(it);
    while (it && it->Next(c())) {
      auto v = it->Val(c());
      EXPECT_TRUE(v);
      if (v) text += v->text;
    }
    if (it) {
      EXPECT_FALSE(it->Close(c()));
    }
    return text;
  };
  // The first look of the process reads cur once.
  store(*a, 1, "\\Flagged");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const char* sub : {"/cur", "/new"})
    ASSERT_GE(::inotify_add_watch(watch, (InboxDir() + sub).c_str(), IN_ACCESS), 0);
  // The readings of a watched directory itself since the last call (a file read in it is
  // reported with its name).
  auto readings = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        n += ev->len == 0 && (ev->mask & IN_ACCESS) != 0;
        p += sizeof(inotify_event) + ev->len;
      }
    return n;
  };
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string mid = Append(*b, "Subject: n\r\n\r\nb\r\n", {}, std::time(nullptr) + 100);
    const uint64_t fresh = *b->index().UidOf(mid);
    store(*b, 10 + round, "\\Deleted");
    ASSERT_EQ(b->ExpungeReturnNums(c())->size(), 1u);
    store(*b, 20 + round, "\\Answered");
    readings();  // the expunge reads cur
    auto st = a->GetState(c());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Uids->size(), kMsgs);
    EXPECT_EQ(*a->CheckRecent(c(), false), round + 1);
    store(*a, fresh, "\\Flagged");
    EXPECT_NE(fetch(*a, fresh, "BODY[]").find("FLAGS (\\Flagged \\Seen)"), std::string::npos);
    EXPECT_EQ(fetch(*a, 20 + round, "FLAGS"), fmt::format("UID {} FLAGS (\\Answered)", 20 + round));
    EXPECT_EQ(readings(), 0);
  }
  ::close(watch);
}

// The index commits after the files: a new message's row once its file is in cur, the rows
// of an expunge in one commit once their files are gone.
TEST_F(MaildirTest, IndexCommitsFollowTheFiles) {
  auto inbox = Inbox();
  struct Hook {
    std::string cur;
    std::vector<size_t> files;  // files in cur at each commit
  } hook{InboxDir() + "/cur", {}};
  sqlite3* db = inbox->index().db().handle();
  sqlite3_commit_hook(
      db,
      [](void* p) {
        auto* h = static_cast<Hook*>(p);
        h->files.push_back(Files(h->cur).size());
        return 0;
      },
      &hook);
  for (int i = 0; i < 3; ++i)
    Append(*inbox, "m", i ? std::vector<std::string>{"\\Deleted"} : std::vector<std::string>{},
           1700000000 + i);
  EXPECT_EQ(hook.files, (std::vector<size_t>{1, 2, 3}));
  hook.files.clear();
  ASSERT_EQ(inbox->ExpungeReturnNums(c())->size(), 2u);
  EXPECT_EQ(hook.files, (std::vector<size_t>{1}));
  sqlite3_commit_hook(db, nullptr, nullptr);
}

// A new message's file is in cur before its row: another session may index it from cur
// (its index was empty) and expunge it before the appender commits; the appender's row must
// not come back for the file that is gone.
TEST_F(MaildirTest, RowOfAnAppendExpungedMeanwhileIsNotAdded) {
  auto appender = Inbox();
  auto other = Inbox();
  const std::string mid = "1700000000.1-a";
  const std::string file = InboxDir() + "/cur/" + mid + ":2,T";
  std::ofstream(file) << "m";
  EXPECT_EQ(*other->GetUids(c()), (std::vector<uint64_t>{1}));
  ASSERT_EQ(other->ExpungeReturnNums(c())->size(), 1u);
  EXPECT_EQ(*appender->index().AddInfo(mid, 1700000000, 1, file), 0u);
  EXPECT_TRUE(other->GetUids(c())->empty());
}

// Another program (a mail reader marking new mail seen) renames a new message's file in cur
// before the appender's row is committed: the row is added all the same, found by its mid.
TEST_F(MaildirTest, RowOfAnAppendRenamedMeanwhileIsAdded) {
  auto appender = Inbox();
  Append(*appender, "m", {}, 1699999999);
  const std::string cur = InboxDir() + "/cur";
  const std::string mid = "1700000000.1-a";
  const std::string given = cur + "/" + mid + ":2,";
  std::ofstream(cur + "/" + mid + ":2,S") << "m";
  NoteName(cur, mid, BaseName(given));  // as the appender noted it after its own rename
  EXPECT_EQ(*appender->index().AddInfo(mid, 1700000000, 1, given), 2u);
  EXPECT_EQ(*Inbox()->GetUids(c()), (std::vector<uint64_t>{1, 2}));
}

// The same with the message kept: the appender's commit finds the row the rebuild gave its
// file and takes its UID, spending none.
TEST_F(MaildirTest, AppendIndexedFirstByARebuildSpendsNoUid) {
  auto appender = Inbox();
  auto other = Inbox();
  const std::string mid = "1700000000.1-a";
  const std::string file = InboxDir() + "/cur/" + mid + ":2,";
  std::ofstream(file) << "m";
  EXPECT_EQ(*other->GetUids(c()), (std::vector<uint64_t>{1}));
  EXPECT_EQ(*appender->index().AddInfo(mid, 1700000000, 1, file), 1u);
  Append(*appender, "n", {}, 1700000001);
  EXPECT_EQ(*other->GetUids(c()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(*other->GetUidNext(c()), 3u);
}

// The UID list and UIDNEXT come from one snapshot: an append that commits while the state is
// being read shows in both or in neither, never as a UIDNEXT past a UID the list lacks.
TEST_F(MaildirTest, StateHasUidsAndUidNextOfOneMoment) {
  auto reader = Inbox();
  auto writer = Inbox();
  Append(*writer, "a");
  struct Hook {
    std::function<void()> append;
    bool done = false;
  } hook{[&] { Append(*writer, "b"); }};
  sqlite3* db = reader->index().db().handle();
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* p, void*, void* sql) {
        auto* h = static_cast<Hook*>(p);
        if (!h->done && std::string_view(static_cast<const char*>(sql)).find("sqlite_sequence") !=
                            std::string_view::npos) {
          h->done = true;
          h->append();
        }
        return 0;
      },
      &hook);
  auto st = reader->GetState(c());
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(hook.done);
  ASSERT_FALSE(st->Uids->empty());
  EXPECT_EQ(st->Uidnext, st->Uids->back() + 1);
  EXPECT_EQ(reader->GetState(c())->Uids->size(), 2u);
}

// A connection keeps the folder's UIDs and brings them up to date from the rows added and the
// UIDs expunged since, through other connections' changes; once more expunges came than the
// index logs, it reads them all again. Either way it holds what a fresh reading holds.
TEST_F(MaildirTest, KeptUidsFollowOtherConnectionsChanges) {
  auto keeper = Inbox();
  auto other = Inbox();
  sqlite::Db& db = other->index().db();
  auto add = [&](int n) {
    ASSERT_FALSE(db.Exec(fmt::format(
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < {}) "
        "insert into info(mid, time, size) select 'm' || (select count(*) from info) || '.' || "
        "i, 1, 1 from n",
        n)));
  };
  auto fresh = [&] {
    std::vector<uint64_t> uids;
    auto rows = other->index().UidsMids();
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& [uid, mid] : *rows) uids.push_back(uid);
    return uids;
  };
  const struct {
    const char* change;
    int add;
    const char* expunge;  // a condition on uid
  } steps[] = {
      {"appends", 20, ""},
      {"expunges", 0, "uid in (3, 7, 8)"},
      {"both", 5, "uid in (1, 20, 22)"},
      {"more expunges than the log keeps", 10100, "uid > 30 and uid % 1000 <> 0"},
      {"after them", 2, "uid = 4000"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    if (step.add) add(step.add);
    if (*step.expunge) {
      ASSERT_FALSE(db.Exec(std::string("delete from info where ") + step.expunge));
    }
    auto runs = keeper->index().UidRuns();
    ASSERT_TRUE(runs);
    EXPECT_EQ((*runs)->All(), fresh());
    EXPECT_EQ(*keeper->index().CountBetween(0, 30), (*runs)->CountUpTo(29));
    EXPECT_EQ(*keeper->GetCurrentMsgCount(c()), (*runs)->size());
  }
}

TEST_F(MaildirTest, CurListingKeepsTheFirstNameOfAnId) {
  const std::string dir = env.dir() + "/listed";
  fs::create_directory(dir);
  for (const char* n : {"1.b:2,S", "1.a:2,", "1.a:2,T", "1.c"}) std::ofstream(dir + "/" + n) << "x";
  fs::create_directory(dir + "/1.d");
  auto l = CurListing::Read(dir);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->size(), 3u);
  EXPECT_EQ((*l)->Find("1.a"), "1.a:2,");
  EXPECT_EQ((*l)->Find("1.b"), "1.b:2,S");
  EXPECT_EQ((*l)->Find("1.c"), "1.c");
  EXPECT_EQ((*l)->Find("1.d"), "");
  EXPECT_EQ((*l)->Find("1"), "");
  // The names a process noted since are made into a listing of their own with it.
  auto changed =
      CurListing::Changed(l->get(), {{"1.a", "1.a:2,T"}, {"1.b", ""}, {"1.e", "1.e:2,ST"}});
  EXPECT_EQ(changed->size(), 3u);
  EXPECT_EQ(changed->Find("1.a"), "1.a:2,T");
  EXPECT_EQ(changed->Find("1.b"), "");
  EXPECT_EQ(changed->Find("1.c"), "1.c");
  EXPECT_EQ(changed->Find("1.e"), "1.e:2,ST");
  std::vector<std::string> deleted;
  for (uint32_t i : changed->Deleted()) deleted.emplace_back(changed->NameAt(i));
  EXPECT_EQ(deleted, (std::vector<std::string>{"1.a:2,T", "1.e:2,ST"}));
}

TEST_F(MaildirTest, ExpungeNumbersFollowTheSequenceNumbers) {
  auto inbox = Inbox();
  std::vector<std::string> mids;
  for (int i = 0; i < 4; ++i)
    mids.push_back(Append(
        *inbox, "m",
        i == 1 || i == 2 ? std::vector<std::string>{"\\Deleted"} : std::vector<std::string>{},
        1700000000 + i));
  EXPECT_EQ(*inbox->GetDeletedCount(c()), 2u);
  EXPECT_EQ(inbox->GetFirstUnseenNum(c())->uid, 1u);
  auto gone = inbox->ExpungeReturnNums(c());
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 2u);
  EXPECT_EQ((*gone)[0].num, 2u);
  EXPECT_EQ((*gone)[0].uid, 2u);
  EXPECT_EQ((*gone)[1].num, 2u);
  EXPECT_EQ((*gone)[1].uid, 3u);
  EXPECT_EQ(*inbox->GetUids(c()), (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(*inbox->GetCurrentMsgCount(c()), 2u);
  auto it = inbox->GetStoreIter(c(), {"1:*", false}, "+", "\\Seen", false, false);
  std::vector<uint64_t> nums;
  while (it.value->Next(c())) nums.push_back(it.value->Val(c())->num);
  EXPECT_EQ(nums, (std::vector<uint64_t>{1, 2}));
}

// EXPUNGE goes by the names this process knows; when one of them proves stale (another
// program renamed the file) it reads cur: a message that program unmarked stays, and one it
// marked goes with the rest.
TEST_F(MaildirTest, ExpungeReadsCurWhenANameItKnowsIsStale) {
  auto inbox = Inbox();
  const std::vector<std::string> deleted{"\\Deleted"};
  std::vector<std::string> mids;
  for (int i = 0; i < 3; ++i)
    mids.push_back(Append(*inbox, "m", i < 2 ? deleted : std::vector<std::string>{},
                          1700000000 + i));
  ASSERT_TRUE(inbox->ExactCurFiles());  // a reading of cur: the names are known
  const std::string cur = InboxDir() + "/cur/";
  ASSERT_EQ(::rename((cur + mids[0] + ":2,T").c_str(), (cur + mids[0] + ":2,S").c_str()), 0);
  ASSERT_EQ(::rename((cur + mids[2] + ":2,").c_str(), (cur + mids[2] + ":2,T").c_str()), 0);
  auto gone = inbox->ExpungeReturnNums(c());
  ASSERT_TRUE(gone) << gone.error().Text();
  std::vector<uint64_t> uids;
  for (const auto& g : *gone) uids.push_back(g.uid);
  EXPECT_EQ(uids, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(*inbox->GetUids(c()), std::vector<uint64_t>{1});
  EXPECT_EQ(Files(InboxDir() + "/cur"), std::vector<std::string>{mids[0] + ":2,S"});
}

TEST_F(MaildirTest, CopyHonoursQuotaAndTrash) {
  auto inbox = Inbox();
  for (int i = 0; i < 3; ++i)
    Append(*inbox, std::string(1024 * 250, 'x'), {"\\Seen"}, 1700000000 + i);
  const std::string trash = helpers::ToImap4Utf7("Корзина");
  struct Case {
    std::string dest;
    int64_t quota, usage, trash_limit;
    bool refused;
    uint64_t copied;
  } cases[] = {
      {trash, 1000, 1000, 1500, true, 2},  {trash, 1000, 1000, 1250, true, 1},
      {trash, 1000, 1000, 2000, false, 3}, {"Spam", 1000, 1000, 1500, true, 0},
      {"Spam", 0, 5000, 0, false, 3},
  };
  for (const auto& k : cases) {
    const size_t i = static_cast<size_t>(&k - cases);
    std::string name = k.dest == trash ? k.dest : "Copy" + std::to_string(i);
    fs::remove_all(InboxDir() + "/." + name);
    auto dest = inbox->GetFolder(c(), name);
    ASSERT_TRUE(dest);
    Error err = inbox->CopyTo(c(), {"1:*", false}, k.quota, k.usage, k.trash_limit, *dest);
    EXPECT_EQ(commerr::Is(err, ErrImapUserQuotaExceeded), k.refused) << i;
    EXPECT_EQ(*(*dest)->GetCurrentMsgCount(c()), k.copied) << i;
    if (k.copied > 0) {
      EXPECT_EQ(*(*dest)->GetUnseenCount(c()), 0u) << i;
    }
    EXPECT_FALSE((*dest)->Close(c()));
  }
  // A sub-folder copies into Trash under the same rule as the INBOX.
  auto spam = inbox->GetFolder(c(), "Spam");
  Append(**spam, std::string(2048, 'y'));
  fs::remove_all(InboxDir() + "/." + trash);
  auto dest = inbox->GetFolder(c(), trash);
  EXPECT_FALSE((*spam)->CopyTo(c(), {"1", false}, 1000, 1000, 1500, *dest));
  EXPECT_EQ(*(*dest)->GetCurrentMsgCount(c()), 1u);
}

TEST_F(MaildirTest, SubscriptionsAndCountersOnlyOnInbox) {
  auto inbox = Inbox();
  auto sub = inbox->GetSubscription(c());
  ASSERT_TRUE(sub);
  auto names = (*sub)->Subscribed(c());
  EXPECT_EQ(names->size(), 6u);
  EXPECT_EQ(names->front(), "INBOX");
  ASSERT_FALSE((*sub)->Subscribe(c(), "X"));
  ASSERT_FALSE((*sub)->Subscribe(c(), "X"));
  EXPECT_EQ((*sub)->Subscribed(c())->size(), 8u);
  ASSERT_FALSE((*sub)->Unsubscribe(c(), "X"));
  ASSERT_FALSE((*sub)->Unsubscribe(c(), "never"));
  EXPECT_EQ((*sub)->Subscribed(c())->size(), 6u);
  ASSERT_FALSE((*sub)->Close(c()));
  // Reopening adds nothing twice.
  sub = inbox->GetSubscription(c());
  EXPECT_EQ((*sub)->Subscribed(c())->size(), 6u);
  ASSERT_FALSE((*sub)->Subscribe(c(), "Y"));
  ASSERT_FALSE((*sub)->Close(c()));
  // A connection kept from the last open serves only the file it holds: after the file is
  // removed the next open makes a new one, without the old names.
  sub = inbox->GetSubscription(c());
  EXPECT_EQ((*sub)->Subscribed(c())->size(), 7u);
  ASSERT_FALSE((*sub)->Close(c()));
  for (const char* end : {"", "-wal", "-shm", "-journal"})
    fs::remove(InboxDir() + "/" + kSubscriptionFile + end);
  sub = inbox->GetSubscription(c());
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Subscribed(c())->size(), 6u);

  EXPECT_EQ(*inbox->GetDailySentMsgCount(c(), "internal_count"), 0);
  ASSERT_FALSE(inbox->IncDailySentMsgCount(c(), 1, 0));
  ASSERT_FALSE(inbox->IncDailySentMsgCount(c(), 0, 2));
  EXPECT_EQ(*inbox->GetDailySentMsgCount(c(), "internal_count"), 1);
  EXPECT_EQ(*inbox->GetDailySentMsgCount(c(), "external_count"), 2);
  EXPECT_TRUE(commerr::Is(inbox->GetDailySentMsgCount(c(), "1; drop table x").error(),
                          ErrUnknownCountType));
  ASSERT_FALSE(inbox->ResetDailySentMsgCount(c()));
  EXPECT_EQ(*inbox->GetDailySentMsgCount(c(), "external_count"), 0);

  auto spam = inbox->GetFolder(c(), "Spam");
  auto* f = dynamic_cast<Folder*>(spam->get());
  EXPECT_TRUE(commerr::Is(f->GetSubscription(c()).error(), ErrNotInbox));
  EXPECT_TRUE(commerr::Is(f->IncDailySentMsgCount(c(), 1, 1), ErrNotInbox));
}

TEST_F(MaildirTest, FolderCreateRenameRemoveAndRules) {
  auto inbox = Inbox();
  ASSERT_FALSE(inbox->AddFolder(c(), "Work"));
  ASSERT_FALSE(inbox->AddFolder(c(), "Work.Old"));
  // CREATE of INBOX.Work adds each ancestor first; INBOX stays out of the listing.
  ASSERT_FALSE(inbox->AddFolder(c(), "INBOX"));
  ASSERT_FALSE(inbox->AddFolder(c(), "INBOX.Work"));
  auto sub = inbox->GetFolder(c(), "Work");
  Append(**sub, "m");
  EXPECT_FALSE((*sub)->Close(c()));
  ASSERT_FALSE(inbox->RenameFolder(c(), "Work", "Jobs"));
  EXPECT_TRUE(inbox->RenameFolder(c(), "Jobs", "Work.Old"));  // never over another folder
  auto listed = *inbox->ListFolders(c());
  EXPECT_TRUE(std::count(listed.begin(), listed.end(), "Jobs"));
  EXPECT_TRUE(std::count(listed.begin(), listed.end(), "Work.Old"));
  EXPECT_TRUE(std::count(listed.begin(), listed.end(), "INBOX.Work"));
  EXPECT_FALSE(std::count(listed.begin(), listed.end(), "INBOX"));
  EXPECT_EQ(Files(InboxDir() + "/.Jobs/cur").size(), 1u);
  ASSERT_FALSE(inbox->RemoveFolder(c(), "Jobs"));
  ASSERT_FALSE(inbox->RemoveFolder(c(), "Jobs"));
  EXPECT_FALSE(fs::exists(InboxDir() + "/.Jobs"));
  // A folder made again under the name of one that moved away is opened on its own new
  // index, not through a connection to the old one.
  ASSERT_FALSE(inbox->AddFolder(c(), "Work"));
  auto again = inbox->GetFolder(c(), "Work");
  EXPECT_EQ(*(*again)->GetCurrentMsgCount(c()), 0u);
  EXPECT_FALSE((*again)->Close(c()));

  EXPECT_TRUE(inbox->GetParsedRules(c())->empty());
  const std::string rules_file = root + "/example.test/user/ostel_rules.json";
  EXPECT_EQ(Mode(rules_file), 0600u);
  osteltypes::RuleStruct rule;
  rule.Name = "r1";
  rule.Disabled = true;
  ASSERT_FALSE(inbox->SaveRules(c(), {rule}));
  auto rules = inbox->GetParsedRules(c());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].Name, "r1");
  std::ifstream in(rules_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n\t{\n\t\t\"Name\": \"r1\""), std::string::npos) << text;
}

// First deliveries into a new mailbox read its rules file at once: the file is made by one
// of them and no reader sees it before it holds "[]".
TEST_F(MaildirTest, RulesFileMadeOnceUnderConcurrentFirstReads) {
  const std::string dir = root + "/rules";
  fs::create_directories(dir);
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir + "/" + std::to_string(round) + ".json";
    std::atomic<int> failed{0};
    {
      std::vector<std::jthread> readers;
      for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
          auto rules = ReadRulesFile(path);
          if (!rules || !rules->empty()) ++failed;
        });
    }
    EXPECT_EQ(failed.load(), 0) << round;
  }
  EXPECT_EQ(Files(dir).size(), 20u);  // no temporary file left behind
}

TEST_F(MaildirTest, ReaderWriterOverFiles) {
  auto inbox = Inbox();
  auto rw = *inbox->GetReaderWriterForNewMessage(c());
  EXPECT_EQ(rw->FileName().size(), 32u);
  ASSERT_TRUE(rw->Write("hello", 5));
  EXPECT_EQ(*rw->Size(), 5);
  ASSERT_FALSE(rw->ReOpen());
  EXPECT_EQ(*rw->ReadAll(), "hello");
  rw->Params()["k"] = std::any(1);
  EXPECT_TRUE(rw->Params().empty());
  ASSERT_TRUE(inbox->AddMsg(c(), rw, osteltypes::TimePoint(std::chrono::seconds(5))));
  EXPECT_TRUE(rw->Destroy());  // the file has moved into cur
  EXPECT_EQ(Files(InboxDir() + "/cur").size(), 1u);
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::testing

namespace plugins::modules::mailstorage::maildir::testing {
namespace {

TEST(MsgSets, FollowTheHighestNumber) {
  auto c = ctx::Background();
  EXPECT_EQ(ParseMsgSet(c, "1:*", 0).condition(false), "()");
  EXPECT_EQ(ParseMsgSet(c, "2,9,3:*,7:5,1:2:3,x", 6).condition(true),
            "((c.uid in (2)) or ((c.uid >= 3) and (c.uid <= 6)) or ((c.uid >= 5) and (c.uid <= "
            "6)))");
  EXPECT_EQ(ParseMsgSet(c, "4", 6).condition(false), "((c.num in (4)))");
}

TEST_F(MaildirTest, MessageViewsOwnTheirFileAndReadParts) {
  auto inbox = Inbox();
  Append(*inbox,
         "Subject: v\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "aGVsbG8=\r\n--b\r\nContent-Type: image/png\r\n\r\nPNG\r\n--b--\r\n");
  ImapMsgInfo info = InfoOf(InboxDir(), Files(InboxDir() + "/cur")[0]);
  auto view = inbox->GetSearchImapMessage(c(), info);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ((*view)->GetHeader()->Get("Subject"), "v");
  EXPECT_TRUE((*view)->IsMultipart());
  auto text = (*view)->GetPartBySectionNum({1});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text->GetDecodedText(), "hello");
  EXPECT_TRUE(text->Close());  // a part view owns no file
  auto again = *inbox->GetSearchImapMessage(c(), info);
  auto image = again->GetPartBySectionNum({2});
  ASSERT_TRUE(image);
  EXPECT_TRUE(commerr::Is(image->GetDecodedText().error(), ErrNotAText));
  EXPECT_FALSE(again->GetPartBySectionNum({3}));
  EXPECT_EQ(*(*view)->SeekBody(0, osteltypes::kSeekStart), 0);
  EXPECT_FALSE((*view)->Close());
  EXPECT_TRUE((*view)->SeekBody(0, osteltypes::kSeekStart).error());
  ImapMsgInfo gone = info;
  gone.Params["path"] = InboxDir() + "/cur/none";
  EXPECT_FALSE(inbox->GetFetchImapMessage(c(), gone));
  EXPECT_FALSE(inbox->GetSearchImapMessage(c(), gone));
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::testing

namespace plugins::modules::mailstorage::maildir::testing {
namespace {

// Folder objects of several tasks meet only in the files and in SQLite's locking: first
// opens agree on one UIDVALIDITY, and concurrent appends get distinct UIDs.
TEST_F(MaildirTest, ConcurrentOpensAndAppendsOnOneFolder) {
  const std::string dir = env.dir() + "/shared";
  constexpr int kTasks = 6, kEach = 5;
  std::vector<uint64_t> validity(kTasks);
  std::vector<std::string> errors(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        auto f = Folder::NewFolder(c(), dir, "Shared", "example.test", env.dir());
        if (!f) {
          errors[t] = f.error().Text();
          return;
        }
        validity[t] = *(*f)->GetUidValidity(c());
        for (int i = 0; i < kEach; ++i) {
          auto rw = (*f)->GetReaderWriterForNewMessage(c());
          if (auto w = (*rw)->Write("m", 1); !w) errors[t] = w.error().Text();
          auto mid = (*f)->AddMsg(c(), *rw, std::chrono::system_clock::now());
          if (!mid) errors[t] = mid.error().Text();
          if (Error e = (*rw)->Close()) errors[t] = e.Text();
        }
        if (Error e = (*f)->Close(c())) errors[t] = e.Text();
      });
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  for (uint64_t v : validity) EXPECT_EQ(v, validity[0]);
  auto f = Folder::NewFolder(c(), dir, "Shared", "example.test", env.dir());
  ASSERT_TRUE(f);
  EXPECT_EQ(*(*f)->GetCurrentMsgCount(c()), uint64_t{kTasks * kEach});
  auto uids = *(*f)->GetUids(c());
  EXPECT_EQ(std::set<uint64_t>(uids.begin(), uids.end()).size(), uint64_t{kTasks * kEach});
  EXPECT_EQ(Files(dir + "/cur").size(), uint64_t{kTasks * kEach});
  EXPECT_EQ(*(*f)->index().UidValidity(), validity[0]);
}

// Rows added at the same time through connections of their own share commits: each caller
// gets the UID of its own mid, one mid added twice keeps one UID, and every row is there.
TEST_F(MaildirTest, ConcurrentNewRowsEachGetTheirOwnUid) {
  const std::string dir = env.dir() + "/rows";
  constexpr int kTasks = 8, kEach = 20;
  std::vector<std::map<std::string, uint64_t>> got(kTasks);
  std::vector<std::string> errors(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        auto f = Folder::NewFolder(c(), dir, "Rows", "example.test", env.dir());
        if (!f) {
          errors[t] = f.error().Text();
          return;
        }
        for (int i = 0; i < kEach; ++i) {
          // Every task also adds the mid "100.0-same".
          std::string mid = i == 0 ? "100.0-same" : fmt::format("{}.{}-t", 200 + i, t);
          auto uid = (*f)->index().AddInfo(mid, 100, 1);
          if (!uid)
            errors[t] = uid.error().Text();
          else
            got[t][mid] = *uid;
        }
        if (Error e = (*f)->Close(c())) errors[t] = e.Text();
      });
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto f = Folder::NewFolder(c(), dir, "Rows", "example.test", env.dir());
  ASSERT_TRUE(f);
  auto rows = *(*f)->index().UidsMids();
  std::map<std::string, uint64_t> stored;
  for (const auto& [uid, mid] : rows) stored[mid] = uid;
  EXPECT_EQ(rows.size(), stored.size());
  EXPECT_EQ(stored.size(), size_t{kTasks * (kEach - 1) + 1});
  for (const auto& mine : got)
    for (const auto& [mid, uid] : mine) EXPECT_EQ(stored[mid], uid) << mid;
}

// A lookup that adds a missing row (a new keyword, a file the index lacks) waits for
// another connection's write instead of failing with "database is locked".
TEST_F(MaildirTest, IndexReadThenWriteWaitsForAnotherWriter) {
  const std::string dir = env.dir() + "/busy";
  auto f = Folder::NewFolder(c(), dir, "Busy", "example.test", env.dir());
  ASSERT_TRUE(f) << f.error().Text();
  const std::string mid = helpers::MessageIDfromTime(std::chrono::system_clock::now());
  const std::string file = dir + "/cur/" + MsgFileName(mid, "");
  { std::ofstream(file) << "m"; }
  auto other = sqlite::Db::Open(dir + "/" + kInfoFile, sqlite::Options{});
  ASSERT_TRUE(other);
  auto hold = sqlite::Tx::Begin(**other, sqlite::Tx::Mode::kImmediate);
  ASSERT_TRUE(hold);
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(hold->Commit());
  });
  auto sign = (*f)->index().FlagSign("$Later");
  EXPECT_TRUE(sign) << sign.error().Text();
  auto info = (*f)->index().GetInfo(mid, file);
  EXPECT_TRUE(info) << info.error().Text();
}

}  // namespace
}  // namespace plugins::modules::mailstorage::maildir::testing
