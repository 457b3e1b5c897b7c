// Copies queued per second by the two queue stores, with every copy durable before its
// call returns (spool file and folder synced, SQLite synchronous FULL; PostgreSQL commits
// with its default synchronous_commit), for 1 KB and 100 KB messages and 1 and 8 writers;
// and entries taken per second by two concurrent takers on PostgreSQL. BM_DurableFile is
// the floor the SQLite figures are read against: one bare durable file of the same size
// (write, sync of the file and of its folder) and nothing else. The PostgreSQL benchmarks
// run in a database of their own on the server of TEST_PG_*; without it they are skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/durable/durable.h"
#include "libs/helpers/bytes_reader_writer.h"
#include "libs/ostelsettings/settings.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"
#include "plugins/modules/smtpqueue/pgsql/store.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace {

namespace sq = plugins::modules::smtpqueue::sqlitefiles;
namespace pq = plugins::modules::smtpqueue::pgsql;

struct Env {
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostel_queue_bench_XXXXXX");
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                std::make_shared<ostelsettings::Settings>(cv));
    cv->Settings = plugins::modules::settingsdb::sqlite::New();
    (void)cv->Settings->Open(c, {{"DatabaseDir", dir}});
    (void)cv->Settings->SetString(c, sq::Root() + "|SMTPQueueDir", dir + "/queue");
    (void)cv->Settings->SetIntList(c, "SMTPRetryStrategy", {300, 600});
    (void)cv->Settings->SetInt(c, pq::Root() + "|MaxQueueItems", 20);
    (void)ctx_funcs::GetCtxParams(c)->Queue->JobTtlMinutes.Set(c, 15);
    auto s = sq::Store::Open(c);
    if (s) sqlite = std::move(*s);
    if (auto server = pgsql::testing::ServerFromEnv()) {
      auto db = pgsql::testing::TempDatabase::Create(*server);
      if (db) {
        pgdb = std::move(*db);
        std::string conninfo = pgsql::ConnInfo(pgdb->params());
        pgsql::PoolOptions o;
        o.max_conns = 10;
        auto p = pgsql::Pool::New(conninfo, o);
        if (!pq::Migrate(c, conninfo) && p) pool = *p;
      }
    }
  }
  ~Env() {
    if (pool) pool->Close();
    if (sqlite) (void)sqlite->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  ctx::Context c;
  std::unique_ptr<sq::Store> sqlite;
  std::unique_ptr<pgsql::testing::TempDatabase> pgdb;
  std::shared_ptr<pgsql::Pool> pool;
};

Env& E() {
  static Env env;
  return env;
}

std::shared_ptr<osteltypes::QueueMessage> Message(size_t size) {
  auto m = std::make_shared<osteltypes::QueueMessage>();
  std::string bytes = "Subject: bench\r\n\r\n";
  bytes.resize(size, 'x');
  m->ReaderWriter = helpers::NewBytesReaderWriter(ctx::Background(), std::move(bytes));
  m->IP = "192.0.2.1";
  m->Helo = "client.test";
  m->SenderEmail = "a@x.test";
  m->ID = "0123456789abcdef0123456789abcdef@bench.test";
  return m;
}

const std::string kHeader =
    "Received: from client.test ([192.0.2.1]) by bench.test with ESMTP id 1 for "
    "<b@y.test>; Mon, 14 Dec 2026 12:00:00 +0000\r\nX-Ostel-Smart-Host: \r\n"
    "X-Ostel-Moderated-Msg-Sender: \r\n";

void BM_DurableFile(benchmark::State& state) {
  std::string dir = E().dir + "/baseline";
  std::filesystem::create_directories(dir);
  std::string data(state.range(0), 'x');
  for (auto _ : state) {
    std::string path = dir + "/" + plugins::modules::smtpqueue::common::NewHexId();
    if (auto err = durable::WriteNew(path, data)) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteAdd(benchmark::State& state) {
  if (!E().sqlite) return state.SkipWithError("no SQLite store");
  auto m = Message(state.range(0));
  for (auto _ : state) {
    if (auto err = E().sqlite->Add(E().c, {m, {{"b@y.test", kHeader}}}))
      state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PgAdd(benchmark::State& state) {
  if (!E().pool) return state.SkipWithError("TEST_PG_* not set");
  auto m = Message(state.range(0));
  for (auto _ : state) {
    if (auto err = pq::AddCopies(E().c, *E().pool, {m, {{"b@y.test", kHeader}}}))
      state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Two takers, 20 entries per taking, over a queue filled beforehand with more due entries
// than the run takes.
constexpr int kTakings = 300;
void BM_PgTake(benchmark::State& state) {
  if (!E().pool) return state.SkipWithError("TEST_PG_* not set");
  static std::once_flag filled;
  std::call_once(filled, [] {
    auto lease = E().pool->Acquire(E().c);
    (void)(*lease)->Exec(E().c, "delete from smtp_queue");
    (void)(*lease)->Exec(E().c,
                         "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, "
                         "rcpt_email) select md5(g::text), 'm', 'h', 'i', false, 's', 'r' "
                         "from generate_series(1, 2 * 20 * 300) g");
  });
  int64_t taken = 0;
  for (auto _ : state) {
    auto items = pq::getQueueItems(E().c, *E().pool);
    if (!items)
      state.SkipWithError(items.error().Text().c_str());
    else
      taken += items->size();
  }
  state.SetItemsProcessed(taken);
}

BENCHMARK(BM_DurableFile)->Arg(1024)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SqliteAdd)->Arg(1024)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PgAdd)->Arg(1024)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PgTake)->Threads(2)->Iterations(kTakings)->UseRealTime();

}  // namespace
