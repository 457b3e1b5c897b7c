// Logins and alias expansions per second of the JSON user database against one source of
// 10,000 users, 100 groups of 100 users and 1,000 redirects, called through the plugin as
// the login and delivery facades call it (settings reads, file check, lookup, digest).
// Baselines measured in the same run: BM_Baseline_Digest is the SHA-512 every login must
// pay; BM_Baseline_SettingsReads the settings reads every call makes (the settings
// database's cost, not this plugin's); BM_Baseline_ParseFile is decoding and indexing the whole
// file, what every login would cost if the file were read afresh each time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/ctx_values.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/userdb/jsonfile/json_user_db.h"
#include "plugins/modules/userdb/jsonfile/tools/tools.h"
#include "plugins/modules/userdb/jsonfile/udb/loaded_json.h"

namespace {

namespace fs = std::filesystem;
namespace jf = plugins::modules::userdb::jsonfile;

constexpr int kUsers = 10000;
constexpr int kGroups = 100;
constexpr int kRedirects = 1000;
const std::string kSource = "0123456789abcdef0123456789abcdef";

std::string Name(const char* prefix, int i) { return prefix + std::to_string(i); }
std::string Address(const char* prefix, int i) { return Name(prefix, i) + "@example.test"; }

jf::structs::JsonDB MakeDB() {
  jf::structs::JsonDB db;
  auto& users = db.Users.emplace();
  for (int i = 0; i < kUsers; ++i) {
    jf::structs::JsonUser u;
    u.Uid = Name("u", i);
    u.Email = Address("user", i);
    u.Password = jf::udb::PasswordDigest(Name("password-", i));
    u.DisplayName = Name("User ", i);
    u.AlternateEmails = std::vector<std::string>{Address("alt", i)};
    u.Quota = -1;
    users.push_back(std::move(u));
  }
  auto& groups = db.Groups.emplace();
  for (int g = 0; g < kGroups; ++g) {
    jf::structs::JsonGroup gr;
    gr.Gid = Name("g", g);
    gr.Name = Name("Group ", g);
    gr.Email = Address("group", g);
    auto& members = gr.MemberUsers.emplace();
    for (int i = 0; i < kUsers / kGroups; ++i)
      members.push_back(Name("u", g * (kUsers / kGroups) + i));
    groups.push_back(std::move(gr));
  }
  auto& redirects = db.Redirects.emplace();
  for (int r = 0; r < kRedirects; ++r) {
    jf::structs::JsonRedirect rd;
    rd.Rid = Name("r", r);
    rd.Email = Address("list", r);
    rd.Destinations = std::vector<std::string>{Address("group", r % kGroups), "outside@other.test"};
    rd.Name = Name("List ", r);
    redirects.push_back(std::move(rd));
  }
  return db;
}

struct Env {
  Env() {
    std::string tmpl = (fs::temp_directory_path() / "bench_userdb_json_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    db = plugins::modules::settingsdb::sqlite::New();
    if (db->Open(c, {{"DatabaseDir", dir}})) std::abort();
    cv->Settings = db;
    plugin = jf::New();
    if (plugin->SetSettings(c, kSource, {{"Dir", dir + "/udb"}, {"MasterUsersGroup", ""}}))
      std::abort();
    fs::create_directories(dir + "/udb");
    file_text = jf::structs::EncodeJsonDB(MakeDB());
    std::ofstream(jf::udb::DBPath(dir + "/udb", kSource)) << file_text;
    // The first load reads the file; the benchmarks measure the steady state.
    if (!plugin->Auth(c, kSource, Address("user", 0), "password-0", false)) std::abort();
  }
  ~Env() {
    (void)db->Close(c);
    fs::remove_all(dir);
  }
  std::string dir;
  std::string file_text;
  std::shared_ptr<osteltypes::CtxValuesStruct> cv;
  std::shared_ptr<osteltypes::SettingsDbPlugin> db;
  std::shared_ptr<osteltypes::UserDBPlugin> plugin;
  ctx::Context c;
};

Env& E() {
  static Env env;
  return env;
}

// Each thread walks its own stride of the users so threads do not ask for the same one.
void BM_Login(benchmark::State& state) {
  Env& e = E();
  int i = state.thread_index() * 997;
  for (auto _ : state) {
    int n = i++ % kUsers;
    auto ok = e.plugin->Auth(e.c, kSource, Address("user", n), Name("password-", n), false);
    if (!ok || !*ok) state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}

// A redirect to a group of 100 users and a foreign address: 101 addresses.
void BM_ExpandAlias_RedirectToGroup(benchmark::State& state) {
  Env& e = E();
  int i = state.thread_index() * 97;
  for (auto _ : state) {
    auto r = e.plugin->ExpandAlias(e.c, kSource, Address("list", i++ % kRedirects));
    if (!r || r->size() != 101) state.SkipWithError("wrong expansion");
  }
  state.SetItemsProcessed(state.iterations());
}

// An alternate address: the owner's primary address.
void BM_ExpandAlias_Alternate(benchmark::State& state) {
  Env& e = E();
  int i = state.thread_index() * 997;
  for (auto _ : state) {
    auto r = e.plugin->ExpandAlias(e.c, kSource, Address("alt", i++ % kUsers));
    if (!r || r->size() != 1) state.SkipWithError("wrong expansion");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_Digest(benchmark::State& state) {
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(jf::udb::PasswordDigest(Name("password-", i++ % kUsers)));
  state.SetItemsProcessed(state.iterations());
}

// The three settings reads every call makes (source listed, Dir, MasterUsersGroup).
void BM_Baseline_SettingsReads(benchmark::State& state) {
  Env& e = E();
  const std::string root = jf::tools::PluginRoot();
  for (auto _ : state) {
    benchmark::DoNotOptimize(e.db->StrListContains(e.c, jf::tools::SourceIDsKey(root), kSource));
    benchmark::DoNotOptimize(e.db->GetString(e.c, jf::tools::SourceKey(root, kSource, "Dir")));
    benchmark::DoNotOptimize(
        e.db->GetString(e.c, jf::tools::SourceKey(root, kSource, "MasterUsersGroup")));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Baseline_ParseFile(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    auto db = jf::structs::DecodeJsonDB(e.file_text);
    if (!db) state.SkipWithError("decode failed");
    auto j = jf::udb::LoadedJson::FromDB(std::move(*db));
    benchmark::DoNotOptimize(j.UserByEmail("user1@example.test"));
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_Digest)->UseRealTime();
BENCHMARK(BM_Baseline_SettingsReads)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Baseline_ParseFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Login)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExpandAlias_RedirectToGroup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExpandAlias_Alternate)->Threads(1)->Threads(8)->UseRealTime();
