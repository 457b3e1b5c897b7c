#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

#include <charconv>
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

// Ends of a round trip that say nothing about the server: the caller gave up, or the
// network was slow.
bool NotTheServer(const ctx::Context& c, const Error& err) {
  return c.Done() || commerr::Is(err, ctx::ErrCanceled) ||
         commerr::Is(err, ctx::ErrDeadlineExceeded) || commerr::Is(err, ::pgsql::ErrConnectTimeout);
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

class domainPool {
 public:
  domainPool(std::string domain, std::string root, const Options& o)
      : ReconnectAfter(o.reconnect_after), domain_(std::move(domain)),
        sdbPluginRoot_(std::move(root)), now_(o.now) {}

  std::shared_ptr<::pgsql::Pool> Conn() {
    std::lock_guard lk(conn_mu_);
    return conn_;
  }

  // Reads the settings, makes the pool and brings the general schema up to date.
  Error connect(const ctx::Context& c) {
    ++connects;
    if (closed_) return Trace(ErrRegistryClosed);
    auto url = tools::ConnStr(c, sdbPluginRoot_, domain_);
    if (!url) return Trace(url.error());
    ::pgsql::PoolOptions po;
    po.after_connect = kAfterConnect;
    auto plain = SplitPoolParams(*url, po);
    if (!plain) return Trace(plain.error());
    auto p = ::pgsql::Pool::New(*plain, po);
    SetConn(p ? *p : nullptr);
    if (!p) return Trace(p.error());
    if (Error err = migrate::GeneralMigrate(c, *plain)) return Trace(err);
    return {};
  }

  Error CheckConnect(const ctx::Context& c) {
    if (!Conn()) {
      std::lock_guard lk(ReconnectMutex);
      if (!Conn())
        if (Error err = connect(c)) return Trace(err);
    }
    auto cur = Conn();
    Error err = cur ? cur->Ping(c) : Error(::pgsql::ErrPoolClosed);
    if (!err) return {};
    if (NotTheServer(c, err)) return Trace(err);
    std::lock_guard lk(ReconnectMutex);
    if (badConnection && now_() - badConnectionLastTime < ReconnectAfter)
      return Trace(ErrWaitingReconnect);
    Error attempt = Reconnect(c);
    if (attempt) {
      badConnection = true;
      badConnectionLastTime = now_();
      return Trace(attempt);
    }
    badConnection = false;
    return {};
  }

  // Closes the pool; no connect follows.
  void Close() {
    std::lock_guard lk(ReconnectMutex);
    closed_ = true;
    if (auto p = Conn()) p->Close();
    SetConn(nullptr);
  }

  std::atomic<int> connects{0};

 private:
  // Under ReconnectMutex.
  Error Reconnect(const ctx::Context& c) {
    if (auto cur = Conn()) {
      // Another task may have reconnected while this one waited for the mutex.
      if (!cur->Ping(c)) return {};
      cur->Close();
    }
    if (Error err = connect(c)) return Trace(err);
    auto fresh = Conn();
    if (!fresh) return Trace(::pgsql::ErrPoolClosed);
    return Trace(fresh->Ping(c));
  }

  void SetConn(std::shared_ptr<::pgsql::Pool> p) {
    std::lock_guard lk(conn_mu_);
    conn_ = std::move(p);
  }

  // Changed only under ReconnectMutex.
  bool badConnection = false;
  Clock::time_point badConnectionLastTime;
  std::mutex ReconnectMutex;
  const Clock::duration ReconnectAfter;
  std::mutex conn_mu_;
  std::shared_ptr<::pgsql::Pool> conn_;
  const std::string domain_;
  const std::string sdbPluginRoot_;
  const std::function<Clock::time_point()> now_;
  bool closed_ = false;
};

Pool::Pool(std::string sdbPluginRoot, Options o) : root_(std::move(sdbPluginRoot)), opt_(std::move(o)) {}

Pool::~Pool() { Close(); }

commerr::Result<std::shared_ptr<::pgsql::Pool>> Pool::Get(const ctx::Context& c,
                                                          const std::string& domain) {
  std::shared_ptr<domainPool> dp;
  {
    // Held across a domain's first connect: every Get waits while one domain is made.
    std::lock_guard lk(mx_);
    if (closed_) return Err(ErrRegistryClosed);
    auto it = pools_.find(domain);
    if (it == pools_.end()) {
      dp = std::make_shared<domainPool>(domain, root_, opt_);
      if (Error err = dp->connect(c)) {
        dp->Close();
        return Err(err);
      }
      pools_.emplace(domain, dp);
    } else {
      dp = it->second;
    }
  }
  if (Error err = dp->CheckConnect(c)) return Err(err);
  auto conn = dp->Conn();
  if (!conn) return Err(::pgsql::ErrPoolClosed);
  return conn;
}

void Pool::Close() {
  std::map<std::string, std::shared_ptr<domainPool>> all;
  {
    std::lock_guard lk(mx_);
    closed_ = true;
    all.swap(pools_);
  }
  for (auto& [d, dp] : all) dp->Close();
}

void Pool::CloseDomain(const std::string& domain) {
  std::shared_ptr<domainPool> dp;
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
