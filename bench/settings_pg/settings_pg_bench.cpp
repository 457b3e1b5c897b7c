// Reads per second of the PostgreSQL settings database on loopback, the same reads as the
// SQLite settings benchmark (bench/settings): GetString, GetInt and StrListContains with
// 1 and 8 threads, on the plugin directly and through the settings tree. BM_Baseline_* is
// one bare prepared SELECT on a private connection, the floor the plugin's figures are read
// against. Runs against the server of TEST_PG_DSN in a database of its own; without
// TEST_PG_DSN every benchmark is skipped with a message.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <optional>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"
#include "settings/settings_reads.h"

namespace {

// The server named by TEST_PG_DSN (keyword/value or URL form), read with libpq's parser.
std::optional<pgsql::ConnParams> ServerFromDsn() {
  const char* dsn = std::getenv("TEST_PG_DSN");
  if (!dsn || !*dsn) return std::nullopt;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn, &err);
  if (err) PQfreemem(err);
  if (!opts) return std::nullopt;
  pgsql::ConnParams p;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view k = o->keyword;
    if (k == "host") p.host = o->val;
    if (k == "port") p.port = std::atoi(o->val);
    if (k == "user") p.user = o->val;
    if (k == "password") p.password = o->val;
    if (k == "dbname") p.dbname = o->val;
  }
  PQconninfoFree(opts);
  if (p.host.empty()) p.host = "127.0.0.1";
  if (p.port == 0) p.port = 5432;
  return p;
}

// One settings database holding the defaults, shared by every benchmark of the run.
struct Env {
  Env() {
    auto server = ServerFromDsn();
    if (!server) {
      skip = "TEST_PG_DSN is unset: no PostgreSQL server to measure";
      return;
    }
    auto tmp = pgsql::testing::TempDatabase::Create(*server);
    if (!tmp) {
      skip = "cannot create a database: " + tmp.error().Text();
      return;
    }
    database = std::move(*tmp);
    const auto& p = database->params();
    cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->NodeID = "bench";
    auto c0 = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    tree = ostelsettings::New(c0);
    c = ctx_funcs::SetCtxParams(c0, tree);
    db = plugins::modules::settingsdb::pgsql::New();
    db->Init(c);
    if (db->Open(c, {{"Host", p.host},
                     {"Port", std::to_string(p.port)},
                     {"Db", p.dbname},
                     {"User", p.user},
                     {"Pass", p.password.empty() ? "unused" : p.password},
                     {"MaxConn", "10"}}))
      std::abort();
    cv->Settings = db;
    settings_bench::FillSettings(c, *db);
  }
  ~Env() {
    if (db) (void)db->Close(c);
  }
  std::string skip;
  std::unique_ptr<pgsql::testing::TempDatabase> database;
  std::shared_ptr<osteltypes::CtxValuesStruct> cv;
  std::shared_ptr<ostelsettings::Settings> tree;
  std::shared_ptr<osteltypes::SettingsDbPlugin> db;
  ctx::Context c;
};

Env& E() {
  static Env env;
  return env;
}

template <class Fn>
void Loop(benchmark::State& state, Fn fn) {
  Env& e = E();
  if (!e.skip.empty()) {
    state.SkipWithError(e.skip.c_str());
    return;
  }
  for (auto _ : state) fn(e);
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same row read by one prepared statement on a connection of the thread's
// own, without the pool and its checks.
void BM_Baseline_RawSelect(benchmark::State& state) {
  Env& e = E();
  if (!e.skip.empty()) {
    state.SkipWithError(e.skip.c_str());
    return;
  }
  auto conn = pgsql::Conn::Open(e.c, pgsql::ConnInfo(e.database->params()));
  if (!conn) std::abort();
  for (auto _ : state) {
    auto r = (*conn)->ExecPrepared(e.c, "select str_value from settings where name = $1",
                                   {"ServerName"});
    benchmark::DoNotOptimize(r->StringArray(0, 0));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_RawSelect)->Threads(1)->Threads(8)->UseRealTime();

// The reads, registered after the benchmarks above so that the figures keep their order.
const bool kReads =
    (settings_bench::RegisterReads<Env>([](benchmark::State& s, auto read) { Loop(s, read); }),
     true);
