// The PostgreSQL connection pools of the mail storage, one per mail domain, made on the
// domain's first request from its settings and kept answering: every operation of the
// storage starts with Get, which connects, migrates the general schema or reconnects as
// needed. After a failed reconnect a domain waits out a back-off before the server is tried
// again, so an outage costs each caller a quick error instead of a connect attempt.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/pgsql/pool.h"

namespace plugins::modules::mailstorage::pgsql2::pool {

using Clock = std::chrono::steady_clock;

// "previous reconnect attempt failed. waiting reconnect timeout"
extern const commerr::Error ErrWaitingReconnect;
// "pool registry is closed"
extern const commerr::Error ErrRegistryClosed;

struct Options {
  // How long after a failed reconnect attempt calls fail at once.
  Clock::duration reconnect_after = std::chrono::seconds(5);
  // The clock of the back-off (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class domainPool;

class Pool {
 public:
  // sdbPluginRoot: the storage's settings root, under which each domain's connection
  // settings are read.
  explicit Pool(std::string sdbPluginRoot, Options o = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The domain's pool, which answered a round trip just now. Shared: callers never close it.
  commerr::Result<std::shared_ptr<::pgsql::Pool>> Get(const ctx::Context& c,
                                                      const std::string& domain);
  // Closes every domain pool; later Gets fail with ErrRegistryClosed.
  void Close();
  // Closes and forgets one domain's pool; its next Get starts from its settings again.
  void CloseDomain(const std::string& domain);

  const std::string& sdbPluginRoot() const { return root_; }
  // Connects made for the domain so far, first one included (tests).
  int ConnectCount(const std::string& domain);

 private:
  const std::string root_;
  const Options opt_;
  std::mutex mx_;
  std::map<std::string, std::shared_ptr<domainPool>> pools_;
  bool closed_ = false;
};

// The connection string of a domain with the pool's own parameters (pool_max_conns,
// pool_min_conns, pool_max_conn_idle_time) read into o and left out of the text handed to
// libpq.
commerr::Result<std::string> SplitPoolParams(const std::string& url, ::pgsql::PoolOptions& o);

}  // namespace plugins::modules::mailstorage::pgsql2::pool
