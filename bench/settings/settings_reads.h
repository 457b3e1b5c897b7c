// The reads both settings database benchmarks measure, on the plugin directly and through
// the settings tree, so that the SQLite and PostgreSQL figures are of the same calls: the
// filling of the database they read, and their registration under the same names.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "cfg/init_settings.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"

namespace settings_bench {

// The defaults, and a whitelist of realistic length for the membership test.
inline void FillSettings(const ctx::Context& c, osteltypes::SettingsDbPlugin& db) {
  if (cfg::InitSettings(c)) std::abort();
  for (int i = 0; i < 30; ++i)
    if (db.StrListAppend(c, "FailedAuthWhitelist", "10.0." + std::to_string(i) + ".0/24"))
      std::abort();
}

// Registers BM_Direct_* and BM_Tree_* with 1 and 8 threads; loop(state, read) runs read
// on the benchmark's Env (members db and c) for every iteration.
template <class Env, class Loop>
void RegisterReads(Loop loop) {
  auto add = [loop](const char* name, auto read) {
    benchmark::RegisterBenchmark(name, [loop, read](benchmark::State& s) { loop(s, read); })
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime();
  };
  add("BM_Direct_GetString",
      [](Env& e) { benchmark::DoNotOptimize(e.db->GetString(e.c, "ServerName")); });
  add("BM_Direct_GetInt",
      [](Env& e) { benchmark::DoNotOptimize(e.db->GetInt(e.c, "SMTPListenPort")); });
  add("BM_Direct_StrListContains", [](Env& e) {
    benchmark::DoNotOptimize(e.db->StrListContains(e.c, "FailedAuthWhitelist", "::1"));
  });
  add("BM_Tree_GetString", [](Env& e) {
    auto tree = ctx_funcs::GetCtxParams(e.c);
    benchmark::DoNotOptimize(tree->Srv->ServerName.Get(e.c));
  });
  add("BM_Tree_GetInt", [](Env& e) {
    auto tree = ctx_funcs::GetCtxParams(e.c);
    benchmark::DoNotOptimize(tree->SMTP->PlainListenPort.Get(e.c));
  });
  add("BM_Tree_StrListContains", [](Env& e) {
    auto tree = ctx_funcs::GetCtxParams(e.c);
    benchmark::DoNotOptimize(tree->Auth->Security.FailedAuthWhitelist.Contains(e.c, "::1"));
  });
}

}  // namespace settings_bench
