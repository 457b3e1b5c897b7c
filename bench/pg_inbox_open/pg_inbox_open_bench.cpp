// Opening the INBOX of an existing mailbox of the PostgreSQL mail storage: the whole
// provisioning check that every IMAP login and every delivery pays (schema version, flags,
// registration, the seven folders, calendar and address book), against the shared test
// server (TEST_PG_*), a database of its own per run.
//   BM_InboxOpen/threads:1 and /threads:8   opens per second of one mailbox
// The counters give, per open, the transactions the server counted for the database
// (pg_stat_database.xact_commit: a statement outside a transaction counts one) and the
// server connections opened (the schema check runs on a connection of its own).
#include <benchmark/benchmark.h>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/pool/test_settings.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

namespace {

namespace pg2 = plugins::modules::mailstorage::pgsql2;

const std::string kDomain = "bench.test";

struct Env {
  pg2::testing::Settings settings;
  std::unique_ptr<::pgsql::testing::TempDatabase> db;
  std::unique_ptr<::pgsql::Conn> admin;
  std::shared_ptr<pg2::pool::Pool> pools;
  std::string error;

  static Env& Get() {
    static Env env;
    return env;
  }

  // Committed transactions and sessions of the database so far (the statistics are sent
  // by the server processes with a delay; a forced flush keeps the figures honest).
  std::pair<int64_t, int64_t> Stats() {
    auto& c = settings.c;
    (void)admin->Exec(c, "select pg_stat_force_next_flush()");
    (void)admin->Exec(c, "select pg_stat_clear_snapshot()");
    auto r = admin->Exec(c,
                         "select xact_commit, sessions from pg_stat_database where datname = $1",
                         {db->name()});
    if (!r || r->Rows() == 0) return {0, 0};
    return {*r->Int(0, 0), *r->Int(0, 1)};
  }

 private:
  Env() {
    auto server = ::pgsql::testing::ServerFromEnv();
    if (!server) {
      error = "TEST_PG_* not set";
      return;
    }
    auto d = ::pgsql::testing::TempDatabase::Create(*server);
    if (!d) {
      error = d.error().Text();
      return;
    }
    db = std::move(*d);
    settings.Domain(kDomain, db->params(), 20);
    for (const auto& [k, v] : pg2::settings::EmptyParams().IMAPDefaultFolders)
      if (k != "Recovery" && k != "SharedRoot")
        settings.db->Put(pg2::settings::Key(pg2::testing::kRoot, kDomain, k), v);
    pools = std::make_shared<pg2::pool::Pool>(pg2::testing::kRoot);
    auto a = ::pgsql::Conn::Open(settings.c, ::pgsql::ConnInfo(db->params()));
    if (!a) {
      error = a.error().Text();
      return;
    }
    admin = std::move(*a);
    auto f = pg2::boxes::GetInbox(settings.c, pools, pg2::testing::kRoot, kDomain, "bench");
    if (!f) error = f.error().Text();
  }
};

void BM_InboxOpen(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  std::pair<int64_t, int64_t> before;
  if (state.thread_index() == 0) before = env.Stats();
  for (auto _ : state) {
    auto f = pg2::boxes::GetInbox(env.settings.c, env.pools, pg2::testing::kRoot, kDomain,
                                  "bench");
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      break;
    }
  }
  if (state.thread_index() == 0) {
    auto after = env.Stats();
    const double opens = double(state.iterations()) * state.threads();
    state.counters["xacts_per_open"] = double(after.first - before.first) / opens;
    state.counters["sessions_per_open"] = double(after.second - before.second) / opens;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InboxOpen)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
