// The Maildir store: messages appended per second into one folder (1 KB and 100 KB, each
// durable before AddMsg returns: file synced, index committed with synchronous FULL, cur
// and tmp synced), by 1 and by 8 writers with a folder object each; and the time to open a
// folder of 10,000 messages with its index warm and with its index lost (rebuilt from the
// files). BM_DurableFile is the floor the append figures are read against: one bare
// durable file of the same size (write, sync of the file and of its folder).
// BM_Deliver is one local delivery as the engine makes it, into an empty mailbox and into
// one of 100,000 messages: the mailbox opened, its usage read for the quota check, the
// message added.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/durable/durable.h"
#include "libs/helpers/mail_text.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/mailbox_usage.h"
#include "libs/osteltypes/message_rw.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace {

namespace md = plugins::modules::mailstorage::maildir;
namespace fs = std::filesystem;

constexpr int kBigFolder = 10000;

struct Env {
  Env() {
    std::string tmpl = (fs::temp_directory_path() / "ostel_maildir_bench_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data()) ? tmpl : "";
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c = ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv),
                                std::make_shared<ostelsettings::Settings>(cv));
    cv->Settings = plugins::modules::settingsdb::sqlite::New();
    (void)cv->Settings->Open(c, {{"DatabaseDir", dir}});
    (void)plugin->SetSettings(c, "bench.test",
                              {{"MailDirRoot", dir + "/mail"},
                               {"dfArchive", "Archive"},
                               {"dfDrafts", "Drafts"},
                               {"dfJunk", "Junk"},
                               {"dfSent", "Sent"},
                               {"dfTrash", "Trash"},
                               {"DefaultUserQuota", "0"},
                               {"TrashAdditionalQuota", "0"},
                               {"QuotaNotifyThreshold", "90"}});
  }
  ~Env() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string dir;
  ctx::Context c;
  std::shared_ptr<osteltypes::MailstoragePlugin> plugin = md::New();
};

Env& E() {
  static Env env;
  return env;
}

std::string Message(size_t size) {
  std::string m = "From: a@bench.test\r\nTo: b@bench.test\r\nSubject: bench\r\n\r\n";
  while (m.size() < size) m += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW\r\n";
  m.resize(size);
  return m;
}

void BM_Append(benchmark::State& state) {
  const std::string msg = Message(static_cast<size_t>(state.range(0)));
  auto inbox = E().plugin->GetInbox(E().c, "bench.test", "append");
  if (!inbox) {
    state.SkipWithError(inbox.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto rw = (*inbox)->GetReaderWriterForNewMessage(E().c);
    if (!rw || !(*rw)->Write(msg.data(), msg.size())) {
      state.SkipWithError("write failed");
      break;
    }
    (*rw)->SetFlags({"\\Seen"});
    auto mid = (*inbox)->AddMsg(E().c, *rw, std::chrono::system_clock::now());
    if (!mid) {
      state.SkipWithError(mid.error().Text().c_str());
      break;
    }
    (void)(*rw)->Close();
  }
  (void)(*inbox)->Close(E().c);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Append)->Arg(1024)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime();

void BM_DurableFile(benchmark::State& state) {
  const std::string msg = Message(static_cast<size_t>(state.range(0)));
  const std::string d = E().dir + "/floor";
  (void)durable::MakeDirs(d);
  for (auto _ : state) {
    if (durable::WriteNew(d + "/" + helpers::MessageIDfromTime(std::chrono::system_clock::now()),
                          msg)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableFile)->Arg(1024)->Arg(102400)->Threads(1)->Threads(8)->UseRealTime();

// A folder of 10,000 1 KB messages, written straight into cur (the set-up does not sync)
// and indexed once.
const std::string& BigFolder() {
  static const std::string path = [] {
    std::string p = E().dir + "/big";
    fs::create_directories(p + "/cur");
    const std::string msg = Message(1024);
    auto t = std::chrono::system_clock::from_time_t(1700000000);
    for (int i = 0; i < kBigFolder; ++i) {
      std::string name = helpers::MessageIDfromTime(t + std::chrono::seconds(i)) +
                         (i % 3 ? ":2,S" : ":2,");
      std::ofstream(p + "/cur/" + name, std::ios::binary) << msg;
    }
    auto f = md::Folder::NewFolder(E().c, p, "Big", "bench.test", E().dir);
    if (f) (void)(*f)->Close(E().c);
    return p;
  }();
  return path;
}

void OpenBig(benchmark::State& state) {
  auto f = md::Folder::NewFolder(E().c, BigFolder(), "Big", "bench.test", E().dir);
  if (!f) {
    state.SkipWithError(f.error().Text().c_str());
    return;
  }
  auto n = (*f)->GetCurrentMsgCount(E().c);
  if (!n || *n != kBigFolder) state.SkipWithError("wrong message count");
  (void)(*f)->Close(E().c);
}

void BM_OpenWarm(benchmark::State& state) {
  BigFolder();
  for (auto _ : state) OpenBig(state);
}
BENCHMARK(BM_OpenWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLostIndex(benchmark::State& state) {
  const std::string idx = BigFolder() + "/ostel_info.sqlite3";
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(idx + suffix);
    state.ResumeTiming();
    OpenBig(state);
  }
}
BENCHMARK(BM_OpenLostIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mailbox as a session or a delivery opens it: the INBOX with its five special-use
// folders, each with its index.
void BM_GetInboxWarm(benchmark::State& state) {
  (void)E().plugin->GetInbox(E().c, "bench.test", "open");
  for (auto _ : state) {
    auto inbox = E().plugin->GetInbox(E().c, "bench.test", "open");
    if (!inbox) {
      state.SkipWithError(inbox.error().Text().c_str());
      break;
    }
    (void)(*inbox)->Close(E().c);
  }
}
BENCHMARK(BM_GetInboxWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mailbox's usage as the quota check of a delivery reads it: the figure the storage keeps
// when it offers one, else each folder opened and its usage added (shared folders left out).
commerr::Result<int64_t> QuotaUsage(osteltypes::ImapFolder& inbox) {
  const ctx::Context& c = E().c;
  if (auto* kept = dynamic_cast<osteltypes::MailboxUsage*>(&inbox)) return kept->GetMailboxUsage(c);
  auto total = inbox.GetUsage(c);
  if (!total) return total;
  auto names = inbox.ListFolders(c);
  if (!names) return commerr::Err(names.error());
  for (const auto& name : *names) {
    auto f = inbox.GetFolder(c, name);
    if (!f) return commerr::Err(f.error());
    auto usage = (*f)->GetUsage(c);
    const bool shared = (*f)->Shared(c);
    (void)(*f)->Close(c);  // only read
    if (!usage) return usage;
    if (!shared) *total += *usage;
  }
  return total;
}

// The mailbox of user with messages 1 KB messages in its INBOX, written straight into cur and
// indexed once (at the first call for the user).
void FillMailbox(const std::string& user, int messages) {
  static std::set<std::string> filled;
  if (!filled.insert(user).second) return;
  auto inbox = E().plugin->GetInbox(E().c, "bench.test", user);
  if (!inbox) return;
  (void)(*inbox)->Close(E().c);
  const std::string cur = E().dir + "/mail/bench.test/" + user + "/.maildir/cur";
  const std::string msg = Message(1024);
  auto t = std::chrono::system_clock::from_time_t(1600000000);
  for (int i = 0; i < messages; ++i)
    std::ofstream(cur + "/" + helpers::MessageIDfromTime(t + std::chrono::seconds(i)) + ":2,S",
                  std::ios::binary)
        << msg;
  // The first open indexes the files, and the first usage read fills what it keeps.
  inbox = E().plugin->GetInbox(E().c, "bench.test", user);
  if (!inbox) return;
  (void)QuotaUsage(**inbox);
  (void)(*inbox)->Close(E().c);
}

void BM_Deliver(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const std::string user = "deliver" + std::to_string(messages);
  FillMailbox(user, messages);
  const std::string msg = Message(1024);
  for (auto _ : state) {
    auto inbox = E().plugin->GetInbox(E().c, "bench.test", user);
    if (!inbox) {
      state.SkipWithError(inbox.error().Text().c_str());
      break;
    }
    auto usage = QuotaUsage(**inbox);
    if (!usage || *usage < int64_t{messages} * 1024) {
      state.SkipWithError("usage not read");
      break;
    }
    auto rw = (*inbox)->GetReaderWriterForNewMessage(E().c);
    if (!rw || !(*rw)->Write(msg.data(), msg.size())) {
      state.SkipWithError("write failed");
      break;
    }
    auto mid = (*inbox)->AddMsg(E().c, *rw, std::chrono::system_clock::now());
    if (!mid) {
      state.SkipWithError(mid.error().Text().c_str());
      break;
    }
    (void)(*rw)->Close();          // stored and synced by AddMsg
    (void)(*inbox)->Close(E().c);  // nothing left to write
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Deliver)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
