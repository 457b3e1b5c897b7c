// The cost of bringing the mail storage schema up to date when it already is: every INBOX
// opening pays a no-change MboxMigrate, every domain pool connect a no-change GeneralMigrate.
// BM_Baseline_ConnectSelect (a new connection plus one select) is the floor they are read
// against; each run opens its own connection and takes the advisory lock. Runs against the
// server of TEST_PG_* in a database of its own; skipped without it.
#include <benchmark/benchmark.h>

#include <memory>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

namespace {

namespace mm = plugins::modules::mailstorage::pgsql2::migrate;
const std::string kPrefix = "00112233445566778899aabbccddeeff00112233";

struct Env {
  Env() {
    auto server = pgsql::testing::ServerFromEnv();
    if (!server) return;
    auto db = pgsql::testing::TempDatabase::Create(*server);
    if (!db) return;
    db_ = std::move(*db);
    conninfo = pgsql::ConnInfo(db_->params());
    if (mm::GeneralMigrate(ctx::Background(), conninfo) ||
        mm::MboxMigrate(ctx::Background(), conninfo, kPrefix))
      conninfo.clear();
  }
  std::unique_ptr<pgsql::testing::TempDatabase> db_;
  std::string conninfo;
};

Env& E() {
  static Env env;
  return env;
}

bool Ready(benchmark::State& state) {
  if (E().conninfo.empty()) {
    state.SkipWithError("TEST_PG_* not set or the schema could not be made");
    return false;
  }
  return true;
}

void BM_Baseline_ConnectSelect(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    auto conn = pgsql::Conn::Open(ctx::Background(), E().conninfo);
    if (!conn || !(*conn)->Exec(ctx::Background(), "select 1")) state.SkipWithError("select failed");
  }
}
BENCHMARK(BM_Baseline_ConnectSelect)->Unit(benchmark::kMillisecond);

void BM_GeneralMigrate_NoChange(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state)
    if (mm::GeneralMigrate(ctx::Background(), E().conninfo)) state.SkipWithError("failed");
}
BENCHMARK(BM_GeneralMigrate_NoChange)->Unit(benchmark::kMillisecond);

void BM_MboxMigrate_NoChange(benchmark::State& state) {
  if (!Ready(state)) return;
  for (auto _ : state)
    if (mm::MboxMigrate(ctx::Background(), E().conninfo, kPrefix)) state.SkipWithError("failed");
}
BENCHMARK(BM_MboxMigrate_NoChange)->Unit(benchmark::kMillisecond);

}  // namespace
