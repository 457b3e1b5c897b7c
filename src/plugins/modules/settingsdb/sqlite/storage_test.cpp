/*
 * Tests of the sqlite settings store through its public methods. Each test gets a fresh store in
 * its own temporary folder and a clock the test moves by hand. The fixture opens the store in
 * SetUp and closes it in TearDown, while Raw and Query open a separate connection to inspect or
 * alter the file directly. The cases cover the schema, the open parameters, zero values for
 * missing keys, list positions, atomic failed writes, the daily compaction, ended contexts,
 * concurrency, reopening and the read cache shared by views.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::settingsdb::sqlite {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Ints = std::vector<int64_t>;

// Creates a uniquely named folder and removes it with its contents on destruction. As the
// fixture's first member it is destroyed after the store.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "settingsdb_test_XXXXXX").string();
    // mkdtemp replaces the X characters in the template buffer and returns that same buffer, which
    // is then copied into path_.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A fixed start for the fake clock, in seconds like SystemUnixNow.
constexpr int64_t kT0 = 1'700'000'000;

class SqliteSettingsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = kT0;
    // The store reads its time through this lambda, so tests move now_ to cross the compaction
    // interval.
    db_ = NewWithClock([this] { return now_.load(); });
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->Debug = true;
    cv->DataDir = "/srv/ostel/data";
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    // A falsy Error means success.
    ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", dir_.path()}}));
  }
  void TearDown() override { (void)db_->Close(c_); }

  std::string File() const { return dir_.path() + "/settingsdb.sqlite3"; }
  // A second connection of our own, for looking at the file directly.
  std::unique_ptr<::sqlite::Db> Raw() {
    auto d = ::sqlite::Db::Open(File());
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }
  // Rows are joined by ";" and columns by ",", with NULL written as "NULL"; for example, seqs 0
  // and 2 read as "0;2".
  std::string Query(const std::string& sql) {
    auto raw = Raw();
    auto st = raw->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::string out;
    while (st && *st->Step()) {
      if (!out.empty()) out += ";";
      for (int i = 0; i < st->Columns(); ++i) {
        if (i) out += ",";
        out += st->IsNull(i) ? "NULL" : st->Text(i);
      }
    }
    return out;
  }
  int64_t VacuumTime() { return std::stoll(Query("select vacuum_time from system")); }

  TempDir dir_;
  // Atomic because the store's clock lambda may be called from several threads.
  std::atomic<int64_t> now_;
  std::shared_ptr<SqliteSettingsDb> db_;
  ctx::Context c_;
};

TEST_F(SqliteSettingsDbTest, OpenCreatesFileAndSchema) {
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The store must create the file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(File() + "-wal"));
  EXPECT_EQ(Query("pragma journal_mode"), "wal");
  // A new file seeds exactly one system row, with the clock's time.
  EXPECT_EQ(Query("select count(), vacuum_time from system"), "1," + std::to_string(kT0));
  EXPECT_EQ(Query("select name from sqlite_master where type = 'table' order by name"),
            "names;param_values;system");
  EXPECT_EQ(Query("select sql is not null from sqlite_master where name = 'idx_names_name'"), "1");
  EXPECT_EQ(Query("select \"table\", \"from\", \"to\", on_delete from "
                  "pragma_foreign_key_list('param_values')"),
            "names,name_id,id,CASCADE");
  // A second pass opens the same file and keeps what it holds.
  ASSERT_FALSE(db_->SetString(c_, "k", "v"));
  ASSERT_FALSE(db_->Close(c_));
  // The path differs only by "/./", so normalisation makes it open the same file, which must keep
  // both its value and its single system row.
  ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", dir_.path() + "/./"}}));
  EXPECT_EQ(*db_->GetString(c_, "k"), "v");
  EXPECT_EQ(Query("select count() from system"), "1");
}

TEST_F(SqliteSettingsDbTest, OpenParameters) {
  auto fresh = NewWithClock([] { return kT0; });
  // A wrong parameter name must fail untraced with the exact message.
  Error err = fresh->Open(c_, {{"Dir", dir_.path()}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "global plugin parameter not set");
  EXPECT_FALSE(commerr::IsTracedError(err));

  // Failed opens leave the fresh store without a pool, so the read after them gets EmptyPoolErr.
  EXPECT_TRUE(fresh->Open(c_, {{"DatabaseDir", dir_.path() + "/missing"}}));
  EXPECT_TRUE(fresh->Open(c_, {{"DatabaseDir", std::string("/tmp\0/x", 7)}}));
  EXPECT_TRUE(commerr::Is(fresh->GetInt(c_, "k").error(), EmptyPoolErr));

  // An empty folder means the working folder.
  TempDir wd;
  auto old = fs::current_path();
  fs::current_path(wd.path());
  // An empty directory makes the joined path a bare file name, so the file appears in the working
  // folder.
  EXPECT_FALSE(fresh->Open(c_, {{"DatabaseDir", ""}}));
  EXPECT_TRUE(fs::exists(fs::path(wd.path()) / "settingsdb.sqlite3"));
  EXPECT_FALSE(fresh->Close(c_));
  // The working folder is restored before wd removes its folder.
  fs::current_path(old);
}

TEST_F(SqliteSettingsDbTest, MissingKeysReadAsZeroValues) {
  EXPECT_EQ(*db_->GetString(c_, "nope"), "");
  EXPECT_EQ(*db_->GetInt(c_, "nope"), 0);
  EXPECT_EQ(*db_->GetFloat(c_, "nope"), 0.0);
  EXPECT_EQ(*db_->GetBool(c_, "nope"), false);
  EXPECT_TRUE(db_->GetStringList(c_, "nope")->empty());
  EXPECT_TRUE(db_->GetIntList(c_, "nope")->empty());
  EXPECT_TRUE(db_->GetFloatList(c_, "nope")->empty());
  EXPECT_FALSE(db_->StrListContains(c_, "nope", ""));
  EXPECT_FALSE(db_->IntListContains(c_, "nope", 0));
  EXPECT_FALSE(db_->FloatListContains(c_, "nope", 0.0));
}

TEST_F(SqliteSettingsDbTest, ScalarsRoundTrip) {
  ASSERT_FALSE(db_->SetString(c_, "s", "Входящие"));
  ASSERT_FALSE(db_->SetInt(c_, "i", INT64_MIN));
  ASSERT_FALSE(db_->SetFloat(c_, "f", -2.5));
  ASSERT_FALSE(db_->SetBool(c_, "b", true));
  ASSERT_FALSE(db_->SetBool(c_, "nb", false));
  EXPECT_EQ(*db_->GetString(c_, "s"), "Входящие");
  EXPECT_EQ(*db_->GetInt(c_, "i"), INT64_MIN);
  EXPECT_EQ(*db_->GetFloat(c_, "f"), -2.5);
  EXPECT_TRUE(*db_->GetBool(c_, "b"));
  EXPECT_FALSE(*db_->GetBool(c_, "nb"));
  // Keys are compared exactly and reach SQL only as bound values.
  const std::string odd = "a|b'; drop table names;--";
  ASSERT_FALSE(db_->SetString(c_, odd, "x"));
  EXPECT_EQ(*db_->GetString(c_, odd), "x");
  EXPECT_EQ(*db_->GetString(c_, "S"), "");
  // A NUL inside a key or value is kept. "k", the part before the NUL, is a different key.
  const std::string nul("k\0z", 3);
  ASSERT_FALSE(db_->SetString(c_, nul, std::string("v\0w", 3)));
  EXPECT_EQ(*db_->GetString(c_, nul), std::string("v\0w", 3));
  EXPECT_EQ(*db_->GetString(c_, "k"), "");
}

TEST_F(SqliteSettingsDbTest, ListOperationsKeepPositions) {
  ASSERT_FALSE(db_->SetStringList(c_, "l", {"a", "b"}));
  ASSERT_FALSE(db_->StrListAppend(c_, "l", "c"));
  EXPECT_EQ(*db_->GetStringList(c_, "l"), (Strings{"a", "b", "c"}));
  ASSERT_FALSE(db_->StrListExclude(c_, "l", "b"));
  EXPECT_EQ(*db_->GetStringList(c_, "l"), (Strings{"a", "c"}));
  // The excluded row's seq 1 is left as a gap, and the next append takes max+1, which is 3.
  EXPECT_EQ(Query("select seq from param_values order by seq"), "0;2");
  ASSERT_FALSE(db_->StrListAppend(c_, "l", "d"));
  EXPECT_EQ(*db_->GetStringList(c_, "l"), (Strings{"a", "c", "d"}));
  EXPECT_EQ(Query("select seq from param_values order by seq"), "0;2;3");
  EXPECT_TRUE(db_->StrListContains(c_, "l", "c"));
  EXPECT_FALSE(db_->StrListContains(c_, "l", "b"));
  // Exclude removes every equal element.
  ASSERT_FALSE(db_->StrListAppend(c_, "l", "a"));
  ASSERT_FALSE(db_->StrListExclude(c_, "l", "a"));
  EXPECT_EQ(*db_->GetStringList(c_, "l"), (Strings{"c", "d"}));
  // Append to a missing key creates it.
  ASSERT_FALSE(db_->IntListAppend(c_, "n", 4));
  ASSERT_FALSE(db_->IntListAppend(c_, "n", 2));
  EXPECT_EQ(*db_->GetIntList(c_, "n"), (Ints{4, 2}));
  EXPECT_TRUE(db_->IntListContains(c_, "n", 2));
  ASSERT_FALSE(db_->IntListExclude(c_, "n", 4));
  EXPECT_EQ(*db_->GetIntList(c_, "n"), (Ints{2}));
  ASSERT_FALSE(db_->SetFloatList(c_, "f", {0.5, 1.5}));
  ASSERT_FALSE(db_->FloatListAppend(c_, "f", 2.5));
  ASSERT_FALSE(db_->FloatListExclude(c_, "f", 0.5));
  EXPECT_EQ(*db_->GetFloatList(c_, "f"), (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(db_->FloatListContains(c_, "f", 2.5));
}

TEST_F(SqliteSettingsDbTest, MixedTypesShareOneSequence) {
  ASSERT_FALSE(db_->SetStringList(c_, "m", {"a"}));
  ASSERT_FALSE(db_->IntListAppend(c_, "m", 5));
  // A key's rows share one seq order whatever their type; read in another type, a row gives the
  // zero value at its position.
  EXPECT_EQ(*db_->GetStringList(c_, "m"), (Strings{"a", ""}));
  EXPECT_EQ(*db_->GetIntList(c_, "m"), (Ints{0, 5}));
  EXPECT_EQ(*db_->GetString(c_, "m"), "a");
  EXPECT_EQ(*db_->GetInt(c_, "m"), 0);
  // A Set of another type replaces every row of the key.
  ASSERT_FALSE(db_->SetStringList(c_, "t", {"x", "y"}));
  ASSERT_FALSE(db_->SetInt(c_, "t", 7));
  EXPECT_EQ(*db_->GetStringList(c_, "t"), (Strings{""}));
  EXPECT_EQ(*db_->GetInt(c_, "t"), 7);
  EXPECT_FALSE(*db_->GetBool(c_, "t"));  // its only row holds no boolean
  // GetBool looks at the first row in sequence order.
  ASSERT_FALSE(db_->SetBool(c_, "b", true));
  ASSERT_FALSE(db_->StrListAppend(c_, "b", "x"));
  EXPECT_TRUE(*db_->GetBool(c_, "b"));
}

TEST_F(SqliteSettingsDbTest, EmptyListsExcludeAndDelete) {
  ASSERT_FALSE(db_->SetStringList(c_, "e", {}));
  // An empty list still leaves the key's name row.
  EXPECT_EQ(Query("select count() from names where name = 'e'"), "1");
  EXPECT_TRUE(db_->GetStringList(c_, "e")->empty());
  EXPECT_EQ(*db_->GetString(c_, "e"), "");

  ASSERT_FALSE(db_->StrListExclude(c_, "absent", "x"));
  // Excluding from a missing key must not create it.
  EXPECT_EQ(Query("select count() from names where name = 'absent'"), "0");

  ASSERT_FALSE(db_->Del(c_, "absent"));
  ASSERT_FALSE(db_->SetStringList(c_, "d", {"a", "b"}));
  ASSERT_FALSE(db_->Del(c_, "d"));
  EXPECT_TRUE(db_->GetStringList(c_, "d")->empty());
  EXPECT_EQ(*db_->GetString(c_, "d"), "");
  EXPECT_EQ(Query("select count() from names where name = 'd'"), "0");
  EXPECT_EQ(Query("select count() from param_values where str_value in ('a', 'b')"), "0");
}

TEST_F(SqliteSettingsDbTest, FailedWriteChangesNothing) {
  ASSERT_FALSE(db_->SetStringList(c_, "k", {"old1", "old2"}));
  // A trigger on a separate connection refuses the value 'bad', making the second insert fail in
  // the middle of the transaction.
  ASSERT_FALSE(
      Raw()->Exec("create trigger refuse before insert on param_values when new.str_value = 'bad' "
                  "begin select raise(abort, 'refused'); end"));
  Error err = db_->SetStringList(c_, "k", {"new", "bad"});
  ASSERT_TRUE(err);
  EXPECT_EQ(commerr::UnTrace(err).Text(), "refused");
  EXPECT_EQ(*db_->GetStringList(c_, "k"), (Strings{"old1", "old2"}));
  EXPECT_TRUE(db_->StrListAppend(c_, "k", "bad"));
  EXPECT_TRUE(db_->StrListAppend(c_, "fresh", "bad"));
  // The name row inserted for "fresh" is rolled back with the failed append.
  EXPECT_EQ(Query("select count() from names where name = 'fresh'"), "0");
  EXPECT_EQ(*db_->GetStringList(c_, "k"), (Strings{"old1", "old2"}));
}

TEST_F(SqliteSettingsDbTest, VacuumOnceADay) {
  ASSERT_FALSE(db_->SetString(c_, "k", "v"));
  // With the interval at a day, now equal to last + 86400 is not yet due; last + 86401 is.
  now_ = kT0 + 86400;  // exactly a day: not yet
  ASSERT_TRUE(db_->GetString(c_, "k"));
  EXPECT_EQ(VacuumTime(), kT0);
  now_ = kT0 + 86401;
  ASSERT_TRUE(db_->GetString(c_, "k"));
  EXPECT_EQ(VacuumTime(), kT0 + 86401);
  // Every kind of operation runs the rule, Contains too.
  now_ = kT0 + 3 * 86400;
  EXPECT_FALSE(db_->StrListContains(c_, "k", "x"));
  EXPECT_EQ(VacuumTime(), kT0 + 3 * 86400);
  // Open runs it as well.
  ASSERT_FALSE(db_->Close(c_));
  now_ = kT0 + 5 * 86400;
  ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", dir_.path()}}));
  EXPECT_EQ(VacuumTime(), kT0 + 5 * 86400);
  EXPECT_EQ(*db_->GetString(c_, "k"), "v");
}

TEST_F(SqliteSettingsDbTest, EndedContextAndClosedPool) {
  journal::ScopedCapture cap;
  // The cancelled context makes every Take from the pool fail.
  auto [ended, cancel] = ctx::WithCancel(c_);
  cancel();
  struct Case {
    const char* op;
    Error err;
  } cases[] = {
      {"GetString", db_->GetString(ended, "k").error()},
      {"GetBool", db_->GetBool(ended, "k").error()},
      {"GetIntList", db_->GetIntList(ended, "k").error()},
      {"SetString", db_->SetString(ended, "k", "v")},
      {"StrListAppend", db_->StrListAppend(ended, "k", "v")},
      {"StrListExclude", db_->StrListExclude(ended, "k", "v")},
      {"Del", db_->Del(ended, "k")},
  };
  for (const auto& c : cases) EXPECT_TRUE(commerr::Is(c.err, EmptyPoolErr)) << c.op;
  // Contains gives false instead of an error, and the empty-pool failure must be logged.
  EXPECT_FALSE(db_->StrListContains(ended, "k", "v"));
  EXPECT_TRUE(cap.sink().HasSubstr("pool is empty"));

  ASSERT_FALSE(db_->Close(c_));
  // A second Close must also succeed.
  ASSERT_FALSE(db_->Close(c_));
  EXPECT_TRUE(commerr::Is(db_->GetInt(c_, "k").error(), EmptyPoolErr));
  EXPECT_TRUE(commerr::Is(db_->SetInt(c_, "k", 1), EmptyPoolErr));
  EXPECT_FALSE(db_->IntListContains(c_, "k", 1));
}

TEST_F(SqliteSettingsDbTest, ConcurrentWritersAndReaders) {
  // 8 threads each append 40 values, 320 in all, with every value distinct.
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (db_->StrListAppend(c_, "shared", std::to_string(t * 1000 + i))) ++failures;
          if (!db_->GetStringList(c_, "shared")) ++failures;
          if (db_->SetInt(c_, "own" + std::to_string(t), i)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto all = *db_->GetStringList(c_, "shared");
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // No append may be lost or repeated, and each must have its own seq.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(Query("select count(distinct seq) from param_values join names "
                  "on names.id = name_id where name = 'shared'"),
            std::to_string(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(*db_->GetInt(c_, "own" + std::to_string(t)), kEach - 1);
}

TEST_F(SqliteSettingsDbTest, OpenAgainSwitchesFile) {
  ASSERT_FALSE(db_->SetString(c_, "k", "first"));
  TempDir other;
  ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", other.path()}}));
  EXPECT_EQ(*db_->GetString(c_, "k"), "");
  EXPECT_EQ(db_->DbPath(), other.path() + "/settingsdb.sqlite3");
  ASSERT_FALSE(db_->SetString(c_, "k", "second"));
  // Query still reads the first folder's file, which must keep its value.
  EXPECT_EQ(Query("select str_value from param_values"), "first");
}

// A view of the work's reads (an SMTP transaction, a delivery).
ctx::Context View(const ctx::Context& c) {
  return osteltypes::SettingsReads::Within(c, std::make_shared<osteltypes::SettingsReads>());
}

// Reads through views are answered from what the process already read while the file is
// unchanged; a view whose context has ended gets no connection from the pool, so what it
// reads shows whether the answer came from memory or would have needed the file.
TEST_F(SqliteSettingsDbTest, AViewReadsTheFileAsItWasWhenTheViewBegan) {
  auto [ended, cancel] = ctx::WithCancel(c_);
  cancel();
  struct Case {
    const char* writer;
    std::function<void()> write;  // the list "k" from {"a"} to {"b"}
  } cases[] = {
      {"this database, no view", [&] { ASSERT_FALSE(db_->SetStringList(c_, "k", {"b"})); }},
      {"this database, another view",
       [&] { ASSERT_FALSE(db_->SetStringList(View(c_), "k", {"b"})); }},
      {"another connection to the file",
       [&] { ASSERT_FALSE(Raw()->Exec("update param_values set str_value = 'b'")); }},
      {"another process's database on the file",
       [&] {
         auto other = NewWithClock([this] { return now_.load(); });
         ASSERT_FALSE(other->Open(c_, {{"DatabaseDir", dir_.path()}}));
         ASSERT_FALSE(other->SetStringList(c_, "k", {"b"}));
         ASSERT_FALSE(other->Close(c_));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.writer);
    ASSERT_FALSE(db_->SetStringList(c_, "k", {"a"}));
    ctx::Context before = View(c_);
    // These reads through a live view fill the shared answers that the ended view below relies on.
    EXPECT_EQ(*db_->GetStringList(before, "k"), Strings{"a"});
    EXPECT_TRUE(db_->StrListContains(before, "k", "a"));
    EXPECT_EQ(db_->GetStringList(View(ended), "k").value_or(Strings{}), Strings{"a"});
    EXPECT_TRUE(db_->StrListContains(View(ended), "k", "a"));
    // A read without a view needs the file and fails on the ended context.
    EXPECT_FALSE(db_->GetStringList(ended, "k")) << "a read without a view uses the file";

    tc.write();
    // The earlier view still answers with what it read before the write.
    EXPECT_EQ(*db_->GetStringList(before, "k"), Strings{"a"});
    // After the write, a new view on the ended context has no shared answer left and fails.
    EXPECT_FALSE(db_->GetStringList(View(ended), "k")) << "the kept answer outlived the write";
    ctx::Context after = View(c_);
    EXPECT_EQ(*db_->GetStringList(after, "k"), Strings{"b"});
    EXPECT_FALSE(db_->StrListContains(after, "k", "a"));
    EXPECT_TRUE(db_->StrListContains(after, "k", "b"));
  }

  // A view reads back its own write, though the process kept the value before it.
  ASSERT_FALSE(db_->SetBool(c_, "flag", false));
  ctx::Context v = View(c_);
  EXPECT_FALSE(*db_->GetBool(v, "flag"));
  // value_or(true) would give true if the read had failed, so false proves it was answered from
  // memory.
  EXPECT_FALSE(db_->GetBool(View(ended), "flag").value_or(true));
  // A write through the view itself must be seen by that view's next read.
  ASSERT_FALSE(db_->SetBool(v, "flag", true));
  EXPECT_TRUE(*db_->GetBool(v, "flag"));
}

// The cache's own connection sees every commit to the file, those of this process's pooled
// connections included; an answer read before a drop is not kept after it.
TEST_F(SqliteSettingsDbTest, TheReadCacheDropsWhatACommitMayHaveChanged) {
  // The cache watches the file through a separate raw connection.
  ReadCache cache(Raw());
  ASSERT_TRUE(cache.Check());
  uint64_t gen = cache.Current().generation;
  ASSERT_TRUE(cache.Check());
  // Checking again without a commit must keep the generation.
  EXPECT_EQ(cache.Current().generation, gen) << "nothing was committed";

  auto keep_a = [](osteltypes::SettingsReads& k) { k.KeepBool("a", true); };
  struct Case {
    const char* drop;
    std::function<void()> run;
  } cases[] = {
      {"a commit through the pool, then a check",
       [&] {
         ASSERT_FALSE(db_->SetInt(c_, "n", 1));
         ASSERT_TRUE(cache.Check());
       }},
      {"a commit by another connection, then a check",
       [&] {
         ASSERT_FALSE(Raw()->Exec("update param_values set int_value = 2"));
         ASSERT_TRUE(cache.Check());
       }},
      {"a drop after a write of this process", [&] { cache.Drop(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.drop);
    ReadCache::Answers read_before = cache.Current();
    tc.run();
    EXPECT_NE(cache.Current().generation, read_before.generation);
    // Keep with the stale generation must store nothing.
    cache.Keep(read_before.generation, keep_a);
    EXPECT_FALSE(cache.Current().kept->FindBool("a"));
    // Keep with the current generation stores the answer.
    cache.Keep(cache.Current().generation, keep_a);
    EXPECT_TRUE(cache.Current().kept->FindBool("a"));
  }
  ASSERT_FALSE(cache.Close());
  // Once closed, the cache's Check answers false, so Kept falls back to the file.
  EXPECT_FALSE(cache.Check()) << "a closed cache's answers are not used";
}

}  // namespace
}  // namespace plugins::modules::settingsdb::sqlite
