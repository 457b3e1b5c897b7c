// The PostgreSQL mail storage against the shared test server (TEST_PG_*), a database of its
// own per run:
//   BM_AddMsg           storing the IMAP benchmark's message mix (PG_MAILSTORE_MSGS, made by
//                       gen_messages.py), parsed beforehand so that only storing is measured;
//                       1 and 8 writers into one table set
//   BM_GetAndRead       Get of the domain's pool plus a one-row read
//   BM_CopyThenAdd      1,000 messages copied into another folder in one set, beside storing
//                       the same 1,000 again (messages/s of each)
//   BM_ExportMemory     peak resident growth while the export cursor walks 2,000 messages
//                       of 500 KB (PG_MAILSTORE_BIG=1; it writes 1 GB)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/pool/test_settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace {

namespace pg2 = plugins::modules::mailstorage::pgsql2;
using pg2::sql::HeaderField;

const std::string kDomain = "bench.test";
// 40 hex digits passed as the table-set prefix to every migrate and sql call; all folders of the
// run live under it.
const std::string kPfx = "0123456789abcdef0123456789abcdef01234567";

// What the IMAP side hands AddMsg, made once per message.
struct Parsed {
  std::string body;
  int64_t date = 0;
  // One index path per entity: empty for the message itself and {n} for the n-th part of a
  // top-level multipart.
  std::vector<std::vector<int16_t>> roots;
  // Header fields of each entity, in the same order as roots.
  std::vector<std::vector<HeaderField>> items;
  // Texts of the text parts, or the whole body when the message is not multipart, copied out
  // before body takes over the raw bytes.
  std::vector<std::string> texts;
};

// Splits a header block into fields of name, value and a second copy of the value. Lines end at
// "\n" with an optional "\r" removed, and a block without a final newline still yields its last
// line.
std::vector<HeaderField> Fields(std::string_view block) {
  std::vector<HeaderField> out;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line starting with a space or tab continues the previous field and is appended together
    // with its leading whitespace; a non-continuation line without a colon is dropped.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back()[1] += std::string(line);
      out.back()[2] = out.back()[1];
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      out.push_back({name, value, value});
    }
    pos = end + 1;
  }
  return out;
}

// Header block and body of an entity.
std::pair<std::string_view, std::string_view> Split(std::string_view e) {
  // The CRLF blank line is used unless a bare "\n\n" comes before it. For "A: b\n\nx\r\n\r\n" the
  // bare one at index 4 wins, and the body is "x\r\n\r\n". With neither, the whole entity is the
  // header and the body is empty.
  size_t at = e.find("\r\n\r\n");
  size_t skip = 4;
  if (at == std::string_view::npos || e.find("\n\n") < at) {
    at = e.find("\n\n");
    skip = 2;
  }
  if (at == std::string_view::npos) return {e, {}};
  return {e.substr(0, at), e.substr(at + skip)};
}

// The boundary of the first Content-Type field, read only in its quoted form boundary="..."; an
// unquoted boundary or none gives "", which Parse treats as a single-part message.
std::string Boundary(const std::vector<HeaderField>& fields) {
  for (const auto& f : fields) {
    if (strcasecmp(f[0].c_str(), "Content-Type") != 0) continue;
    size_t b = f[1].find("boundary=\"");
    if (b == std::string::npos) return "";
    size_t start = b + 10;
    return f[1].substr(start, f[1].find('"', start) - start);
  }
  return "";
}

bool IsText(const std::vector<HeaderField>& fields) {
  for (const auto& f : fields)
    if (strcasecmp(f[0].c_str(), "Content-Type") == 0) return f[1].rfind("text/", 0) == 0;
  return true;
}

// Only one level of parts is split; a nested multipart becomes one part whose header is recorded
// but whose body is not counted as text.
Parsed Parse(std::string raw, int64_t date) {
  Parsed p;
  p.date = date;
  auto [head, body] = Split(raw);
  auto top = Fields(head);
  p.roots.push_back({});
  p.items.push_back(top);
  const std::string b = Boundary(top);
  if (b.empty()) {
    p.texts.emplace_back(body);
  } else {
    const std::string delim = "--" + b;
    size_t pos = body.find(delim);
    int16_t n = 0;
    while (pos != std::string_view::npos) {
      pos += delim.size();
      // A delimiter followed by "--" closes the set; without one, the last part runs to the end of
      // the body.
      if (body.substr(pos, 2) == "--") break;
      size_t next = body.find(delim, pos);
      std::string_view part = body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
      // Each part begins with the CRLF after its delimiter line, which Fields drops as an empty
      // line without a colon.
      auto [ph, pb] = Split(part);
      auto fields = Fields(ph);
      p.roots.push_back({++n});
      if (IsText(fields)) p.texts.emplace_back(pb);
      p.items.push_back(std::move(fields));
      pos = next;
    }
  }
  // raw is moved only now, after every view into it has been used; head, body and the part views
  // all point into its buffer.
  p.body = std::move(raw);
  return p;
}

const std::vector<Parsed>& Messages() {
  static const std::vector<Parsed> all = [] {
    std::vector<Parsed> out;
    const char* dir = std::getenv("PG_MAILSTORE_MSGS");
    if (!dir) return out;
    // Reads 0.eml, 1.eml and so on, stopping at the first missing number. The file's mtime becomes
    // the internal date, or 0 when stat fails and st stays zeroed.
    for (int i = 0;; ++i) {
      std::string path = fmt::format("{}/{}.eml", dir, i);
      std::ifstream f(path, std::ios::binary);
      if (!f) break;
      std::stringstream ss;
      ss << f.rdbuf();
      struct stat st {};
      ::stat(path.c_str(), &st);
      out.push_back(Parse(ss.str(), st.st_mtime));
    }
    return out;
  }();
  return all;
}

// Fixed-size strings passed to AddMsg as ENVELOPE, BODYSTRUCTURE and extended BODYSTRUCTURE, so
// every stored row carries the same lengths and no analysis runs during storing.
const std::string kEnvelope(420, 'e');
const std::string kStruct(260, 's');
const std::string kStructExt(380, 'x');

// Stores m into folder with the \Seen flag, taking its size from the raw bytes.
commerr::Error Store(const ctx::Context& c, pg2::pool::Pool& pools, const std::string& folder,
                     const Parsed& m) {
  return pg2::sql::AddMsg(c, pools, kDomain, kPfx, folder, m.date, int64_t(m.body.size()),
                          {"\\Seen"}, m.texts, m.roots, m.items, kEnvelope, kStruct, kStructExt,
                          m.body);
}

// One database per process with one mailbox; made on first use.
struct Env {
  pg2::testing::Settings settings;
  std::unique_ptr<::pgsql::testing::TempDatabase> db;
  std::shared_ptr<pg2::pool::Pool> pools;
  std::string error;

  static Env& Get() {
    static Env env;
    return env;
  }

 private:
  // The steps run in order and stop at the first error: schema, default flags, then the folders
  // (INBOX for BM_AddMsg, Copy and Again for BM_CopyThenAdd, Big for BM_GetAndRead and
  // BM_ExportMemory). A kept error text makes every benchmark skip.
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
    pools = std::make_shared<pg2::pool::Pool>(pg2::testing::kRoot);
    auto& c = settings.c;
    commerr::Error err = pg2::migrate::MboxMigrate(c, ::pgsql::ConnInfo(db->params()), kPfx);
    if (!err) err = pg2::sql::CreateDefaultFlags(c, *pools, kDomain, kPfx);
    for (const char* f : {"INBOX", "Copy", "Again", "Big"})
      if (!err) err = pg2::sql::AddFolder(c, *pools, kDomain, kPfx, f, false);
    if (err) error = err.Text();
  }
};

void BM_AddMsg(benchmark::State& state) {
  Env& env = Env::Get();
  const auto& msgs = Messages();
  if (!env.error.empty() || msgs.empty()) {
    state.SkipWithError(env.error.empty() ? "PG_MAILSTORE_MSGS not set" : env.error.c_str());
    return;
  }
  // Shared by all threads and all runs, so the eight writers take successive messages instead of
  // each storing the same ones.
  static std::atomic<size_t> next{0};
  int64_t bytes = 0;
  for (auto _ : state) {
    const Parsed& m = msgs[next++ % msgs.size()];
    if (commerr::Error err = Store(env.settings.c, *env.pools, "INBOX", m)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    bytes += int64_t(m.body.size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["msgs_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddMsg)->Threads(1)->Threads(8)->UseRealTime()->MinTime(5);

void BM_GetAndRead(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto n = pg2::sql::GetMsgCount(env.settings.c, *env.pools, kDomain, kPfx, "Big");
    if (!n) {
      state.SkipWithError(n.error().Text().c_str());
      return;
    }
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetAndRead)->Threads(1)->UseRealTime();

void BM_CopyThenAdd(benchmark::State& state) {
  Env& env = Env::Get();
  const auto& msgs = Messages();
  if (!env.error.empty() || msgs.size() < 1000) {
    state.SkipWithError(env.error.empty() ? "PG_MAILSTORE_MSGS with 1000 messages needed"
                                          : env.error.c_str());
    return;
  }
  auto& c = env.settings.c;
  double copyS = 0, addS = 0;
  for (auto _ : state) {
    // Outside the timing, both folders are emptied and Again is filled with the first 1000
    // messages, so each copy moves exactly 1000.
    state.PauseTiming();
    for (const char* f : {"Copy", "Again"}) (void)pg2::sql::TruncateFolder(c, *env.pools, kDomain, kPfx, f);
    for (size_t i = 0; i < 1000; ++i)
      if (commerr::Error err = Store(c, *env.pools, "Again", msgs[i])) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    state.ResumeTiming();
    // The copy and the add are timed apart with steady_clock, and their seconds are summed over
    // the iterations.
    auto t0 = std::chrono::steady_clock::now();
    auto r = pg2::sql::ImapCopyMessageSet(c, *env.pools, kDomain, kPfx, kPfx, "Again", "Copy", 0, 0,
                                          0, "Trash", "(m.num >= 1)", false, false);
    auto t1 = std::chrono::steady_clock::now();
    // A nonzero result is treated as the copy having stopped on quota.
    if (!r || *r != 0) {
      state.SkipWithError(r ? "quota stop" : r.error().Text().c_str());
      return;
    }
    // The same 1000 messages are stored again after the copy and timed as the add figure; Again
    // then holds 2000.
    for (size_t i = 0; i < 1000; ++i)
      if (commerr::Error err = Store(c, *env.pools, "Again", msgs[i])) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    auto t2 = std::chrono::steady_clock::now();
    copyS += std::chrono::duration<double>(t1 - t0).count();
    addS += std::chrono::duration<double>(t2 - t1).count();
  }
  // Rates come from the summed seconds: with Iterations(2) and a copy taking 0.5 s each time,
  // copyS is 1.0 and copy_msgs_per_s is 2*1000/1.0 = 2000.
  state.counters["copy_msgs_per_s"] = double(state.iterations()) * 1000 / copyS;
  state.counters["add_msgs_per_s"] = double(state.iterations()) * 1000 / addS;
}
BENCHMARK(BM_CopyThenAdd)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Value in kB of the /proc/self/status line that starts with key; atoll skips the spaces after the
// key and stops at " kB". Returns -1 when the line is missing.
int64_t StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

void BM_ExportMemory(benchmark::State& state) {
  Env& env = Env::Get();
  if (!env.error.empty() || !std::getenv("PG_MAILSTORE_BIG")) {
    state.SkipWithError(env.error.empty() ? "PG_MAILSTORE_BIG not set" : env.error.c_str());
    return;
  }
  auto& c = env.settings.c;
  constexpr size_t kSize = 500 * 1024;
  auto n = pg2::sql::GetMsgCount(c, *env.pools, kDomain, kPfx, "Big");
  // Tops Big up to 2000 messages, resuming from the count already stored; a failed count starts
  // from 0.
  for (size_t i = n ? *n : 0; i < 2000; ++i) {
    std::string body = fmt::format("Subject: big {}\r\n\r\n", i);
    while (body.size() < kSize) body += fmt::format("line {} of message {} ..........\r\n", body.size(), i);
    body.resize(kSize);
    Parsed m = Parse(body, 1700000000 + int64_t(i));
    if (commerr::Error err = Store(c, *env.pools, "Big", m)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const int64_t before = StatusKb("VmRSS:");
    auto it = pg2::sql::GetMaildirExportIterator(c, *env.pools, kDomain, kPfx, "Big");
    if (!it) {
      state.SkipWithError(it.error().Text().c_str());
      return;
    }
    size_t count = 0;
    while ((*it)->Next()) {
      auto v = (*it)->Val();
      // A failed value ends the walk, and count shows how far it got.
      if (!v) break;
      benchmark::DoNotOptimize(v->payload.data());
      ++count;
    }
    (*it)->Close(c);
    const int64_t peak = StatusKb("VmHWM:");
    state.counters["messages"] = double(count);
    state.counters["growth_kb"] = double(peak - before);
    // Growth as a multiple of one message: 1000 kB gives 1000*1024/512000 = 2.0.
    state.counters["growth_x_largest"] = double(peak - before) * 1024 / kSize;
  }
}
BENCHMARK(BM_ExportMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
