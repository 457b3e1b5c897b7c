// The incoming rules of one mailbox over a 100 KB plain-text message: one rule whose ten
// "body" conditions are joined by "or" and none of which holds, so every condition looks
// at the whole text. Storage and queue are the real Maildir and SQLite ones in a temporary
// folder, as local delivery meets them. With several threads each delivers on its own
// mailbox session at once, as concurrent deliveries do.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/rules/incoming/incoming.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace {

using namespace osteltypes;
namespace rules = mailengine::rules;
namespace mbt = mailengine::mbox::testing;

std::string Message(size_t size) {
  static const char* kWords[] = {"quarterly", "отчёт", "figures", "встреча", "the",
                                 "budget",    "план",  "review",  "and",     "проект"};
  std::string m =
      "From: Alice <alice@remote.test>\r\nTo: bob@example.test\r\nSubject: numbers\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (size_t i = 0, col = 0; m.size() < size; ++i) {
    std::string w = kWords[(i * 7 + i / 10) % 10];
    m += w;
    col += w.size() + 1;
    m += col > 70 ? "\r\n" : " ";
    if (col > 70) col = 0;
  }
  return m;
}

struct World {
  World() {
    (void)storage->SetSettings(c, mbt::kDomain, mbt::MaildirDomainSettings(e.env.dir() + "/mail"));
    (void)e.env.db().SetString(c,
                               plugins::modules::smtpqueue::sqlitefiles::Root() + "|SMTPQueueDir",
                               e.env.dir() + "/queue");
    (void)queue->Open(c);
    e.env.cv->Queue = queue;
    RuleStruct r;
    r.Name = "ten phrases";
    std::vector<std::vector<std::string>> conds;
    for (int i = 0; i < 10; ++i)
      conds.push_back({"body", "=", "absent phrase " + std::to_string(i)});
    r.Condition = std::make_shared<RuleConditionStruct>(RuleConditionStruct{"or", conds});
    r.Action = std::make_shared<RuleActionStruct>(RuleActionStruct{{{"stop"}}});
    auto box = e.Open();
    (void)box->SaveRules(c, {r});
    box->Close(c);
    item.MID = "m1";
    item.Sender = "alice@remote.test";
    item.Rcpt = "bob@example.test";
    item.Body = Message(100 * 1024);
  }
  ~World() { (void)queue->Close(c); }

  std::shared_ptr<MailstoragePlugin> storage = plugins::modules::mailstorage::maildir::New();
  mbt::EngineEnv e{"maildirStorage", storage};
  const ctx::Context& c = e.c;
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
  DeliveryItem item;
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_IncomingTenBodyConditions(benchmark::State& state) {
  World& w = TheWorld();
  auto box = w.e.Open();
  for (auto _ : state) {
    auto st = rules::Process(w.c, *box, w.item, DeliveryState{});
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(st);
  }
  box->Close(w.c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.item.Body.size()));
}
BENCHMARK(BM_IncomingTenBodyConditions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IncomingTenBodyConditions)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(8);

}  // namespace
