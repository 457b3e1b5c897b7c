// One table-driven suite for both settings databases: every case runs against the SQLite
// and the PostgreSQL plugin, each through its registry factory, and states what each one
// shows. Where the two agree a step has one expected value; where they differ on purpose
// (PostgreSQL keeps one column per type, SQLite one ordered sequence of typed rows; the
// PostgreSQL locks bind every node of the database) it has one for each.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/plugin.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace plugins::modules::settingsdb::suite {

using Db = osteltypes::SettingsDbPlugin;
using Params = std::map<std::string, std::string>;

// Chooses which expected text of a Step applies: the fixture's kPg is true only for kPgsql, and
// any other kind reads the sqlite text.
enum class Kind { kSqlite, kPgsql };

// What both plugin objects of a test open: a folder, or a database of its own.
class Store {
 public:
  // Stores are held and destroyed through std::unique_ptr<Store>, so this virtual destructor is
  // what lets the derived one remove the folder or the temporary database.
  virtual ~Store() = default;
  // The parameters every Open of a test receives, so that every object OpenAnother opens lands on
  // the same folder or database.
  virtual Params OpenParams() const = 0;
};

class SqliteStore : public Store {
 public:
  SqliteStore() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "settingsdb_suite_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of tmpl in place with a unique suffix, creates that
    // folder and returns its path.
    dir_ = ::mkdtemp(tmpl.data());
  }
  // The fixture declares store_ before opened_ and db_, so members are destroyed in reverse order:
  // the plugin objects are released first, and only then is the folder removed with everything
  // written in it.
  ~SqliteStore() override { std::filesystem::remove_all(dir_); }
  Params OpenParams() const override { return {{"DatabaseDir", dir_}}; }

 private:
  std::string dir_;
};

class PgsqlStore : public Store {
 public:
  // Takes ownership of the temporary database, so the database lives exactly as long as this
  // store.
  explicit PgsqlStore(std::unique_ptr<::pgsql::testing::TempDatabase> db) : db_(std::move(db)) {}
  Params OpenParams() const override {
    const auto& p = db_->params();
    // The test server trusts loopback logins; Open wants a password all the same.
    return {{"Host", p.host},
            {"Port", std::to_string(p.port)},
            {"Db", p.dbname},
            {"User", p.user},
            {"Pass", p.password.empty() ? "unused" : p.password},
            {"MaxConn", "4"}};
  }
  // The temporary database's own connection parameters, as TempDatabase reports them.
  const ::pgsql::ConnParams& conn_params() const { return db_->params(); }

 private:
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
};

// Each backend type supplies its Kind, a factory for a fresh plugin object and a store for one
// test; SettingsDbSuite is instantiated with these types.
struct SqliteBackend {
  static constexpr Kind kKind = Kind::kSqlite;
  static std::shared_ptr<Db> NewPlugin() { return sqlite::New(); }
  // SQLite needs no outside server, so this never writes the reason and never returns null.
  static std::unique_ptr<Store> MakeStore(std::string*) { return std::make_unique<SqliteStore>(); }
};

struct PgsqlBackend {
  static constexpr Kind kKind = Kind::kPgsql;
  static std::shared_ptr<Db> NewPlugin() { return pgsql::New(); }
  // Returns null, with *why set, when no server is configured or no database can be made; SetUp
  // then skips the test with that text instead of failing it.
  static std::unique_ptr<Store> MakeStore(std::string* why) {
    auto server = ::pgsql::testing::ServerFromEnv();
    if (!server) {
      *why = "TEST_PG_* not set";
      return nullptr;
    }
    auto db = ::pgsql::testing::TempDatabase::Create(*server);
    if (!db) {
      *why = "cannot create a test database: " + db.error().Text();
      return nullptr;
    }
    return std::make_unique<PgsqlStore>(std::move(*db));
  }
};

// ---- steps: an operation and what it shows, as text ----

using Op = std::function<std::string(Db&, const ctx::Context&)>;

// what and key label a failing step in its message; key is also the key Storage deletes before
// each case starts; run performs the call and renders its outcome as text.
struct Action {
  std::string what;
  std::string key;
  Op run;
};

// One action with its expected text for each backend; Want picks the one that applies.
struct Step {
  Action action;
  std::string sqlite;
  std::string pgsql;
};

// want is copied into both fields, so a step built this way expects the same text on either
// backend.
inline Step Both(Action a, std::string want) { return {std::move(a), want, want}; }
inline Step Differ(Action a, std::string sqlite, std::string pgsql) {
  return {std::move(a), std::move(sqlite), std::move(pgsql)};
}

// A write shows only whether an error came back: any error that tests true becomes "err",
// otherwise "ok".
inline std::string Ok(const commerr::Error& err) { return err ? "err" : "ok"; }
inline std::string Show(const std::string& s) { return s; }
inline std::string Show(int64_t v) { return std::to_string(v); }
// fmt's "{}" prints the shortest form that reads back as the same double, so 0.1 shows as "0.1"
// and -1e300 as "-1e+300", as the cases expect.
inline std::string Show(double v) { return fmt::format("{}", v); }
inline std::string Show(bool v) { return v ? "true" : "false"; }
template <class T>
std::string Show(const std::vector<T>& v) {
  // Example: {3,1,2} renders as "[3,1,2]" and {"a","c"} as ["a","c"]; an empty vector renders as
  // "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    // Texts quoted, so that [""] and [] differ.
    if constexpr (std::is_same_v<T, std::string>)
      out += "\"" + v[i] + "\"";
    else
      out += Show(v[i]);
  }
  return out + "]";
}
template <class T>
std::string Show(const commerr::Result<T>& r) {
  // A failed read renders as "err", and a successful one as its value.
  return r ? Show(*r) : "err";
}

using Strs = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using Floats = std::vector<double>;

// clang-format off
inline Action SetS(std::string k, std::string v) { return {"SetString", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetString(c, k, v)); }}; }
// Every helper captures its key and value by value, so the Action stays valid after StorageCases
// has returned.
inline Action SetI(std::string k, int64_t v) { return {"SetInt", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetInt(c, k, v)); }}; }
inline Action SetF(std::string k, double v) { return {"SetFloat", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetFloat(c, k, v)); }}; }
inline Action SetB(std::string k, bool v) { return {"SetBool", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetBool(c, k, v)); }}; }
inline Action SetSL(std::string k, Strs v) { return {"SetStringList", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetStringList(c, k, v)); }}; }
inline Action SetIL(std::string k, Ints v) { return {"SetIntList", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetIntList(c, k, v)); }}; }
inline Action SetFL(std::string k, Floats v) { return {"SetFloatList", k, [=](Db& d, const ctx::Context& c) { return Ok(d.SetFloatList(c, k, v)); }}; }
inline Action AppS(std::string k, std::string v) { return {"StrListAppend", k, [=](Db& d, const ctx::Context& c) { return Ok(d.StrListAppend(c, k, v)); }}; }
inline Action AppI(std::string k, int64_t v) { return {"IntListAppend", k, [=](Db& d, const ctx::Context& c) { return Ok(d.IntListAppend(c, k, v)); }}; }
inline Action AppF(std::string k, double v) { return {"FloatListAppend", k, [=](Db& d, const ctx::Context& c) { return Ok(d.FloatListAppend(c, k, v)); }}; }
inline Action ExcS(std::string k, std::string v) { return {"StrListExclude", k, [=](Db& d, const ctx::Context& c) { return Ok(d.StrListExclude(c, k, v)); }}; }
inline Action ExcI(std::string k, int64_t v) { return {"IntListExclude", k, [=](Db& d, const ctx::Context& c) { return Ok(d.IntListExclude(c, k, v)); }}; }
inline Action ExcF(std::string k, double v) { return {"FloatListExclude", k, [=](Db& d, const ctx::Context& c) { return Ok(d.FloatListExclude(c, k, v)); }}; }
inline Action Del(std::string k) { return {"Del", k, [=](Db& d, const ctx::Context& c) { return Ok(d.Del(c, k)); }}; }
// Read helpers render the returned value, or "err" when the read fails.
inline Action GetS(std::string k) { return {"GetString", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetString(c, k)); }}; }
inline Action GetI(std::string k) { return {"GetInt", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetInt(c, k)); }}; }
inline Action GetF(std::string k) { return {"GetFloat", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetFloat(c, k)); }}; }
inline Action GetB(std::string k) { return {"GetBool", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetBool(c, k)); }}; }
inline Action GetSL(std::string k) { return {"GetStringList", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetStringList(c, k)); }}; }
inline Action GetIL(std::string k) { return {"GetIntList", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetIntList(c, k)); }}; }
inline Action GetFL(std::string k) { return {"GetFloatList", k, [=](Db& d, const ctx::Context& c) { return Show(d.GetFloatList(c, k)); }}; }
inline Action HasS(std::string k, std::string v) { return {"StrListContains", k, [=](Db& d, const ctx::Context& c) { return Show(d.StrListContains(c, k, v)); }}; }
inline Action HasI(std::string k, int64_t v) { return {"IntListContains", k, [=](Db& d, const ctx::Context& c) { return Show(d.IntListContains(c, k, v)); }}; }
inline Action HasF(std::string k, double v) { return {"FloatListContains", k, [=](Db& d, const ctx::Context& c) { return Show(d.FloatListContains(c, k, v)); }}; }
// clang-format on

struct Case {
  // Printed by SCOPED_TRACE, so a failing step names its case.
  const char* name;
  std::vector<Step> steps;
};

// The cases run in order on one plugin object; the keys of a case are deleted before it starts, so
// steps begin from keys that do not exist.
inline std::vector<Case> StorageCases() {
  // A 20000-character text checks that long values come back unchanged.
  const std::string big(20000, 'x');
  // The two ends of the int64 range check that a stored integer keeps all 64 bits.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Texts that look like list syntax, quoting, escapes, NULL, non-ASCII or whitespace; each must
  // come back exactly as stored.
  const Strs texts = {"",     "a,b", "{x}", "NULL",      "\"q\"",      "back\\slash",
                      "it's", "я ✓", " ",   "tab\there", "line\nbreak"};
  // Scalar reads of a list key return its first element: after SetIL("n", {3,1,2}), GetI gives
  // "3"; after an empty list, GetS gives "".
  return {
      {"a key never written reads as zero values",
       {Both(GetS("k"), ""), Both(GetI("k"), "0"), Both(GetF("k"), "0"), Both(GetB("k"), "false"),
        Both(GetSL("k"), "[]"), Both(GetIL("k"), "[]"), Both(GetFL("k"), "[]"),
        Both(HasS("k", ""), "false"), Both(HasI("k", 0), "false"), Both(HasF("k", 0), "false")}},
      {"scalars round trip and overwrite",
       {Both(SetS("s", "v1"), "ok"), Both(SetS("s", "v2"), "ok"), Both(GetS("s"), "v2"),
        Both(GetSL("s"), R"(["v2"])"), Both(SetI("i", kMin), "ok"), Both(GetI("i"), Show(kMin)),
        Both(SetI("i", kMax), "ok"), Both(GetI("i"), Show(kMax)), Both(SetF("f", 0.1), "ok"),
        Both(GetF("f"), "0.1"), Both(SetF("f", -1e300), "ok"), Both(GetF("f"), "-1e+300"),
        Both(SetB("b", true), "ok"), Both(GetB("b"), "true"), Both(SetB("b", false), "ok"),
        Both(GetB("b"), "false")}},
      {"texts are plain data",
       {Both(SetSL("t", texts), "ok"), Both(GetSL("t"), Show(texts)),
        Both(HasS("t", "NULL"), "true"), Both(HasS("t", "a"), "false"), Both(HasS("t", ""), "true"),
        Both(SetS("big", big), "ok"), Both(GetS("big"), big)}},
      {"keys are compared exactly",
       {Both(SetS("Key", "upper"), "ok"), Both(SetS("key", "lower"), "ok"),
        Both(SetS("node|lastSeen|a b", "piped"), "ok"), Both(SetS("ключ", "cyrillic"), "ok"),
        Both(GetS("Key"), "upper"), Both(GetS("key"), "lower"), Both(GetS("key "), ""),
        Both(GetS("node|lastSeen|a b"), "piped"), Both(GetS("ключ"), "cyrillic")}},
      {"a list replaces the stored one whole",
       {Both(SetSL("l", {"x", "y"}), "ok"), Both(GetS("l"), "x"), Both(SetSL("l", {"z"}), "ok"),
        Both(GetSL("l"), R"(["z"])"), Both(SetSL("l", {}), "ok"), Both(GetSL("l"), "[]"),
        Both(GetS("l"), ""), Both(SetIL("n", {3, 1, 2}), "ok"), Both(GetI("n"), "3"),
        Both(GetIL("n"), "[3,1,2]"), Both(SetFL("fl", {0.5, -2}), "ok"),
        Both(GetFL("fl"), "[0.5,-2]"), Both(GetF("fl"), "0.5")}},
      {"append, exclude and contains",
       {Both(AppS("a", "a"), "ok"),
        Both(AppS("a", "a"), "ok"),
        Both(GetSL("a"), R"(["a","a"])"),
        Both(ExcS("a", "a"), "ok"),
        Both(GetSL("a"), "[]"),
        Both(GetS("a"), ""),
        Both(SetSL("a", {"a", "b"}), "ok"),
        Both(AppS("a", "c"), "ok"),
        Both(ExcS("a", "b"), "ok"),
        Both(GetSL("a"), R"(["a","c"])"),
        Both(AppS("a", "d"), "ok"),
        Both(GetSL("a"), R"(["a","c","d"])"),
        Both(HasS("a", "c"), "true"),
        Both(HasS("a", "b"), "false"),
        Both(AppI("i", 5), "ok"),
        Both(AppI("i", 5), "ok"),
        Both(AppI("i", 6), "ok"),
        Both(HasI("i", 5), "true"),
        Both(ExcI("i", 5), "ok"),
        Both(GetIL("i"), "[6]"),
        Both(HasI("i", 5), "false"),
        Both(AppF("f", 1.5), "ok"),
        Both(AppF("f", 2.5), "ok"),
        Both(HasF("f", 2.5), "true"),
        Both(ExcF("f", 1.5), "ok"),
        Both(GetFL("f"), "[2.5]"),
        Both(HasF("f", 1.5), "false")}},
      {"exclude from a missing key creates nothing",
       {Both(ExcS("m", "x"), "ok"), Both(ExcI("m", 1), "ok"), Both(ExcF("m", 1), "ok"),
        Both(GetSL("m"), "[]"), Both(GetB("m"), "false")}},
      {"delete",
       {Both(Del("never"), "ok"), Both(SetSL("d", {"a"}), "ok"), Both(SetB("d2", true), "ok"),
        Both(Del("d"), "ok"), Both(Del("d2"), "ok"), Both(GetSL("d"), "[]"),
        Both(GetB("d2"), "false"), Both(Del("d"), "ok")}},
      // PostgreSQL keeps one column per type; SQLite keeps one sequence of typed rows, so a
      // write of another type replaces (Set) or joins (Append) the sequence.
      {"a write of another type",
       {Both(SetS("x", "text"), "ok"), Both(SetI("x", 7), "ok"), Both(GetI("x"), "7"),
        Differ(GetS("x"), "", "text"), Differ(GetSL("x"), R"([""])", R"(["text"])"),
        Both(SetSL("y", {"a"}), "ok"), Both(AppI("y", 5), "ok"),
        Differ(GetSL("y"), R"(["a",""])", R"(["a"])"), Differ(GetIL("y"), "[0,5]", "[5]"),
        Both(GetS("y"), "a"), Both(SetB("z", true), "ok"), Both(SetS("z", "t"), "ok"),
        Differ(GetB("z"), "false", "true"), Both(GetS("z"), "t")}},
      // A key that holds no boolean: SQLite reads its first row as false, PostgreSQL finds
      // the column empty and cannot read it as a boolean.
      {"a boolean read of a key of another type",
       {Both(SetS("s", "x"), "ok"), Differ(GetB("s"), "false", "err"), Both(SetIL("n", {1}), "ok"),
        Differ(GetB("n"), "false", "err")}},
      // PostgreSQL texts are UTF-8 without NUL bytes; SQLite stores any bytes.
      {"texts PostgreSQL cannot hold",
       {Differ(SetS("bad", "\xff\xfe"), "ok", "err"), Differ(GetS("bad"), "\xff\xfe", ""),
        Differ(SetS("nul", std::string("a\0b", 3)), "ok", "err"),
        Differ(GetS("nul"), std::string("a\0b", 3), "")}},
  };
}

// Every test context descends from this one, so every call a test makes carries this node ID in
// its CtxValues.
inline ctx::Context SuiteContext(const std::string& node_id = "suite-node") {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->NodeID = node_id;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

template <class B>
class SettingsDbSuite : public ::testing::Test {
 protected:
  // The store is made first; without one, GTEST_SKIP returns from SetUp, db_ stays null and the
  // test body never runs.
  void SetUp() override {
    std::string why;
    store_ = B::MakeStore(&why);
    if (!store_) GTEST_SKIP() << why;
    db_ = OpenAnother();
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    // Ends c_ and every context derived from it before closing; Close is then called with that
    // ended context, and its error is ignored.
    cancel_();
    for (auto& d : opened_) (void)d->Close(c_);
  }

  // A plugin object of its own (another node, for PostgreSQL) on the same store.
  std::shared_ptr<Db> OpenAnother() {
    // Init, then Open on the shared store; on an error a failure is recorded and null is returned,
    // so only opened objects enter opened_ and are closed in TearDown.
    auto d = B::NewPlugin();
    d->Init(c_);
    commerr::Error err = d->Open(c_, store_->OpenParams());
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    opened_.push_back(d);
    return d;
  }

  static constexpr bool kPg = B::kKind == Kind::kPgsql;
  // Returns a reference into the step, so the Step must outlive the comparison, as it does inside
  // Storage's loop.
  const std::string& Want(const Step& s) const { return kPg ? s.pgsql : s.sqlite; }

  // Locks on PostgreSQL are released by their keeper task, a moment after the holder's
  // context ends; this waits (boundedly) until the lock can be taken again.
  bool EventuallyTryLock(Db& d, int64_t type) {
    // Up to 1000 tries 10 ms apart, about ten seconds in total, before giving up.
    for (int i = 0; i < 1000; ++i) {
      if (d.TryLock(c_, type)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Declared before c_ and cancel_, because members initialize in declaration order and those two
  // copy its halves.
  std::pair<ctx::Context, ctx::CancelFunc> pass_ = ctx::WithCancel(SuiteContext());
  ctx::Context c_ = pass_.first;
  ctx::CancelFunc cancel_ = pass_.second;
  std::unique_ptr<Store> store_;
  // The first object opened; OpenAnother adds further objects on the same store.
  std::shared_ptr<Db> db_;
  std::vector<std::shared_ptr<Db>> opened_;
};

// A type-parameterized suite: the tests below are listed in REGISTER_TYPED_TEST_SUITE_P and run
// only once the suite is instantiated with a list of backend types.
TYPED_TEST_SUITE_P(SettingsDbSuite);

TYPED_TEST_P(SettingsDbSuite, Storage) {
  auto& db = *this->db_;
  for (const Case& tc : StorageCases()) {
    SCOPED_TRACE(tc.name);
    // Cases share key names; each starts from keys that do not exist.
    for (const Step& s : tc.steps) ASSERT_FALSE(db.Del(this->c_, s.action.key));
    // Steps compare their rendered text with Want; a mismatch reports the step index, the action
    // name and the key.
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      EXPECT_EQ(s.action.run(db, this->c_), this->Want(s))
          << "step " << i << ": " << s.action.what << " " << s.action.key;
    }
  }
}

TYPED_TEST_P(SettingsDbSuite, Identity) {
  auto& c = this->c_;
  // IsShared is true only for the PostgreSQL backend; both backends report plugin type 4 and no
  // web part.
  EXPECT_EQ(this->db_->IsShared(c), this->kPg);
  EXPECT_EQ(*this->db_->GetPType(c), 4);
  EXPECT_FALSE(this->db_->WebExists(c));
  EXPECT_EQ(*this->db_->GetName(c), this->kPg ? "pgsqlSettingsDB" : "sqliteSettingsDB");
}

TYPED_TEST_P(SettingsDbSuite, EndedContextFailsEveryOperation) {
  // A child of c_: cancelling it ends only c, so the final read through c_ still sees "v".
  auto [c, cancel] = ctx::WithCancel(this->c_);
  ASSERT_FALSE(this->db_->SetString(this->c_, "k", "v"));
  ASSERT_TRUE(this->db_->StrListContains(this->c_, "k", "v"));
  cancel();
  EXPECT_FALSE(this->db_->GetString(c, "k"));
  EXPECT_FALSE(this->db_->GetBool(c, "k"));
  // EXPECT_TRUE here means the write returned an error, and the stored "v" is left as it was.
  EXPECT_TRUE(this->db_->SetString(c, "k", "w"));
  EXPECT_TRUE(this->db_->Del(c, "k"));
  EXPECT_FALSE(this->db_->StrListContains(c, "k", "v"));
  // The error is compared after UnTrace, so only its root text counts.
  auto err = this->db_->GetInt(c, "k").error();
  // SQLite gets no connection; PostgreSQL reports the context's end.
  EXPECT_EQ(commerr::UnTrace(err).Text(), this->kPg ? "context canceled" : "pool is empty");
  EXPECT_EQ(*this->db_->GetString(this->c_, "k"), "v");
}

TYPED_TEST_P(SettingsDbSuite, ConcurrentAppendsAreAllKept) {
  // 8 threads × 25 appends = 200 entries; each value t*1000+i is distinct, and 7024 is the last
  // one of thread 7.
  constexpr int kThreads = 8, kEach = 25;
  {
    // jthreads join when this scope ends, so the reads below start only after every writer has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // SQLite may refuse a colliding write; the writer then tries again.
          for (int attempt = 0; attempt < 100; ++attempt)
            if (!this->db_->IntListAppend(this->c_, "n", t * 1000 + i)) break;
        }
      });
  }
  auto l = this->db_->GetIntList(this->c_, "n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), size_t(kThreads * kEach));
  EXPECT_TRUE(this->db_->IntListContains(this->c_, "n", 7 * 1000 + 24));
}

TYPED_TEST_P(SettingsDbSuite, TryLockAndUnlock) {
  auto& d = *this->db_;
  auto& c = this->c_;
  // A second TryLock on a held type fails even from the same object and context; a different type
  // is independent.
  EXPECT_TRUE(d.TryLock(c, 1));
  EXPECT_FALSE(d.TryLock(c, 1));
  EXPECT_TRUE(d.TryLock(c, 2));
  d.Unlock(c, 1);
  EXPECT_TRUE(d.TryLock(c, 1));
  // Unlock of a type never locked, or twice, changes nothing.
  d.Unlock(c, 99);
  d.Unlock(c, 2);
  d.Unlock(c, 2);
  EXPECT_TRUE(d.TryLock(c, 2));
  EXPECT_FALSE(d.TryLock(c, 2));
  d.Unlock(c, 1);
  d.Unlock(c, 2);
}

TYPED_TEST_P(SettingsDbSuite, EndOfHoldersContextReleases) {
  auto& d = *this->db_;
  auto [held, cancel] = ctx::WithCancel(this->c_);
  // The lock is taken under held; cancelling held releases it without any Unlock, which
  // EventuallyTryLock then observes through c_.
  ASSERT_TRUE(d.TryLock(held, 7));
  EXPECT_FALSE(d.TryLock(this->c_, 7));
  cancel();
  EXPECT_TRUE(this->EventuallyTryLock(d, 7));
  d.Unlock(this->c_, 7);
  // An Unlock after the holder's context released the lock returns at once.
  d.Unlock(held, 7);
}

TYPED_TEST_P(SettingsDbSuite, LockWaitsForUnlock) {
  auto& d = *this->db_;
  auto& c = this->c_;
  ASSERT_TRUE(d.TryLock(c, 11));
  std::promise<void> locked;
  auto f = locked.get_future();
  std::jthread waiter([&] {
    d.Lock(c, 11);
    locked.set_value();
  });
  // After 200 ms the waiter is still blocked in Lock, because type 11 is held.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Another type is free meanwhile.
  EXPECT_TRUE(d.TryLock(c, 12));
  d.Unlock(c, 12);
  // Releasing 11 lets the waiter's Lock return; f.wait then ensures it holds the lock before the
  // next check.
  d.Unlock(c, 11);
  f.wait();
  EXPECT_FALSE(d.TryLock(c, 11));  // the waiter holds it now
  // The main thread unlocks type 11 on the waiter's behalf; the waiter thread joins when waiter
  // goes out of scope at the end of the test.
  d.Unlock(c, 11);
  EXPECT_TRUE(this->EventuallyTryLock(d, 11));
  d.Unlock(c, 11);
}

// Two objects on one store are two nodes: the PostgreSQL locks bind both, the SQLite ones
// only the object's own callers.
TYPED_TEST_P(SettingsDbSuite, LocksAcrossObjects) {
  auto other = this->OpenAnother();
  ASSERT_TRUE(other);
  auto& c = this->c_;
  ASSERT_TRUE(this->db_->TryLock(c, 21));
  // On PostgreSQL the other object is refused (false); on SQLite it takes the same type freely
  // (true).
  EXPECT_EQ(other->TryLock(c, 21), !this->kPg);
  this->db_->Unlock(c, 21);
  // Both Unlocks run so that, on either backend, type 21 is free before the second check.
  other->Unlock(c, 21);
  EXPECT_TRUE(this->EventuallyTryLock(*other, 21));
  EXPECT_EQ(this->db_->TryLock(c, 21), !this->kPg);
  other->Unlock(c, 21);
  this->db_->Unlock(c, 21);
  // What one object writes, the other reads.
  ASSERT_FALSE(this->db_->SetString(c, "shared", "yes"));
  // Both objects share one store, so a write through one is read back through the other.
  EXPECT_EQ(*other->GetString(c, "shared"), "yes");
}

// Each name must match a TYPED_TEST_P above; a test left out of this list is not run.
REGISTER_TYPED_TEST_SUITE_P(SettingsDbSuite, Storage, Identity, EndedContextFailsEveryOperation,
                            ConcurrentAppendsAreAllKept, TryLockAndUnlock,
                            EndOfHoldersContextReleases, LockWaitsForUnlock, LocksAcrossObjects);

}  // namespace plugins::modules::settingsdb::suite
