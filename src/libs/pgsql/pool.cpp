/*
 * Hands out connections under a cap, counting every leased, idle or half-made connection in
 * total_. mu_ guards idle_, total_ and closed_, and no dial, ping or close happens while it is
 * held. Acquire takes an idle connection and checks it, or reserves a slot before dialling.
 * Lease's destructor returns the connection through Put, and Forget frees a slot when a connection
 * is closed or could not be made. The health-check task drops stale and dead idle connections and
 * dials up to min_conns.
 */
#include "libs/pgsql/pool.h"

#include <libpq-fe.h>

#include "libs/pgsql/errors.h"

namespace pgsql {

using commerr::Unexpected;
using Clock = std::chrono::steady_clock;

namespace {
// A caller waiting for a connection looks at its context this often.
constexpr std::chrono::milliseconds kWaitSlice{50};
}  // namespace

commerr::Result<std::shared_ptr<Pool>> Pool::New(std::string conninfo, PoolOptions o) {
  if (o.max_conns < 1) return Unexpected(commerr::New("pool size must be at least 1"));
  if (o.min_conns < 0 || o.min_conns > o.max_conns)
    return Unexpected(commerr::New("smallest pool size must be between 0 and the pool size"));
  char* err = nullptr;
  // Only whether the string parses matters; libpq's message is freed unread, since it may quote
  // the password.
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return Unexpected(ErrBadConnString);
  PQconninfoFree(opts);
  std::shared_ptr<Pool> p(new Pool(std::move(conninfo), o));
  // The task uses the pool without owning it; the pool joins it before it goes.
  p->health_ = std::jthread([raw = p.get()](std::stop_token st) { raw->HealthLoop(st); });
  return p;
}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // The idle connections are taken out under the lock but closed only after it is released.
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= int(idle.size());
  }
  cv_.notify_all();
  idle.clear();
  // A thread cannot join itself, so a Close reached on the health-check task's own thread skips
  // the join.
  if (health_.joinable() && health_.get_id() != std::this_thread::get_id()) {
    health_.request_stop();
    health_.join();
  }
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(mu_);
  return {total_, int(idle_.size())};
}

// Wakes one waiter, which may now dial into the freed slot.
void Pool::Forget() {
  {
    std::lock_guard lk(mu_);
    --total_;
  }
  cv_.notify_one();
}

Pool::Lease::~Lease() {
  // A moved-from Lease holds no connection and gives nothing back.
  if (conn_) pool_->Put(std::move(conn_));
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  std::unique_lock lk(mu_);
  // A connection refused here is not kept, so its slot is freed at once.
  if (closed_ || !conn->Reusable()) {
    --total_;
    lk.unlock();
    cv_.notify_one();
    return;  // conn closes here, outside the lock
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_one();
}

commerr::Result<Pool::Lease> Pool::Acquire(const ctx::Context& c) {
  if (c.Done()) return Unexpected(c.Err());
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Unexpected(ErrPoolClosed);
    if (!idle_.empty()) {
      // The back of idle_ is the most recently used connection.
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      bool ok = conn->Alive();
      if (ok && opt_.ping_after_idle && Clock::now() - conn->LastUsed() > *opt_.ping_after_idle) {
        if (Error err = conn->Ping(c)) {
          // A ping cut short by the caller's context, with the connection still sound, puts the
          // connection back and reports the context's error; any other ping failure drops it.
          if (c.Done() && !IsConnectionError(err)) {
            Put(std::move(conn));
            return Unexpected(err);
          }
          ok = false;
        }
      }
      if (ok) return Lease(shared_from_this(), std::move(conn));
      // The dead connection is closed outside the lock and its slot freed, and the loop looks
      // again.
      conn.reset();
      Forget();
      lk.lock();
      continue;
    }
    // The slot is reserved under the lock before dialling, so callers racing past this check
    // cannot together exceed max_conns.
    if (total_ < opt_.max_conns) {
      ++total_;
      lk.unlock();
      auto conn = Open(c);
      if (!conn) {
        Forget();
        return Unexpected(conn.error());
      }
      return Lease(shared_from_this(), std::move(*conn));
    }
    if (opt_.on_wait) opt_.on_wait();
    // Wakes on a Put or a Forget, or after one slice; the context is then checked and the loop
    // tries again.
    cv_.wait_for(lk, kWaitSlice);
    if (c.Done()) return Unexpected(c.Err());
  }
}

Error Pool::Ping(const ctx::Context& c) {
  auto lease = Acquire(c);
  if (!lease) return lease.error();
  return (*lease)->Ping(c);
}

commerr::Result<std::unique_ptr<Conn>> Pool::Open(const ctx::Context& c) {
  if (opt_.before_connect)
    if (Error err = opt_.before_connect(c)) return Unexpected(err);
  auto conn = Dial(c);
  // connect_result hears only attempts that before_connect let through.
  if (opt_.connect_result) opt_.connect_result(c, conn ? Error() : conn.error());
  if (!conn) return conn;
  // The pool outlives every leased connection, but not necessarily an idle one's handle.
  (*conn)->SetRedial(
      [weak = weak_from_this()](const ctx::Context& rc) -> commerr::Result<std::unique_ptr<Conn>> {
        auto self = weak.lock();
        // Once the pool is destroyed or closed, redialling fails instead of making a connection
        // nobody would take back.
        if (!self || self->Closed()) return Unexpected(ErrPoolClosed);
        return self->Open(rc);
      });
  return conn;
}

commerr::Result<std::unique_ptr<Conn>> Pool::Dial(const ctx::Context& c) {
  auto conn = Conn::Open(c, conninfo_, opt_.connect);
  if (!conn || opt_.after_connect.empty()) return conn;
  if (Error err = (*conn)->ExecScript(c, opt_.after_connect)) return Unexpected(err);
  return conn;
}

void Pool::EnsureMin(const ctx::Context& c) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Example: with min_conns 2 and total_ 0, two rounds each reserve a slot, dial and Put; the
      // third round returns.
      if (closed_ || total_ >= opt_.min_conns) return;
      ++total_;
    }
    auto conn = Open(c);
    if (!conn) {
      Forget();
      return;
    }
    // If the pool closed during the dial, Put closes this connection and frees its slot.
    Put(std::move(*conn));
  }
}

void Pool::CheckIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    std::vector<std::unique_ptr<Conn>> keep;
    // Oldest first, so the most recently used ones are those kept open.
    for (auto& conn : idle_) {
      // The min_conns floor counts connections already dropped in this pass: with total_ 5 and
      // min_conns 3, at most two are closed for idleness. Dead ones are dropped whatever the
      // floor.
      bool stale = now - conn->LastUsed() > opt_.max_idle_time &&
                   total_ - int(drop.size()) > opt_.min_conns;
      if (stale || !conn->Alive())
        drop.push_back(std::move(conn));
      else
        keep.push_back(std::move(conn));
    }
    idle_.swap(keep);
    total_ -= int(drop.size());
  }
  // Every waiter is woken, since several slots may have been freed.
  if (!drop.empty()) cv_.notify_all();
}

void Pool::HealthLoop(std::stop_token st) {
  // Connecting must not hold up Close: stopping the task cancels a connect in progress.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // A stop request cancels c, which ends a dial that EnsureMin has in progress.
  std::stop_callback on_stop(st, [cancel = cancel] { cancel(); });
  std::unique_lock lk(health_mu_);
  bool first = true;
  while (!st.stop_requested()) {
    // The predicate is never true, so this returns only when the period runs out or a stop is
    // requested; the first round runs at once.
    if (!first) health_cv_.wait_for(lk, st, opt_.health_check_period, [] { return false; });
    first = false;
    if (st.stop_requested()) break;
    lk.unlock();
    CheckIdle();
    EnsureMin(c);
    if (opt_.after_health_check) opt_.after_health_check();
    lk.lock();
  }
  cancel();
}

}  // namespace pgsql
