// The PostgreSQL connection pools of the mail storage, one per mail domain, made on the
// domain's first request from its settings: every operation of the storage starts with Get,
// which connects and migrates the general schema when the domain has no pool yet. Domains
// are made apart from each other: a server that is slow to answer or unreachable holds up
// only the callers of its own domains. Get makes no round trip; a broken connection is found
// by the statement that meets it (see pgsql::Conn::SetRedial), and the pool dials anew.
// After a connect to a domain's server failed (the first one or any later one), further
// connects fail at once until a back-off has passed, so an outage costs each caller a quick
// error instead of a connect attempt.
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
  // How long after a failed connect further connects fail at once.
  Clock::duration reconnect_after = std::chrono::seconds(5);
  // The clock of the back-off (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class DomainPool;

class Pool {
 public:
  // sdbPluginRoot: the storage's settings root, under which each domain's connection
  // settings are read.
  explicit Pool(std::string sdbPluginRoot, Options o = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // The domain's pool. Shared: callers never close it. Callers of a domain whose pool is
  // being made wait for that one attempt (or their context's end).
  commerr::Result<std::shared_ptr<::pgsql::Pool>> Get(const ctx::Context& c,
                                                      const std::string& domain);
  // Closes every domain pool; later Gets fail with ErrRegistryClosed.
  void Close();
  // Closes and forgets one domain's pool; its next Get starts from its settings again.
  void CloseDomain(const std::string& domain);

  const std::string& sdbPluginRoot() const { return root_; }
  // Pools made (or attempted) for the domain so far, failed ones it remembers included
  // (tests).
  int ConnectCount(const std::string& domain);

 private:
  const std::string root_;
  const Options opt_;
  std::mutex mx_;
  std::map<std::string, std::shared_ptr<DomainPool>> pools_;
  bool closed_ = false;
};

// The connection string of a domain with the pool's own parameters (pool_max_conns,
// pool_min_conns, pool_max_conn_idle_time) read into o and left out of the text handed to
// libpq.
commerr::Result<std::string> SplitPoolParams(const std::string& url, ::pgsql::PoolOptions& o);

}  // namespace plugins::modules::mailstorage::pgsql2::pool
