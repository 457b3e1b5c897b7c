// A bounded pool of connections to one server. Connections are made on demand, checked
// before they are handed out (a connection the server has closed is dropped; one idle for
// a while gets a round trip unless the owner turned that off), closed after an idle time,
// and looked at by a health-check task of the pool. A dead connection is dropped and the
// next caller dials a new one, so a restarted server is picked up by itself; a statement
// that finds its connection ended by the server before it ran is run once more on a fresh
// one (see Conn::SetRedial).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/pgsql/conn.h"

namespace pgsql {

struct PoolOptions {
  int max_conns = 4;
  // This many connections are kept open (made by the health-check task and not closed for
  // idleness); at most max_conns.
  int min_conns = 0;
  // Run on every new connection before it is used; a failure fails that connection.
  // Built into the program only: no outside value may reach it.
  std::string after_connect;
  // Told when a caller begins to wait for a connection to come back (again after each
  // slice of its wait), and after each round of the health-check task. Tests wait on them
  // rather than sleeping; they must return at once.
  std::function<void()> on_wait;
  std::function<void()> after_health_check;
  // An idle connection is closed after this long.
  std::chrono::milliseconds max_idle_time{10000};
  // How often the health-check task runs.
  std::chrono::milliseconds health_check_period{5000};
  // A connection idle for longer than this gets a round trip before it is handed out;
  // unset, none does and a broken connection is found by the statement that meets it.
  std::optional<std::chrono::milliseconds> ping_after_idle{std::chrono::milliseconds(1000)};
  ConnectOptions connect;
  // Asked before each new connection is dialled, with the dialling caller's context; an
  // error fails that attempt without reaching the server (the owner's back-off after
  // failed connects).
  std::function<Error(const ctx::Context&)> before_connect;
  // Told how each attempt that before_connect let through ended (an empty error:
  // connected), with the context it ran under.
  std::function<void(const ctx::Context&, const Error&)> connect_result;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string (libpq's parser) and starts the health-check task; makes
  // no connection yet.
  static commerr::Result<std::shared_ptr<Pool>> New(std::string conninfo, PoolOptions o = {});
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // One connection, given back when dropped. A connection left inside a transaction or
  // broken is closed instead of being kept.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
  };

  // A checked connection: an idle one, or a new one while fewer than max_conns exist, or
  // the next one given back. Fails with the connection error, the context's error, or
  // ErrPoolClosed.
  commerr::Result<Lease> Acquire(const ctx::Context& c);
  // Acquire, plus a round trip on the connection.
  Error Ping(const ctx::Context& c);
  // Closes the idle connections at once and the leased ones when they come back; stops
  // the health-check task. Waiting callers get ErrPoolClosed.
  void Close();
  bool Closed() const;

  struct Stats {
    int total = 0;  // leased, idle and being made
    int idle = 0;
  };
  Stats GetStats() const;

 private:
  Pool(std::string conninfo, PoolOptions o) : conninfo_(std::move(conninfo)), opt_(o) {}
  void Put(std::unique_ptr<Conn> conn);
  void HealthLoop(std::stop_token st);
  void CheckIdle();
  // Opens connections until min_conns exist (stops at the first failure).
  void EnsureMin(const ctx::Context& c);
  // A new connection with the after-connect statement run on it, asked of and reported to
  // the owner's hooks.
  commerr::Result<std::unique_ptr<Conn>> Open(const ctx::Context& c);
  commerr::Result<std::unique_ptr<Conn>> Dial(const ctx::Context& c);
  // Takes one connection from total_ (one that was closed, or failed to be made).
  void Forget();

  const std::string conninfo_;
  const PoolOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // most recently used last
  int total_ = 0;
  bool closed_ = false;
  std::condition_variable_any health_cv_;
  std::mutex health_mu_;
  std::jthread health_;
};

}  // namespace pgsql
