#include "libs/sqlite/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "libs/sqlite/pool.h"

namespace sqlite {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sqlite_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// Options whose on_wait counts the waits the code announces into n and wakes whoever waits
// on n, so that a test acts only once a caller really waits.
Options CountingWaits(std::atomic<int>& n) {
  Options o;
  o.on_wait = [&n] {
    n.fetch_add(1);
    n.notify_all();
  };
  return o;
}

std::string One(Db& db, const std::string& sql) {
  auto st = db.Prepare(sql);
  EXPECT_TRUE(st) << sql << ": " << st.error().Text();
  if (!st) return {};
  auto row = st->Step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? st->Text(0) : std::string();
}

TEST(FileUri, EncodesEverythingOutsideUnreserved) {
  struct Case {
    std::string path, uri;
  } cases[] = {
      {"/var/lib/x.db", "file:///var/lib/x.db"},
      {"rel/x.db", "file:rel/x.db"},
      {"/a b/c?d#e%f.db", "file:///a%20b/c%3Fd%23e%25f.db"},
      {"//host/x", "file:////host/x"},
      {"/д", "file:///%D0%B4"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileUri(c.path), c.uri) << c.path;
}

TEST(Db, OpenSetsModeWalAndForeignKeys) {
  TempDir dir;
  // URI metacharacters in the name must stay part of the file name.
  std::string path = dir.File("a b?mode=ro#x%41.db");
  auto db = Db::Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(fs::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(One(**db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(One(**db, "PRAGMA foreign_keys"), "1");
  ASSERT_FALSE((*db)->Exec("create table t(x)"));
  EXPECT_TRUE(fs::exists(path + "-wal"));
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Connections opening one new file at the same moment all switch it to WAL.
TEST(Db, ConcurrentOpensOfANewFile) {
  TempDir dir;
  constexpr int kRounds = 20, kOpeners = 8;
  for (int r = 0; r < kRounds; ++r) {
    const std::string path = dir.File("new" + std::to_string(r) + ".db");
    std::vector<std::string> errors(kOpeners);
    {
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpeners; ++i)
        openers.emplace_back([&, i] {
          auto db = Db::Open(path);
          if (!db) errors[i] = db.error().Text();
        });
    }
    for (const auto& e : errors) ASSERT_EQ(e, "") << "round " << r;
  }
}

TEST(Db, OpenFailures) {
  TempDir dir;
  EXPECT_FALSE(Db::Open(""));
  EXPECT_FALSE(Db::Open(std::string("x\0y", 3)));
  EXPECT_FALSE(Db::Open(dir.File("missing/x.db")));
  Options ro;
  ro.read_only = true;
  EXPECT_FALSE(Db::Open(dir.File("absent.db"), ro));
}

TEST(Db, BindsColumnsAndForeignKeys) {
  TempDir dir;
  auto db = Db::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  Db& d = **db;
  ASSERT_FALSE(
      d.Exec("create table p(id integer primary key);"
             "create table c(pid integer references p(id) on delete cascade, i integer, f real, s "
             "text);"));
  ASSERT_FALSE(d.Exec("insert into p(id) values(1)"));
  {
    auto st = d.Prepare("insert into c(pid, i, f, s) values(?, ?, ?, ?)");
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->BindAll(int64_t{1}, int64_t{-7}, 2.5, std::string("x'; drop table p;--")));
    ASSERT_FALSE(st->Exec());
    st->Reset();
    ASSERT_FALSE(st->BindAll(int64_t{1}, std::nullopt, std::nullopt, std::string_view()));
    ASSERT_FALSE(st->Exec());
    st->Reset();
    // A row pointing at no parent is refused.
    ASSERT_FALSE(st->BindAll(int64_t{2}, int64_t{0}, 0.0, "y"));
    EXPECT_TRUE(st->Exec());
  }
  auto st = d.Prepare("select i, f, s from c order by rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int(0), -7);
  EXPECT_EQ(st->Double(1), 2.5);
  EXPECT_EQ(st->Text(2), "x'; drop table p;--");
  ASSERT_TRUE(*st->Step());
  EXPECT_TRUE(st->IsNull(0));
  EXPECT_FALSE(st->IsNull(2));  // the empty text is a text, not NULL
  EXPECT_EQ(st->Text(2), "");
  EXPECT_FALSE(*st->Step());
  ASSERT_FALSE(d.Exec("delete from p"));
  EXPECT_EQ(One(d, "select count(*) from c"), "0");
}

TEST(Db, PrepareRefusesTrailingStatements) {
  TempDir dir;
  auto db = Db::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  EXPECT_FALSE((*db)->Prepare("select 1; select 2"));
  EXPECT_TRUE((*db)->Prepare("select 1;  "));
  EXPECT_FALSE((*db)->Prepare("  "));
  EXPECT_FALSE((*db)->Prepare("selec 1"));
}

TEST(Db, CachedStatementsAreReusedAndReset) {
  TempDir dir;
  auto db = Db::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  Db& d = **db;
  ASSERT_FALSE(d.Exec("create table t(x); insert into t values(1),(2),(3)"));
  const char* sql = "select x from t where x >= ? order by x";
  {
    auto a = d.Cached(sql);
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->Bind(1, int64_t{2}));
    ASSERT_TRUE(*a->Step());
    EXPECT_EQ(a->Int(0), 2);
    // The same text while the first handle is out: a separate statement.
    auto b = d.Cached(sql);
    ASSERT_TRUE(b);
    ASSERT_FALSE(b->Bind(1, int64_t{3}));
    ASSERT_TRUE(*b->Step());
    EXPECT_EQ(b->Int(0), 3);
    ASSERT_TRUE(*a->Step());
    EXPECT_EQ(a->Int(0), 3);
  }
  // Dropped handles reset the statement and clear its binds (NULL matches nothing).
  auto c = d.Cached(sql);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c->Step());
}

TEST(Tx, RollbackUnlessCommitted) {
  TempDir dir;
  auto db = Db::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  Db& d = **db;
  ASSERT_FALSE(d.Exec("create table t(x)"));
  {
    auto tx = Tx::Begin(d);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(d.Exec("insert into t values(1)"));
  }
  EXPECT_EQ(One(d, "select count(*) from t"), "0");
  {
    auto tx = Tx::Begin(d);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(d.Exec("insert into t values(1)"));
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(One(d, "select count(*) from t"), "1");
}

TEST(Savepoint, NestedRollbackAndRelease) {
  TempDir dir;
  auto db = Db::Open(dir.File("t.db"));
  ASSERT_TRUE(db);
  Db& d = **db;
  ASSERT_FALSE(d.Exec("create table t(x)"));
  EXPECT_FALSE(Savepoint::Begin(d, "bad name; drop table t"));
  {
    auto outer = Savepoint::Begin(d, "outer");
    ASSERT_TRUE(outer);
    ASSERT_FALSE(d.Exec("insert into t values(1)"));
    {
      auto inner = Savepoint::Begin(d, "inner");
      ASSERT_TRUE(inner);
      ASSERT_FALSE(d.Exec("insert into t values(2)"));
    }  // inner rolled back
    ASSERT_FALSE(outer->Release());
  }
  EXPECT_EQ(One(d, "select group_concat(x) from t"), "1");
  {
    auto sp = Savepoint::Begin(d);
    ASSERT_TRUE(sp);
    ASSERT_FALSE(d.Exec("insert into t values(3)"));
  }
  EXPECT_EQ(One(d, "select count(*) from t"), "1");
}

TEST(Db, WaitForLockEndsWithContext) {
  TempDir dir;
  std::atomic<int> waits{0};
  std::string path = dir.File("t.db");
  auto a = Db::Open(path);
  auto b = Db::Open(path, CountingWaits(waits));
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->Exec("create table t(x)"));
  auto held = Tx::Begin(**a);
  ASSERT_TRUE(held);

  // Already ended: no waiting at all.
  auto [done, cancel_done] = ctx::WithCancel(ctx::Background());
  cancel_done();
  (*b)->SetContext(&done);
  EXPECT_FALSE(Tx::Begin(**b));

  // Ends while waiting.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  (*b)->SetContext(&c);
  int seen = waits;
  auto waiter = std::async(std::launch::async, [&] { return bool(Tx::Begin(**b)); });
  waits.wait(seen);
  cancel();
  EXPECT_FALSE(waiter.get());

  // Lock released while waiting: the wait succeeds.
  auto [c2, cancel2] = ctx::WithCancel(ctx::Background());
  (*b)->SetContext(&c2);
  seen = waits;
  auto waiter2 = std::async(std::launch::async, [&] {
    auto tx = Tx::Begin(**b);
    return tx && !tx->Commit();
  });
  waits.wait(seen);
  ASSERT_FALSE(held->Commit());
  EXPECT_TRUE(waiter2.get());
  (*b)->SetContext(nullptr);
  cancel2();
}

TEST(Pool, TakeWaitsForFreeConnection) {
  TempDir dir;
  std::atomic<int> waits{0};
  int prepared = 0;
  auto pool = Pool::Open(dir.File("p.db"), 1, CountingWaits(waits), [&](Db& db) {
    ++prepared;
    return db.Exec("create table if not exists t(x)");
  });
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(prepared, 1);
  auto bg = ctx::Background();
  std::optional<Pool::Lease> first = (*pool)->Take(bg);
  ASSERT_TRUE(first);

  auto [c, cancel] = ctx::WithCancel(bg);
  int seen = waits;
  auto blocked =
      std::async(std::launch::async, [&, &c = c] { return (*pool)->Take(c).has_value(); });
  waits.wait(seen);
  cancel();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE((*pool)->Take(c));  // ended before asking

  seen = waits;
  auto waiter = std::async(std::launch::async, [&] { return (*pool)->Take(bg).has_value(); });
  waits.wait(seen);
  first.reset();
  EXPECT_TRUE(waiter.get());
}

// With every connection leased a caller gets a new one, prepared like the first, until the
// bound; only there does it wait. A wait here ends the caller's context (from another
// thread: the announcement runs under the pool's lock), so a caller that waited gets none.
TEST(Pool, GrowsToItsBoundBeforeAnyoneWaits) {
  TempDir dir;
  std::atomic<int> waits{0};
  auto bg = ctx::Background();
  auto [c, cancel] = ctx::WithCancel(bg);
  std::thread canceller;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{canceller};
  Options o;
  o.on_wait = [&, cancel = cancel] {
    waits.fetch_add(1);
    canceller = std::thread(cancel);
  };
  int prepared = 0;
  auto pool = Pool::Open(
      dir.File("p.db"), 1, o,
      [&](Db& db) {
        ++prepared;
        return db.Exec("create table if not exists t(x)");
      },
      3);
  ASSERT_TRUE(pool) << pool.error().Text();
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto l = (*pool)->Take(c);
    ASSERT_TRUE(l) << "lease " << i;
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ((*pool)->Size(), 3);
  ASSERT_FALSE(held[2]->Exec("insert into t values(1)"));  // a working connection

  EXPECT_FALSE((*pool)->Take(c));  // at the bound: waited, and its context ended
  EXPECT_EQ(waits, 1);

  held.clear();  // given back and handed out again, none opened
  auto a = (*pool)->Take(bg);
  auto b = (*pool)->Take(bg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ(waits, 1);
}

// Once no caller has found every connection leased for shrink_after, the connections
// opened beyond the first ones are closed as they come back; the first ones stay.
TEST(Pool, ClosesWhatItGrewOnceTheRushIsOver) {
  TempDir dir;
  auto bg = ctx::Background();
  for (auto [after, kept] : {std::pair{std::chrono::milliseconds(0), 1},
                             std::pair{std::chrono::milliseconds(600000), 3}}) {
    Options o;
    o.shrink_after = after;
    auto pool = Pool::Open(dir.File("s.db"), 1, o, {}, 3);
    ASSERT_TRUE(pool) << pool.error().Text();
    {
      std::vector<Pool::Lease> held;
      for (int i = 0; i < 3; ++i) held.push_back(std::move(*(*pool)->Take(bg)));
      EXPECT_EQ((*pool)->Size(), 3);
    }
    EXPECT_EQ((*pool)->Size(), kept) << after.count();
    auto again = (*pool)->Take(bg);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->Exec("create table if not exists t(x)"));
  }
}

TEST(Pool, CloseWakesWaitersAndClosesLeasedOnReturn) {
  TempDir dir;
  std::atomic<int> waits{0};
  auto pool = Pool::Open(dir.File("p.db"), 2, CountingWaits(waits));
  ASSERT_TRUE(pool);
  auto bg = ctx::Background();
  auto l1 = (*pool)->Take(bg);
  auto l2 = (*pool)->Take(bg);
  ASSERT_TRUE(l1 && l2);
  int seen = waits;
  auto waiter = std::async(std::launch::async, [&] { return (*pool)->Take(bg).has_value(); });
  waits.wait(seen);
  EXPECT_FALSE((*pool)->Close());
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE((*pool)->Closed());
  l1.reset();
  l2.reset();
  EXPECT_FALSE((*pool)->Take(bg));
}

TEST(Pool, FailedPreparationFailsOpen) {
  TempDir dir;
  auto pool = Pool::Open(dir.File("p.db"), 3, {}, [](Db& db) { return db.Exec("nonsense"); });
  EXPECT_FALSE(pool);
  EXPECT_FALSE(Pool::Open(dir.File("p.db"), 0));
}

// Runs SQL in another process (Python's sqlite3 module, as a backup script or a second
// tool would): inserts value unless empty, and returns the values of t joined by ",".
std::string OutsideProcess(const std::string& path, const std::string& value) {
  std::string cmd =
      "/usr/bin/python3 -c 'import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1])\n"
      "if sys.argv[2]: c.execute(\"insert into t values(?)\", (sys.argv[2],)); c.commit()\n"
      "print(\",\".join(r[0] for r in c.execute(\"select v from t order by v\")))\n"
      "c.close()' '" +
      path + "' '" + value + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "popen failed";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  EXPECT_EQ(::pclose(f), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Another process opening and closing the file must not take the shared WAL away from
// this process's connections: that happens when anything here drops the POSIX locks of
// the file by closing a descriptor of its own.
TEST(Pool, SharesWalWithAnotherProcess) {
  TempDir dir;
  std::string path = dir.File("shared.db");
  auto bg = ctx::Background();
  std::string seen;
  {
    auto pool = Pool::Open(path, 3, {},
                           [](Db& db) { return db.Exec("create table if not exists t(v text)"); });
    ASSERT_TRUE(pool) << pool.error().Text();
    ASSERT_FALSE((*(*pool)->Take(bg))->Exec("insert into t values('server1')"));
    EXPECT_EQ(OutsideProcess(path, "outside"), "outside,server1");
    EXPECT_TRUE(fs::exists(path + "-wal"));
    {
      auto l = (*pool)->Take(bg);
      EXPECT_EQ(One(**l, "select group_concat(v) from (select v from t order by v)"),
                "outside,server1");
      ASSERT_FALSE((*l)->Exec("insert into t values('server2')"));
    }
    EXPECT_EQ(OutsideProcess(path, ""), "outside,server1,server2");
    EXPECT_TRUE(fs::exists(path + "-wal"));
  }
  auto db = Db::Open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(**db, "select group_concat(v) from (select v from t order by v)"),
            "outside,server1,server2");
}

}  // namespace
}  // namespace sqlite
