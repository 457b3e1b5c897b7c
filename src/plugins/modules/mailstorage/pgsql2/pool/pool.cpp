#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <charconv>
#include <condition_variable>
#include <string_view>

#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::pool {

using commerr::Err;
using commerr::Error;
using commerr::Trace;

const Error ErrWaitingReconnect =
    commerr::New("previous reconnect attempt failed. waiting reconnect timeout");
const Error ErrRegistryClosed = commerr::New("pool registry is closed");

namespace {

const Error ErrBadPoolParam = commerr::New("invalid pool parameter");

// Every new connection of a domain pool: the statements of the storage are written for it.
constexpr const char* kAfterConnect = "set standard_conforming_strings=on;";

commerr::Result<int64_t> ParseCount(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 1000000)
    return Err(commerr::Wrap(ErrBadPoolParam, std::string(v)));
  return n;
}

// "10s", "500ms", "2m", "1h".
commerr::Result<std::chrono::milliseconds> ParseDuration(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  auto n = ParseCount(v.substr(0, i));
  if (!n || i == 0) return Err(commerr::Wrap(ErrBadPoolParam, std::string(v)));
  std::string_view unit = v.substr(i);
  if (unit == "ms") return std::chrono::milliseconds(*n);
  if (unit == "s") return std::chrono::seconds(*n);
  if (unit == "m") return std::chrono::minutes(*n);
  if (unit == "h") return std::chrono::hours(*n);
  return Err(commerr::Wrap(ErrBadPoolParam, std::string(v)));
}

// A caller waiting for another's attempt looks at its context this often.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Whether err says that the server could not be reached (refused, silent until the connect
// time-out, gone). A caller that gave up says nothing about the server.
bool Unreachable(const ctx::Context& c, const Error& err) {
  if (c.Done() || commerr::Is(err, ctx::ErrCanceled) || commerr::Is(err, ctx::ErrDeadlineExceeded))
    return false;
  return ::pgsql::IsConnectionError(err) || commerr::Is(err, ::pgsql::ErrConnectTimeout);
}

}  // namespace

commerr::Result<std::string> SplitPoolParams(const std::string& url, ::pgsql::PoolOptions& o) {
  size_t q = url.find('?');
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(url).substr(q + 1);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      size_t eq = kv.find('=');
      std::string_view k = kv.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (k == "pool_max_conns" || k == "pool_min_conns") {
        auto n = ParseCount(v);
        if (!n) return Err(n.error());
        (k == "pool_max_conns" ? o.max_conns : o.min_conns) = int(*n);
      } else if (k == "pool_max_conn_idle_time") {
        auto d = ParseDuration(v);
        if (!d) return Err(d.error());
        o.max_idle_time = *d;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  o.min_conns = std::min(o.min_conns, o.max_conns);
  return tools::StripPoolParams(url);
}

// The back-off of one domain's server. Every connect asks Check first and reports to Note
// when Check let it through. After an unreachable server, connects fail at once until
// reconnect_after has passed; then one connect tries the server again while the others
// wait for its outcome. Shared with the hooks of the domain's connection pool, which
// callers may keep after the registry has let the domain go.
class BackOff {
 public:
  explicit BackOff(const Options& o) : after_(o.reconnect_after), now_(o.now) {}

  Error Check(const ctx::Context& c) {
    std::unique_lock lk(mu_);
    while (trying_) {
      cv_.wait_for(lk, kWaitSlice);
      if (c.Done()) return c.Err();
    }
    if (!failed_) return {};
    if (now_() - failedAt_ < after_) return Trace(ErrWaitingReconnect);
    trying_ = true;
    return {};
  }

  void Note(const ctx::Context& c, const Error& err) {
    {
      std::lock_guard lk(mu_);
      trying_ = false;
      if (!err) {
        failed_ = false;
      } else if (Unreachable(c, err)) {
        failed_ = true;
        failedAt_ = now_();
      }
    }
    cv_.notify_all();
  }

  bool Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool failed_ = false;
  bool trying_ = false;
  Clock::time_point failedAt_;
  const Clock::duration after_;
  const std::function<Clock::time_point()> now_;
};

// One domain's entry: its pool once made, and the attempt to make it. The registry lock is
// never held here, so a domain whose server hangs holds up only its own callers.
class DomainPool {
 public:
  DomainPool(std::string domain, std::string root, const Options& o)
      : domain_(std::move(domain)),
        sdbPluginRoot_(std::move(root)),
        backOff_(std::make_shared<BackOff>(o)) {}

  commerr::Result<std::shared_ptr<::pgsql::Pool>> Get(const ctx::Context& c) {
    std::unique_lock lk(mu_);
    while (connecting_ && !closed_) {
      cv_.wait_for(lk, kWaitSlice);
      if (c.Done()) return Err(c.Err());
    }
    if (closed_) return Err(ErrRegistryClosed);
    // A pool closed under its holders is made anew.
    if (conn_ && !conn_->Closed()) return conn_;
    if (Error err = backOff_->Check(c)) return Err(err);
    connecting_ = true;
    lk.unlock();
    ++connects;
    auto made = Make(c);
    backOff_->Note(c, made ? Error() : made.error());
    lk.lock();
    connecting_ = false;
    cv_.notify_all();
    if (!made) return Err(made.error());
    if (closed_) {
      lk.unlock();
      (*made)->Close();
      return Err(ErrRegistryClosed);
    }
    conn_ = *made;
    return conn_;
  }

  // Whether the entry holds nothing worth keeping: no pool, no attempt under way and no
  // failure to remember.
  bool Empty() {
    std::lock_guard lk(mu_);
    return !conn_ && !connecting_ && !backOff_->Failed();
  }

  // Closes the pool; no connect follows.
  void Close() {
    std::shared_ptr<::pgsql::Pool> p;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      p = std::move(conn_);
    }
    cv_.notify_all();
    if (p) p->Close();
  }

  std::atomic<int> connects{0};

 private:
  // Reads the settings, makes the pool and brings the general schema up to date.
  commerr::Result<std::shared_ptr<::pgsql::Pool>> Make(const ctx::Context& c) {
    auto url = tools::ConnStr(c, sdbPluginRoot_, domain_);
    if (!url) return Err(url.error());
    ::pgsql::PoolOptions po;
    po.after_connect = kAfterConnect;
    // Connections are not checked before use: a statement that finds one broken is run
    // again on a fresh one where that is safe, which spares a round trip per use.
    po.ping_after_idle.reset();
    po.before_connect = [b = backOff_](const ctx::Context& rc) { return b->Check(rc); };
    po.connect_result = [b = backOff_](const ctx::Context& rc, const Error& err) {
      b->Note(rc, err);
    };
    auto plain = SplitPoolParams(*url, po);
    if (!plain) return Err(plain.error());
    auto p = ::pgsql::Pool::New(*plain, po);
    if (!p) return Err(p.error());
    if (Error err = migrate::GeneralMigrate(c, *plain)) {
      (*p)->Close();
      return Err(err);
    }
    return *p;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<::pgsql::Pool> conn_;
  bool connecting_ = false;
  bool closed_ = false;
  const std::string domain_;
  const std::string sdbPluginRoot_;
  const std::shared_ptr<BackOff> backOff_;
};

Pool::Pool(std::string sdbPluginRoot, Options o)
    : root_(std::move(sdbPluginRoot)), opt_(std::move(o)) {}

Pool::~Pool() { Close(); }

commerr::Result<std::shared_ptr<::pgsql::Pool>> Pool::Get(const ctx::Context& c,
                                                          const std::string& domain) {
  if (c.Done()) return Err(c.Err());
  std::shared_ptr<DomainPool> dp;
  {
    std::lock_guard lk(mx_);
    if (closed_) return Err(ErrRegistryClosed);
    auto& slot = pools_[domain];
    if (!slot) slot = std::make_shared<DomainPool>(domain, root_, opt_);
    dp = slot;
  }
  auto p = dp->Get(c);
  if (!p) {
    // A failure with nothing to remember (no settings, a cancelled caller) leaves no entry.
    std::lock_guard lk(mx_);
    auto it = pools_.find(domain);
    if (it != pools_.end() && it->second == dp && dp->Empty()) pools_.erase(it);
  }
  return p;
}

void Pool::Close() {
  std::map<std::string, std::shared_ptr<DomainPool>> all;
  {
    std::lock_guard lk(mx_);
    closed_ = true;
    all.swap(pools_);
  }
  for (auto& [d, dp] : all) dp->Close();
}

void Pool::CloseDomain(const std::string& domain) {
  std::shared_ptr<DomainPool> dp;
  {
    std::lock_guard lk(mx_);
    auto it = pools_.find(domain);
    if (it == pools_.end()) return;
    dp = std::move(it->second);
    pools_.erase(it);
  }
  dp->Close();
}

int Pool::ConnectCount(const std::string& domain) {
  std::lock_guard lk(mx_);
  auto it = pools_.find(domain);
  return it == pools_.end() ? 0 : it->second->connects.load();
}

}  // namespace plugins::modules::mailstorage::pgsql2::pool
