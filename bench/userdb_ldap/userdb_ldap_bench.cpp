// Login verdicts per second of the LDAP user database on cache hits and on misses against
// the test slapd (source /tmp/ostel-svc/env), and the resident memory of the login cache
// after 100,000 distinct wrong passwords and again one lifetime later.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/osteltypes/ctx_values.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"
#include "plugins/modules/userdb/ldap/ldap_user_db.h"

namespace {

namespace fs = std::filesystem;
namespace ldap = plugins::modules::userdb::ldap;
using std::chrono::seconds;

const std::string kSource = "0123456789abcdef0123456789abcdef";
const char* kRootDN = "cn=admin,dc=example,dc=test";

std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

struct Bench {
  Bench() {
    uri = Env("TEST_LDAP_URI");
    base = "ou=ldap43-bench-" + std::to_string(::getpid()) + "," + Env("TEST_LDAP_BASE");
    std::string tmpl = (fs::temp_directory_path() / "bench_userdb_ldap_XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    cv->Settings = plugins::modules::settingsdb::sqlite::New();
    if (cv->Settings->Open(c, {{"DatabaseDir", dir}})) std::abort();
    FILE* hash = ::popen("slappasswd -h '{SSHA}' -s bench-pw", "r");
    char buf[128] = {};
    std::string ssha = std::fgets(buf, sizeof buf, hash) ? buf : "";
    ::pclose(hash);
    std::string ldif = "dn: " + base + "\nobjectClass: organizationalUnit\nou: ldap43-bench-" +
                       std::to_string(::getpid()) + "\n\ndn: uid=b1," + base +
                       "\nobjectClass: inetOrgPerson\nuid: b1\ncn: b1\nsn: b1\nmail: b1@x.test\n"
                       "userPassword: " + ssha + "\n";
    FILE* add = ::popen(("ldapadd -x -H '" + uri + "' -D '" + kRootDN + "' -w secret >/dev/null").c_str(), "w");
    std::fputs(ldif.c_str(), add);
    if (::pclose(add) != 0) std::abort();
    if (plugin.SetSettings(c, kSource, {{"CacheTTL", "60"}, {"ConnectURIs", uri}, {"ConnectBaseDN", base},
                                        {"UserObjectclass", "inetOrgPerson"}, {"UserMailAttr", "mail"}}))
      std::abort();
  }
  ~Bench() {
    (void)std::system(("ldapdelete -r -x -H '" + uri + "' -D '" + kRootDN + "' -w secret '" + base + "'").c_str());
    (void)cv->Settings->Close(c);
    fs::remove_all(dir);
  }

  std::string uri, base, dir;
  std::shared_ptr<osteltypes::CtxValuesStruct> cv;
  ctx::Context c;
  ldap::cache::TimePoint now{};
  ldap::LdapUserDB plugin{[this] { return now; }};
};

Bench& B() {
  static Bench b;
  return b;
}

void Verdict(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("wrong verdict");
}

// The same right password again: answered from the cache.
void BM_AuthHit(benchmark::State& state) {
  Bench& b = B();
  Verdict(state, b.plugin.Auth(b.c, kSource, "b1@x.test", "bench-pw", false).value_or(false));
  for (auto _ : state)
    Verdict(state, b.plugin.Auth(b.c, kSource, "b1@x.test", "bench-pw", false).value_or(false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthHit)->Threads(1)->Threads(8)->UseRealTime();

// Logins the cache cannot answer: settings, service connection, search, the user's bind.
// A distinct wrong password each time (the shape of a password-guessing run) is a new key.
void BM_AuthMissWrongPassword(benchmark::State& state) {
  Bench& b = B();
  static std::atomic<int64_t> n{0};
  for (auto _ : state) {
    auto r = b.plugin.Auth(b.c, kSource, "b1@x.test", "wrong-" + std::to_string(n++), false);
    Verdict(state, r.has_value() && !*r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthMissWrongPassword)->Threads(1)->Threads(8)->UseRealTime();

// The right password with the caches emptied before each call (one thread: a new pass's
// empty holder is shared by all threads).
void BM_AuthMissRightPassword(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    b.plugin.Init(b.c);
    Verdict(state, b.plugin.Auth(b.c, kSource, "b1@x.test", "bench-pw", false).value_or(false));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthMissRightPassword)->UseRealTime();

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string Sha512Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha512(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// 100,000 wrong-password verdicts stored as Auth stores them (the same key form), then one
// lifetime later a single lookup: the expired entries are gone.
void BM_AuthCacheMemory(benchmark::State& state) {
  Bench& b = B();
  for (auto _ : state) {
    b.plugin.Init(b.c);
    (void)Sha512Hex("warm-up");  // the digest's first use loads OpenSSL's tables for good
    malloc_trim(0);
    const long start = RssKb();
    auto holder = b.plugin.Cache();
    for (int i = 0; i < 100000; ++i)
      holder->AuthCache.Set(kSource + "|b1@x.test|0|" + Sha512Hex("wrong-" + std::to_string(i)),
                            false, seconds(60));
    const long full = RssKb();
    b.now += seconds(60);
    (void)holder->AuthCache.Get("any");
    const long after = RssKb();
    state.counters["rss_start_kb"] = start;
    state.counters["rss_full_kb"] = full;
    state.counters["rss_lifetime_later_kb"] = after;
    state.counters["entries_left"] = holder->AuthCache.Len();
  }
}
BENCHMARK(BM_AuthCacheMemory)->Iterations(1);

}  // namespace
