// The runner against real databases: SQLite files in a temporary folder and a database of
// its own on the shared PostgreSQL test server.
#include "libs/migrate/migrate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "libs/journal/journal.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "libs/sqlite/db.h"

namespace migrate::testdata {
std::span<const EmbeddedFile> SqliteSet();
std::span<const EmbeddedFile> PgSet();
}  // namespace migrate::testdata

namespace migrate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One database reached through several connections.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Driver> NewDriver(int conn, std::string table) = 0;
  // The first column of the first row as text ("" for no row).
  virtual std::string Query(const std::string& sql) = 0;
  virtual bool TableExists(const std::string& name) = 0;
  virtual std::span<const EmbeddedFile> Set() = 0;
};

class SqliteBackend : public Backend {
 public:
  SqliteBackend() {
    std::string tmpl = (fs::temp_directory_path() / "migrate.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~SqliteBackend() override {
    conns_.clear();
    fs::remove_all(dir_);
  }
  sqlite::Db& Conn(int i) {
    while (int(conns_.size()) <= i) {
      auto db = sqlite::Db::Open(dir_ + "/queue.db");
      EXPECT_TRUE(db) << db.error().Text();
      conns_.push_back(std::move(*db));
    }
    return *conns_[i];
  }
  std::unique_ptr<Driver> NewDriver(int conn, std::string table) override {
    return SqliteDriver(Conn(conn), std::move(table));
  }
  std::string Query(const std::string& sql) override {
    auto st = Conn(0).Prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->Step();
    return row && *row ? st->Text(0) : "";
  }
  bool TableExists(const std::string& name) override {
    return Query("SELECT count(*) FROM sqlite_master WHERE name = '" + name + "'") == "1";
  }
  std::span<const EmbeddedFile> Set() override { return testdata::SqliteSet(); }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<sqlite::Db>> conns_;
};

class PgBackend : public Backend {
 public:
  explicit PgBackend(std::unique_ptr<pgsql::testing::TempDatabase> db) : db_(std::move(db)) {}
  pgsql::Conn& Conn(int i) {
    while (int(conns_.size()) <= i) {
      auto conn = pgsql::Conn::Open(ctx::Background(), pgsql::ConnInfo(db_->params()));
      EXPECT_TRUE(conn) << conn.error().Text();
      conns_.push_back(std::move(*conn));
    }
    return *conns_[i];
  }
  std::unique_ptr<Driver> NewDriver(int conn, std::string table) override {
    return PgDriver(Conn(conn), std::move(table));
  }
  std::string Query(const std::string& sql) override {
    auto r = Conn(0).Exec(ctx::Background(), sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r && r->Rows() > 0 ? std::string(r->Text(0, 0)) : "";
  }
  bool TableExists(const std::string& name) override {
    return Query("select count(*) from pg_tables where tablename = '" + name + "'") == "1";
  }
  std::span<const EmbeddedFile> Set() override { return testdata::PgSet(); }

 private:
  std::unique_ptr<pgsql::testing::TempDatabase> db_;
  std::vector<std::unique_ptr<pgsql::Conn>> conns_;
};

class MigrateTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      b_ = std::make_unique<SqliteBackend>();
      return;
    }
    auto server = pgsql::testing::ServerFromEnv();
    if (!server) GTEST_SKIP() << "TEST_PG_* not set";
    auto db = pgsql::testing::TempDatabase::Create(*server);
    ASSERT_TRUE(db) << db.error().Text();
    b_ = std::make_unique<PgBackend>(std::move(*db));
  }

  Source MustParse(std::span<const EmbeddedFile> files) {
    auto s = Source::Parse(files);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : Source();
  }
  State VersionOf(const std::string& table) {
    auto v = b_->NewDriver(0, table)->Version(c_);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : State{};
  }

  ctx::Context c_ = ctx::Background();
  std::unique_ptr<Backend> b_;
};

TEST_P(MigrateTest, UpThenDownWithTheEmbeddedSet) {
  Source src = MustParse(b_->Set());
  auto d = b_->NewDriver(0, "schema_migrations");
  ASSERT_FALSE(Up(c_, src, *d)) << "fresh database";
  State st = VersionOf("schema_migrations");
  EXPECT_EQ(st.version, src.migrations().back().version);  // past the gap in the numbering
  EXPECT_FALSE(st.dirty);
  EXPECT_EQ(b_->Query("select note from items"), "seeded");
  EXPECT_EQ(b_->Query("select count(*) from schema_migrations"), "1");

  EXPECT_TRUE(commerr::Is(Up(c_, src, *d), ErrNoChange));

  ASSERT_FALSE(Down(c_, src, *d));
  EXPECT_FALSE(b_->TableExists("items"));
  EXPECT_EQ(b_->Query("select count(*) from schema_migrations"), "0");
  EXPECT_TRUE(commerr::Is(Down(c_, src, *d), ErrNoChange));

  // Every set keeps its own version table.
  ASSERT_FALSE(Up(c_, src, *b_->NewDriver(0, "0123abcd_schema_migrations")));
  EXPECT_EQ(VersionOf("schema_migrations").version, kNoVersion);
}

TEST_P(MigrateTest, FileFailingPartWayLeavesTheVersionDirty) {
  const EmbeddedFile files[] = {
      {"00000001_a.up.sql", "CREATE TABLE a (x integer);"},
      {"00000002_b.up.sql", "CREATE TABLE half (x integer); CREATE TABLE;"},
  };
  Source src = MustParse(files);
  auto d = b_->NewDriver(0, "schema_migrations");
  auto err = Up(c_, src, *d);
  ASSERT_TRUE(err);
  EXPECT_FALSE(commerr::Is(err, ErrNoChange));
  State st = VersionOf("schema_migrations");
  EXPECT_EQ(st.version, 2);
  EXPECT_TRUE(st.dirty);
  EXPECT_TRUE(b_->TableExists("a"));
  // The failed file's own changes are undone: a savepoint on SQLite, the batch's implicit
  // transaction on PostgreSQL.
  EXPECT_FALSE(b_->TableExists("half"));

  for (auto run : {&Up, &Down}) {
    err = run(c_, src, *d, {});
    EXPECT_TRUE(commerr::Is(err, ErrDirty)) << err.Text();
    EXPECT_EQ(commerr::UnTrace(err).Text(), "Dirty database version 2. Fix and force version.");
  }
}

// A row left dirty by a build that marked it, ran the file and cleaned it in three
// transactions, and was stopped in between: the file's changes are all there or none are.
TEST_P(MigrateTest, DirtyRowLeftByAStoppedRun) {
  const EmbeddedFile files[] = {
      {"00000001_a.up.sql", "SELECT 1;"},
      {"00000002_b.up.sql", "CREATE TABLE b (x integer);"},
  };
  Source src = MustParse(files);
  const bool pg = GetParam() == "pgsql";
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "changes there" : "changes missing");
    std::string table = present ? "p_schema_migrations" : "m_schema_migrations";
    auto d = b_->NewDriver(0, table);
    ASSERT_FALSE(Up(c_, MustParse(std::span(files, 1)), *d));
    if (present) b_->Query("CREATE TABLE b (x integer)");
    ASSERT_FALSE(d->Lock(c_, 5s));
    ASSERT_FALSE(d->SetVersion(c_, 2, true));
    ASSERT_FALSE(d->Unlock(c_));

    journal::ScopedCapture log;
    auto err = Up(c_, src, *d);
    if (pg && !present) {
      // Run again with its row: nothing of it was there.
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(VersionOf(table).version, 2);
      EXPECT_FALSE(VersionOf(table).dirty);
      EXPECT_TRUE(log.sink().HasSubstr("version 2, left dirty by a run that stopped, is applied"));
    } else {
      // There, the file fails on its own table; on SQLite the dirty row is the operator's.
      ASSERT_TRUE(commerr::Is(err, ErrDirty)) << err.Text();
      EXPECT_EQ(commerr::UnTrace(err).Text(), "Dirty database version 2. Fix and force version.");
      EXPECT_TRUE(VersionOf(table).dirty);
      auto entries = log.sink().Entries();
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].priority, journal::kErr);
      EXPECT_NE(entries[0].message.find(table), std::string::npos) << entries[0].message;
      EXPECT_NE(entries[0].message.find("set it to version 1, dirty false"), std::string::npos)
          << entries[0].message;
    }
    EXPECT_EQ(b_->TableExists("b"), pg || present);
    if (!present && pg) b_->Query("DROP TABLE b");
  }
}

TEST_P(MigrateTest, OneRunAtATime) {
  Source src = MustParse(b_->Set());
  auto holder = b_->NewDriver(0, "schema_migrations");
  ASSERT_FALSE(holder->Lock(c_, 5s));
  auto waiter = b_->NewDriver(1, "schema_migrations");
  auto err = Up(c_, src, *waiter, Options{.lock_wait = 300ms});
  EXPECT_TRUE(commerr::Is(err, ErrLockTimeout)) << err.Text();
  EXPECT_EQ(commerr::UnTrace(err).Text(), "timeout: can't acquire database lock");
  if (GetParam() == "pgsql") {
    // Another version table has a lock of its own.
    const EmbeddedFile other[] = {{"00000001_noop.up.sql", "SELECT 1;"}};
    EXPECT_FALSE(
        Up(c_, MustParse(other), *b_->NewDriver(1, "abc_schema_migrations"), {.lock_wait = 300ms}));
  }
  ASSERT_FALSE(holder->Unlock(c_));

  // Two runs at once: one applies the set, the other waits and finds nothing to do.
  b_->NewDriver(2, "x");  // open the third connection on this thread
  commerr::Error results[2];
  std::thread t1([&] { results[0] = Up(c_, src, *waiter); });
  std::thread t2([&] { results[1] = Up(c_, src, *b_->NewDriver(2, "schema_migrations")); });
  t1.join();
  t2.join();
  int applied = 0, unchanged = 0;
  for (const auto& e : results) {
    if (!e) ++applied;
    if (commerr::Is(e, ErrNoChange)) ++unchanged;
  }
  EXPECT_EQ(applied, 1) << results[0].Text() << " / " << results[1].Text();
  EXPECT_EQ(unchanged, 1);
}

// PostgreSQL: a server connection ended in the middle of a file (a stopped server, a killed
// process) leaves the version before it, clean, and the next run applies the file.
TEST_P(MigrateTest, RunStoppedInsideAFile) {
  if (GetParam() != "pgsql") GTEST_SKIP() << "a SQLite run is one transaction";
  const EmbeddedFile slow[] = {
      {"00000001_a.up.sql", "CREATE TABLE a (x integer);"},
      {"00000002_b.up.sql", "begin; CREATE TABLE b (x integer); SELECT pg_sleep(60); commit;"},
  };
  auto d = b_->NewDriver(1, "schema_migrations");
  commerr::Error err;
  std::thread run([&] { err = Up(c_, MustParse(slow), *d); });
  std::string pid;
  while (pid.empty()) {
    std::this_thread::sleep_for(20ms);
    pid = b_->Query(
        "select pid from pg_stat_activity where query like '%pg_sleep(60)%' and pid <> "
        "pg_backend_pid()");
  }
  b_->Query("select pg_terminate_backend(" + pid + ")");
  run.join();
  ASSERT_TRUE(err);
  EXPECT_FALSE(commerr::Is(err, ErrDirty)) << err.Text();
  State st = VersionOf("schema_migrations");
  EXPECT_EQ(st.version, 1);
  EXPECT_FALSE(st.dirty);
  EXPECT_FALSE(b_->TableExists("b"));

  const EmbeddedFile quick[] = {slow[0], {"00000002_b.up.sql", "CREATE TABLE b (x integer);"}};
  ASSERT_FALSE(Up(c_, MustParse(quick), *b_->NewDriver(2, "schema_migrations")));
  EXPECT_EQ(VersionOf("schema_migrations").version, 2);
  EXPECT_TRUE(b_->TableExists("b"));
}

// PostgreSQL: a file runs inside the transaction of its row, so it may open and close that
// one transaction but end none elsewhere; semicolons in quotes, bodies and comments are text.
TEST_P(MigrateTest, TransactionsInsideAFile) {
  if (GetParam() != "pgsql") GTEST_SKIP() << "SQLite files hold no transactions";
  struct Case {
    const char* sql;
    bool runs;
  } cases[] = {
      {"begin; CREATE TABLE t (x integer); commit;", true},
      {"-- begin;\nBEGIN;\nCREATE TABLE t (x text DEFAULT ';commit;', \"y;end\" text);\n"
       "/* commit; /* end; */ rollback; */\n"
       "CREATE FUNCTION t_f() RETURNS integer AS $f$ begin return 1; end; $f$ LANGUAGE plpgsql;\n"
       "DO $$ begin perform 1; end $$;\n"
       "CREATE TABLE t2 (y text DEFAULT E'\\';commit;');\nEND;\n-- rollback;\n",
       true},
      {"CREATE TABLE t (x integer)", true},
      {"begin; CREATE TABLE t (x integer); commit; CREATE TABLE t2 (x integer);", false},
      {"CREATE TABLE t (x integer); commit; begin; CREATE TABLE t2 (x integer); commit;", false},
      {"begin; CREATE TABLE t (x integer);", false},
      {"CREATE TABLE t (x integer); rollback;", false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    std::string table = fmt::format("s{}_schema_migrations", n++);
    const EmbeddedFile files[] = {{"00000001_a.up.sql", "SELECT 1;"}, {"00000002_b.up.sql", k.sql}};
    auto err = Up(c_, MustParse(files), *b_->NewDriver(0, table));
    EXPECT_EQ(!err, k.runs) << err.Text();
    State st = VersionOf(table);
    EXPECT_EQ(st.version, k.runs ? 2 : 1);
    EXPECT_FALSE(st.dirty);
    EXPECT_EQ(b_->TableExists("t"), k.runs);
    b_->Query("DROP TABLE IF EXISTS t, t2");
    b_->Query("DROP FUNCTION IF EXISTS t_f");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, ::testing::Values("sqlite", "pgsql"),
                         [](const auto& info) { return info.param; });

// A small tmpfs of the test's own, in a mount namespace of the test process (so that nothing
// outlives the process), or a reason why there is none.
struct Tmpfs {
  std::string dir, why_not;
  Tmpfs() {
    std::string tmpl = (fs::temp_directory_path() / "migrate-tmpfs.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      why_not = fmt::format("cannot mount a tmpfs here: {}", std::strerror(errno));
  }
  ~Tmpfs() {
    if (why_not.empty()) ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove(dir);
  }
  // Writes a file until the file system is full.
  void Fill() {
    int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { fs::remove(dir + "/filler"); }
};

// A full disk says nothing of the file that met it. Here the disk of SQLite's temporary files
// is full (where the savepoint of a file keeps the pages that it changes): the file fails with
// SQLITE_FULL, the version stays as it was, clean, and once there is room the next run applies
// the file.
TEST(SqliteMigrations, AFullDiskLeavesTheVersionClean) {
  Tmpfs tmp;
  if (!tmp.why_not.empty()) GTEST_SKIP() << tmp.why_not;
  char* before = sqlite3_temp_directory;
  sqlite3_temp_directory = sqlite3_mprintf("%s", tmp.dir.c_str());
  struct Restore {
    char* before;
    ~Restore() { sqlite3_free(std::exchange(sqlite3_temp_directory, before)); }
  } restore{before};

  SqliteBackend b;
  const EmbeddedFile files[] = {
      {"00000001_fill.up.sql",
       "CREATE TABLE big (id integer PRIMARY KEY, x text NOT NULL);"
       "INSERT INTO big (x) SELECT hex(randomblob(100)) FROM (WITH RECURSIVE r(n) AS (SELECT 1 "
       "UNION ALL SELECT n + 1 FROM r WHERE n < 1000) SELECT n FROM r);"},
      {"00000002_rewrite.up.sql", "UPDATE big SET x = x || 'y';"},
  };
  auto src = Source::Parse(files);
  ASSERT_TRUE(src) << src.error().Text();
  auto first = Source::Parse(std::span(files, 1));
  ASSERT_TRUE(first) << first.error().Text();
  auto d = b.NewDriver(0, "schema_migrations");
  const ctx::Context c = ctx::Background();
  ASSERT_FALSE(Up(c, *first, *d));

  tmp.Fill();
  auto err = Up(c, *src, *d);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("full"), std::string::npos) << err.Text();
  auto st = d->Version(c);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->version, 1);
  EXPECT_FALSE(st->dirty);
  EXPECT_EQ(b.Query("SELECT count(*) FROM big WHERE x LIKE '%y'"), "0");

  tmp.Free();
  err = Up(c, *src, *d);
  ASSERT_FALSE(err) << err.Text();
  st = d->Version(c);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->version, 2);
  EXPECT_FALSE(st->dirty);
  EXPECT_EQ(b.Query("SELECT count(*) FROM big WHERE x LIKE '%y'"), "1000");
}

TEST(MigrationSource, Names) {
  const EmbeddedFile good[] = {{"00000005_c.up.sql", "5"},
                               {"00000001_a_b.down.sql", "1d"},
                               {"00000001_a_b.up.sql", "1"},
                               {"00000002_b.up.sql", "2"}};
  auto s = Source::Parse(good);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->migrations().size(), 3u);
  EXPECT_EQ(s->migrations()[0].title, "a_b");
  EXPECT_EQ(*s->migrations()[0].down, "1d");
  EXPECT_EQ(s->migrations()[2].version, 5);
  EXPECT_FALSE(s->migrations()[1].down);
  EXPECT_EQ(s->Find(3), nullptr);

  for (const char* bad : {"00000001_a.sql", "_a.up.sql", "x1_a.up.sql", "00000001_.up.sql",
                          "00000001.up.sql", "99999999999999999999_a.up.sql"}) {
    const EmbeddedFile one[] = {{bad, ""}};
    EXPECT_FALSE(Source::Parse(one)) << bad;
  }
  const EmbeddedFile twice[] = {{"1_a.up.sql", ""}, {"01_b.up.sql", ""}};
  EXPECT_FALSE(Source::Parse(twice));
}

}  // namespace
}  // namespace migrate
