#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "plugins/modules/smtpqueue/sqlitefiles/test_env.h"

extern char** environ;

namespace plugins::modules::smtpqueue::sqlitefiles {
namespace {

using SqliteQueueStore = QueueEnv;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SqliteQueueStore, OpenMakesSchemaFoldersAndOneSystemRow) {
  OpenStore();
  EXPECT_EQ(FileMode(qdir + "/meta"), 0700);
  EXPECT_EQ(FileMode(qdir + "/meta/" + kDbFileName), 0600);
  EXPECT_EQ(Int("select count(*) from sqlite_master where type = 'table' and name in "
                "('system','queue','id_rcpt_map','moderated_messages')"),
            4);
  EXPECT_EQ(Int("select version from schema_migrations where not dirty"), 2);
  store->Close();
  OpenStore();
  EXPECT_EQ(Int("select count(*) from system"), 1);
  // An emptied system table: the open handle's check fails, the next open refills it.
  Exec("delete from system");
  EXPECT_TRUE(store->VacuumCheck(env.c));
  store->Close();
  OpenStore();
  EXPECT_EQ(Int("select count(*) from system"), 1);
}

TEST_F(SqliteQueueStore, CopyHoldsHeaderListLineAndWholeMessage) {
  OpenStore();
  const std::string body = "Subject: hi\r\n\r\nbody\r\n";
  struct Case {
    std::vector<std::string> listed;
    std::string line;
  } cases[] = {{{}, ""},
               {{"bl.one.test", "bl.two.test"}, "X-Blacklisted-At: bl.one.test, bl.two.test\r\n"}};
  for (const auto& tc : cases) {
    Exec("delete from queue");
    auto m = TestMessage(body, tc.listed);
    ASSERT_TRUE(m->ReaderWriter->Seek(0, osteltypes::kSeekEnd));  // left at its end
    for (std::string rcpt : {"r1@y.test", "r2@y.test", "r3@y.test"})
      ASSERT_FALSE(Add(rcpt, "Received: for " + rcpt + "\r\n", m));
    auto db = Raw();
    auto st = db->Prepare(
        "select id, message_id, helo, ip, tls, sender_email, rcpt_email, file_name, retry_count "
        "from queue order by rcpt_email");
    std::set<std::string> ids;
    for (std::string rcpt : {"r1@y.test", "r2@y.test", "r3@y.test"}) {
      ASSERT_TRUE(*st->Step());
      ids.insert(st->Text(0));
      EXPECT_TRUE(common::IsHexId(st->Text(0)));
      EXPECT_EQ(st->Text(1), m->ID);
      EXPECT_EQ(st->Text(2), "mx.client.test");
      EXPECT_EQ(st->Text(3), "192.0.2.7");
      EXPECT_EQ(st->Int(4), 1);
      EXPECT_EQ(st->Text(5), "a@x.test");
      EXPECT_EQ(st->Text(6), rcpt);
      std::string file = st->Text(7);
      EXPECT_NE(file, st->Text(0));
      EXPECT_EQ(file[12], '4');
      EXPECT_NE(std::string("89ab").find(file[16]), std::string::npos);
      std::string path = SpoolDir(qdir) + "/" + file;
      EXPECT_EQ(FileMode(path), 0600);
      EXPECT_EQ(ReadFile(path), "Received: for " + rcpt + "\r\n" + tc.line + body);
      EXPECT_EQ(st->Int(8), 0);
    }
    EXPECT_EQ(ids.size(), 3u);
  }
  EXPECT_EQ(FileMode(SpoolDir(qdir)), 0700);
}

// The copies of one add are committed together: a refused row (here by a trigger) leaves
// no row and no spool file of that add behind, so a client that retries after the
// failure makes no recipient get the message twice.
TEST_F(SqliteQueueStore, CopiesOfOneAddAreAllOrNothing) {
  OpenStore();
  ASSERT_FALSE(Add("earlier@y.test", "H\r\n", TestMessage("m")));
  auto before = RowFiles();
  common::AddArgs three{
      TestMessage("Subject: x\r\n\r\nb\r\n"),
      {{"r1@y.test", "H: 1\r\n"}, {"r2@y.test", "H: 2\r\n"}, {"r3@y.test", "H: 3\r\n"}}};
  Exec(
      "create trigger refuse before insert on queue when new.rcpt_email = 'r2@y.test' "
      "begin select raise(abort, 'refused'); end");
  EXPECT_EQ(store->Add(env.c, three), common::ErrAddFailed);
  EXPECT_EQ(RowFiles(), before);
  EXPECT_EQ(SpoolFiles(), before);

  Exec("drop trigger refuse");
  ASSERT_FALSE(store->Add(env.c, three));
  EXPECT_EQ(Int("select count(*) from queue where rcpt_email like 'r_@y.test'"), 3);
  EXPECT_EQ(RowFiles(), SpoolFiles());
}

TEST_F(SqliteQueueStore, AddRefusesArgumentsOfAnotherKind) {
  OpenStore();
  osteltypes::DoArgs args = {
      {"rcpt", osteltypes::Text("r@y.test")},
      {"header", std::string("Received: x\r\n")},
      {"message", osteltypes::Record<osteltypes::QueueMessage>(TestMessage("x"))}};
  auto a = common::TakeAddArgs(args);
  ASSERT_FALSE(a);
  EXPECT_TRUE(commerr::Is(a.error(), common::ErrInvalidArgument));
  args["header"] = osteltypes::Bytes{"Received: x\r\n"};
  EXPECT_TRUE(common::TakeAddArgs(args));
  args.erase("rcpt");
  EXPECT_FALSE(common::TakeAddArgs(args));

  // Several copies: a list of copy references, none of them null.
  osteltypes::RecordList<osteltypes::QueueCopy> copies = {
      std::make_shared<osteltypes::QueueCopy>(osteltypes::QueueCopy{"r@y.test", "H\r\n"})};
  args["copies"] = copies;
  auto all = common::TakeAddAllArgs(args);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->copies.size(), 1u);
  EXPECT_EQ(all->copies[0].Rcpt, "r@y.test");
  copies.push_back(nullptr);
  args["copies"] = copies;
  EXPECT_TRUE(commerr::Is(common::TakeAddAllArgs(args).error(), common::ErrInvalidArgument));
  args["copies"] = osteltypes::TextList{"r@y.test"};
  EXPECT_TRUE(commerr::Is(common::TakeAddAllArgs(args).error(), common::ErrInvalidArgument));
}

TEST_F(SqliteQueueStore, VacuumRunsWhenTwelveHoursOld) {
  OpenStore();
  Exec("update system set vacuum_time = " + std::to_string(now - kVacuumIntervalSec));
  ASSERT_FALSE(store->VacuumCheck(env.c));  // exactly 12 hours: not due
  EXPECT_EQ(Int("select vacuum_time from system"), now - kVacuumIntervalSec);
  now += 1;
  ASSERT_FALSE(store->VacuumCheck(env.c));
  EXPECT_EQ(Int("select vacuum_time from system"), now.load());
}

TEST_F(SqliteQueueStore, DeliveryMarksAnswerDuplicatesForSevenDays) {
  OpenStore();
  ASSERT_FALSE(store->InsertMidRcptMap(env.c, "<m1>", "b@y.test"));
  ASSERT_FALSE(store->InsertMidRcptMap(env.c, "<m1>", "b@y.test"));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 1);
  EXPECT_TRUE(*store->CheckDup(env.c, "<m1>", "b@y.test"));
  EXPECT_FALSE(*store->CheckDup(env.c, "<m1>", "c@y.test"));
  Exec("insert into id_rcpt_map(id, rcpt, time) values ('<old>', 'b@y.test', " +
       std::to_string(now - common::kMarkTtlSec - 1) + "), ('<edge>', 'b@y.test', " +
       std::to_string(now - common::kMarkTtlSec) + ")");
  // Past its age a mark answers no even before the upkeep removes it.
  EXPECT_FALSE(*store->CheckDup(env.c, "<old>", "b@y.test"));
  ASSERT_FALSE(store->ExpireMarks(env.c));
  EXPECT_FALSE(*store->CheckDup(env.c, "<old>", "b@y.test"));
  EXPECT_TRUE(*store->CheckDup(env.c, "<edge>", "b@y.test"));
}

TEST_F(SqliteQueueStore, ListUpdateAndDeleteEntries) {
  OpenStore();
  EXPECT_TRUE(store->GetQueueItems(env.c).empty());
  ASSERT_FALSE(Add("r@y.test", "H: 1\r\n", TestMessage("m")));
  auto items = store->GetQueueItems(env.c);
  ASSERT_EQ(items.size(), 1u);
  const auto qid = items[0].QId;
  EXPECT_EQ(items[0].RcptEmail, "r@y.test");
  EXPECT_TRUE(items[0].Tls);
  ASSERT_FALSE(store->UpdateQueueRetry(env.c, qid, 2, 12345));
  items = store->GetQueueItems(env.c);
  EXPECT_EQ(items[0].RetryCount, 2);
  EXPECT_EQ(items[0].LastTryTimestamp, 12345);

  // Unknown ids change nothing and succeed.
  EXPECT_FALSE(store->UpdateQueueRetry(env.c, "nope", 1, 1));
  EXPECT_FALSE(store->DeleteQueueItem(env.c, "nope"));
  EXPECT_EQ(store->GetQueueItemFilename(env.c, "nope"), "");

  std::string file = store->GetQueueItemFilename(env.c, qid);
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(store->DeleteQueueItem(env.c, qid));
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(store->GetQueueItems(env.c).empty());

  // A spool file already gone: the row is deleted and the removal error returned.
  ASSERT_FALSE(Add("r@y.test", "H: 1\r\n", TestMessage("m")));
  items = store->GetQueueItems(env.c);
  std::filesystem::remove(SpoolDir(qdir) + "/" + store->GetQueueItemFilename(env.c, items[0].QId));
  EXPECT_TRUE(store->DeleteQueueItem(env.c, items[0].QId));
  EXPECT_TRUE(store->GetQueueItems(env.c).empty());
}

TEST_F(SqliteQueueStore, ModerationRecords) {
  OpenStore();
  auto id = store->AddModerated(env.c, "s@x.test");
  ASSERT_TRUE(id);
  EXPECT_EQ(*store->GetModerated(env.c, *id), "s@x.test");
  ASSERT_FALSE(store->DeleteModerated(env.c, *id));
  EXPECT_FALSE(store->GetModerated(env.c, *id));
  EXPECT_FALSE(store->DeleteModerated(env.c, 42));
}

TEST_F(SqliteQueueStore, ConcurrentWritersEachGetTheirRowAndFile) {
  OpenStore();
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([this, w] {
      for (int i = 0; i < 25; ++i) {
        std::string rcpt = "w" + std::to_string(w) + "-" + std::to_string(i) + "@y.test";
        commerr::Error err = Add(rcpt, "H: " + rcpt + "\r\n", TestMessage("body"));
        EXPECT_FALSE(err) << err.Text();
      }
    });
  writers.clear();
  EXPECT_EQ(Int("select count(distinct rcpt_email) from queue"), 200);
  EXPECT_EQ(RowFiles(), SpoolFiles());
}

// A write taken by another writer's commit returns as soon as that commit is on disk: it
// does not wait for the connection, which the committer (or a writer starting the next
// commit) may still hold. Commit 1 is held until two more adds wait; commit 2 then takes
// both and is held in its turn until the add it did not make has returned.
TEST_F(SqliteQueueStore, AWriteReturnsOnceTheCommitThatTookItEnds) {
  OpenStore();
  std::mutex mu;
  std::condition_variable cv;
  uint64_t reached = 0;  // the last commit that ran the hook
  bool release_first = false, release_second = false;
  int returned = 0;  // of the two later adds
  store->after_commit = [&](uint64_t n) {
    std::unique_lock lk(mu);
    reached = n;
    cv.notify_all();
    cv.wait(lk, [&] { return n == 1 ? release_first : release_second; });
  };
  auto add = [&](const std::string& rcpt, bool later) {
    EXPECT_FALSE(Add(rcpt, "H\r\n", TestMessage("b")));
    std::lock_guard lk(mu);
    returned += later;
    cv.notify_all();
  };
  std::jthread first(add, "first@y.test", false);
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return reached == 1; });
  lk.unlock();
  std::jthread second(add, "second@y.test", true), third(add, "third@y.test", true);
  while (store->QueuedWrites() < 2) std::this_thread::yield();
  lk.lock();
  release_first = true;
  cv.notify_all();
  cv.wait(lk, [&] { return reached == 2; });
  // Bounded only so that a writer stuck behind the held commit fails instead of hanging.
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return returned == 1; }));
  release_second = true;
  cv.notify_all();
  lk.unlock();
  first.join(), second.join(), third.join();
  EXPECT_EQ(Int("select count(*) from queue"), 3);
  EXPECT_EQ(RowFiles(), SpoolFiles());
}

// Settling from several tasks at once: writes that overlap share a transaction, and one
// that fails (here refused by a trigger) fails alone. A mark written with its entry's
// deletion goes with it: both or neither.
TEST_F(SqliteQueueStore, ConcurrentSettlingSharesCommitsAndFailsAlone) {
  OpenStore();
  for (int i = 0; i < 64; ++i)
    ASSERT_FALSE(Add("r" + std::to_string(i) + "@y.test", "H: 1\r\n", TestMessage("b")));
  Exec(
      "create trigger refuse before update on queue when new.retry_count = 99 "
      "begin select raise(abort, 'refused'); end");
  Exec(
      "create trigger keep before delete on queue when old.rcpt_email = 'r7@y.test' "
      "begin select raise(abort, 'kept'); end");
  auto items = store->GetQueueItems(env.c);
  ASSERT_EQ(items.size(), 64u);
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&, w] {
        for (size_t i = static_cast<size_t>(w); i < items.size(); i += 8) {
          const auto& q = items[i];
          if (i % 4 == 0) {
            if (store->UpdateQueueRetry(env.c, q.QId, 99, 1)) ++refused;
          } else if (i % 4 == 1) {
            EXPECT_FALSE(store->UpdateQueueRetry(env.c, q.QId, 1, 1));
          } else if (i % 4 == 2) {
            EXPECT_FALSE(
                store->InsertMidRcptMap(env.c, "<m" + std::to_string(i) + ">", q.RcptEmail));
            EXPECT_FALSE(store->DeleteQueueItem(env.c, q.QId));
          } else {
            commerr::Error err =
                store->MarkAndDelete(env.c, "<m" + std::to_string(i) + ">", q.RcptEmail, q.QId);
            EXPECT_EQ(static_cast<bool>(err), q.RcptEmail == "r7@y.test") << q.RcptEmail;
          }
        }
      });
  }
  EXPECT_EQ(refused.load(), 16);
  EXPECT_EQ(Int("select count(*) from queue"), 33);
  EXPECT_EQ(Int("select count(*) from queue where retry_count = 1"), 16);
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 31);
  EXPECT_EQ(Int("select count(*) from queue where rcpt_email = 'r7@y.test'"), 1);
  EXPECT_FALSE(*store->CheckDup(env.c, "<m7>", "r7@y.test"));
  EXPECT_TRUE(*store->CheckDup(env.c, "<m3>", "r3@y.test"));
  EXPECT_EQ(RowFiles(), SpoolFiles());
}

// A settling committed without a sync of its own (a copy the mailbox keeps with its delivery
// mark): its row goes and its mark is there at once, but the entry's spool file stays until
// a later sync covers that commit, so that a crash never leaves a row whose file is gone.
TEST_F(SqliteQueueStore, UnsyncedSettlingRemovesItsFileAfterTheNextSync) {
  OpenStore();
  struct Case {
    const char* sync;
    std::function<void()> run;
  } cases[] = {
      {"a new copy's commit", [&] { ASSERT_FALSE(Add("new@y.test", "H\r\n", TestMessage("n"))); }},
      {"the log's sync", [&] { ASSERT_FALSE(store->SyncLog()); }},
      {"the close", [&] { ASSERT_FALSE(store->Close()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sync);
    auto before = RowFiles();
    ASSERT_FALSE(Add("r@y.test", "H\r\n", TestMessage("b")));
    auto items = store->GetQueueItems(env.c);
    auto q =
        std::find_if(items.begin(), items.end(), [](auto& i) { return i.RcptEmail == "r@y.test"; });
    ASSERT_NE(q, items.end());
    std::string file;
    for (const auto& f : RowFiles())
      if (!before.contains(f)) file = f;
    ASSERT_FALSE(store->MarkAndDelete(env.c, "<m>", "r@y.test", q->QId, false));
    EXPECT_EQ(RowFiles(), before);
    EXPECT_TRUE(*store->CheckDup(env.c, "<m>", "r@y.test"));
    EXPECT_TRUE(SpoolFiles().contains(file));
    EXPECT_EQ(store->SpoolsAwaitingSync(), 1u);
    tc.run();
    EXPECT_FALSE(SpoolFiles().contains(file));
    EXPECT_EQ(RowFiles(), SpoolFiles());
  }  // the close comes last: the store stays closed
}

// A settle committed without a sync does not wait for a commit under way (most often an
// intake's, synced): it is handed to the next commit and returns at once. It lands when the
// commit under way ends, taken by the next writer's commit or, when none waits, by the
// writer that held the connection; its entry is listed no more, and its spool file goes
// once a sync covers its removal. A settle that fails is logged and leaves the entry.
TEST_F(SqliteQueueStore, AnUnsyncedSettleIsHandedToTheNextCommit) {
  OpenStore();
  struct Case {
    const char* name;
    bool next_add;  // another add waits to lead the next commit (synced)
    bool refused;   // the entry's deletion fails
  } cases[] = {
      {"nothing else writes", false, false},
      {"an add leads the next commit", true, false},
      {"the settle fails", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(Add("r@y.test", "H\r\n", TestMessage("b")));
    auto items = store->GetQueueItems(env.c);
    ASSERT_EQ(items.size(), 1u);
    const std::string qid = items[0].QId;
    const std::string file = *RowFiles().begin();
    if (tc.refused)
      Exec("create trigger keep before delete on queue begin select raise(abort, 'kept'); end");
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, held = false, release = false, settled = false;
    // Holds the next commit (the add's) before its transaction.
    store->in_commit = [&] {
      std::unique_lock lk(mu);
      if (!std::exchange(armed, false)) return;
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    };
    std::jthread add([&] { EXPECT_FALSE(Add("a@y.test", "H\r\n", TestMessage("a"))); });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return held; });
    }
    std::jthread settle([&] {
      EXPECT_FALSE(store->MarkAndDelete(env.c, "<m>", "r@y.test", qid, false));
      std::lock_guard lk(mu);
      settled = true;
      cv.notify_all();
    });
    {
      std::unique_lock lk(mu);
      // Bounded only so that a settle stuck behind the held commit fails instead of hanging.
      EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return settled; }));
    }
    EXPECT_EQ(store->HandedSettles(), 1u);
    EXPECT_TRUE(RowFiles().contains(file));
    std::jthread next;
    if (tc.next_add) {
      next = std::jthread([&] { EXPECT_FALSE(Add("b@y.test", "H\r\n", TestMessage("c"))); });
      while (store->QueuedWrites() < 1) std::this_thread::yield();
    }
    // Waits for the connection: it runs before or after the settle's commit.
    std::jthread list([&] {
      for (const auto& q : store->GetQueueItems(env.c))
        EXPECT_TRUE(q.QId != qid || tc.refused) << "a handed-over settle's entry was listed";
    });
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    add.join(), settle.join(), list.join();
    if (next.joinable()) next.join();
    store->in_commit = nullptr;
    EXPECT_EQ(store->HandedSettles(), 0u);
    EXPECT_EQ(RowFiles().contains(file), tc.refused);
    EXPECT_EQ(*store->CheckDup(env.c, "<m>", "r@y.test"), !tc.refused);
    // Synced with the add that led its commit; else kept for the next sync.
    EXPECT_EQ(SpoolFiles().contains(file), !tc.next_add);
    ASSERT_FALSE(store->SyncLog());
    EXPECT_EQ(RowFiles(), SpoolFiles());
    Exec("drop trigger if exists keep");
    Exec("delete from queue");
    Exec("delete from id_rcpt_map");
    for (const auto& f : SpoolFiles()) std::filesystem::remove(SpoolDir(qdir) + "/" + f);
  }
}

TEST_F(SqliteQueueStore, UpkeepRemovesOldSpoolFilesWithoutEntry) {
  OpenStore();
  ASSERT_FALSE(Add("r@y.test", "H\r\n", TestMessage("m")));
  std::string young = common::NewHexId(), old = common::NewHexId();
  for (const auto& n : {young, old}) std::ofstream(SpoolDir(qdir) + "/" + n) << "x";
  std::filesystem::last_write_time(
      SpoolDir(qdir) + "/" + old,
      std::filesystem::file_time_type::clock::now() - std::chrono::seconds(kOrphanMinAgeSec + 60));
  Exec("update system set vacuum_time = 0");
  ASSERT_FALSE(store->VacuumCheck(env.c));
  auto files = SpoolFiles();
  EXPECT_TRUE(files.contains(young));
  EXPECT_FALSE(files.contains(old));
  EXPECT_EQ(files.size(), 2u);
}

// Crash safety: a writer killed at any moment leaves no row without its spool file and
// no add with part of its copies, and the next open removes the files that never got a
// row.
constexpr const char* kChildEnv = "OSTEL_TEST_QUEUE_WRITER";

// The writer is killed, so its own temporary folder (its settings database) is never removed:
// it makes it in tmp, a folder of the test's that the test removes.
pid_t SpawnWriter(const std::string& arg, const std::string& tmp) {
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=QueueWriterChild.Run";
  std::string env_kv = std::string(kChildEnv) + "=" + arg, tmp_kv = "TMPDIR=" + tmp;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) envp.push_back(*e);
  envp.push_back(env_kv.data());
  envp.push_back(tmp_kv.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(QueueWriterChild, Run) {
  const char* arg = std::getenv(kChildEnv);
  if (!arg) GTEST_SKIP() << "runs only as the child of the crash test";
  // arg: "<queue dir>|<marker path or empty>"
  std::string a(arg);
  std::string qdir = a.substr(0, a.find('|')), marker = a.substr(a.find('|') + 1);
  ostel_testing::PassEnv env;
  ASSERT_FALSE(env.db().SetString(env.c, Root() + "|SMTPQueueDir", qdir));
  auto store = Store::Open(env.c);
  ASSERT_TRUE(store);
  if (!marker.empty())
    (*store)->before_insert = [&] {
      std::ofstream(marker) << "ready";
      for (;;) ::pause();
    };
  std::string big(20000, 'x');
  for (int i = 0;; ++i)
    (void)(*store)->Add(env.c,
                        {TestMessage(big), {{"r1@y.test", "H\r\n"}, {"r2@y.test", "H\r\n"}}});
}

// Polls until cond holds or a deadline long enough for a loaded machine passes.
bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(SqliteQueueStore, WriterKilledMidWayLeavesNoRowWithoutFile) {
  OpenStore();
  store->Close();
  store.reset();
  // Killed at whatever point of an add it has reached once some more rows are in: the
  // writer's start-up takes a time no fixed pause can guess on a busy machine.
  for (int round = 0; round < 3; ++round) {
    const int64_t before = Int("select count(*) from queue");
    pid_t pid = SpawnWriter(qdir + "|", env.dir());
    const bool grew =
        WaitFor([&] { return Int("select count(*) from queue") > before + 2 * round; });
    Kill(pid);
    ASSERT_TRUE(grew) << "the writer added nothing";
    auto rows = RowFiles(), files = SpoolFiles();
    for (const auto& r : rows) EXPECT_TRUE(files.contains(r)) << "row without file " << r;
    EXPECT_EQ(Int("select count(*) from queue where rcpt_email = 'r1@y.test'"),
              Int("select count(*) from queue where rcpt_email = 'r2@y.test'"))
        << "an add with one of its two copies";
  }
  // Killed after the file is durable and before its row.
  std::string marker = env.dir() + "/marker";
  pid_t pid = SpawnWriter(qdir + "|" + marker, env.dir());
  const bool ready = WaitFor([&] { return std::filesystem::exists(marker); });
  Kill(pid);
  ASSERT_TRUE(ready);
  auto rows = RowFiles();
  EXPECT_GT(SpoolFiles().size(), rows.size());
  OpenStore();
  EXPECT_EQ(SpoolFiles(), rows);
  EXPECT_GT(rows.size(), 0u);
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::sqlitefiles
