// Reads per second of the SQLite settings database on the hot path of every SMTP and
// IMAP command: GetString, GetInt and StrListContains with 1 and 8 threads, called on the
// plugin directly and through the settings tree. BM_Baseline_* is one bare prepared
// SELECT on a private connection, the floor the plugin's figures are read against.
// BM_IsBanned_* is the ban check of every accepted client with 1,000 bans in force.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "security/bans.h"
#include "settings/settings_reads.h"

namespace {

namespace fs = std::filesystem;

// One settings database holding the defaults, shared by every benchmark of the run.
struct Env {
  Env() {
    std::string tmpl = (fs::temp_directory_path() / "bench_settings_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->DataDir = dir;
    auto c0 = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    tree = ostelsettings::New(c0);
    c = ctx_funcs::SetCtxParams(c0, tree);
    db = plugins::modules::settingsdb::sqlite::New();
    if (db->Open(c, {{"DatabaseDir", dir}})) std::abort();
    cv->Settings = db;
    settings_bench::FillSettings(c, *db);
    // 1,000 bans in force, as the ban store writes them.
    for (int i = 0; i < 1000; ++i) {
      std::string ip = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      if (db->StrListAppend(c, security::kBannedKey, ip) ||
          db->SetInt(c, "security|banned|" + ip + "|bt", security::SystemNow()))
        std::abort();
    }
  }
  ~Env() {
    (void)db->Close(c);
    fs::remove_all(dir);
  }
  std::string dir;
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
  for (auto _ : state) fn(e);
  state.SetItemsProcessed(state.iterations());
}

// The floor: the same row read by one prepared statement on a connection of its own,
// without the pool and without the daily-vacuum check.
void BM_Baseline_RawSelect(benchmark::State& state) {
  Env& e = E();
  auto raw = sqlite::Db::Open(e.dir + "/settingsdb.sqlite3");
  if (!raw) std::abort();
  const char* sql =
      "select param_values.str_value from names join param_values on "
      "param_values.name_id = names.id where names.name = ? order by param_values.seq";
  for (auto _ : state) {
    auto st = (*raw)->Cached(sql);
    (void)st->Bind(1, "ServerName");
    std::string v;
    while (*st->Step()) v = st->Text(0);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// A client that is not banned (the common case) and one that is.
void BM_IsBanned_Clean(benchmark::State& state) {
  Loop(state, [](Env& e) {
    auto r = security::IsBanned(e.c, "203.0.113.7");
    if (!r || *r) std::abort();
  });
}
void BM_IsBanned_Banned(benchmark::State& state) {
  Loop(state, [](Env& e) {
    auto r = security::IsBanned(e.c, "198.18.2.17");
    if (!r || !*r) std::abort();
  });
}

}  // namespace

BENCHMARK(BM_IsBanned_Clean)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_IsBanned_Banned)->Threads(1)->UseRealTime();
BENCHMARK(BM_Baseline_RawSelect)->UseRealTime();

// The reads, registered after the benchmarks above so that the figures keep their order.
const bool kReads =
    (settings_bench::RegisterReads<Env>([](benchmark::State& s, auto read) { Loop(s, read); }),
     true);
