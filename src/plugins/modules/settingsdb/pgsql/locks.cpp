#include "plugins/modules/settingsdb/pgsql/locks.h"

#include "libs/journal/journal.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"

namespace plugins::modules::settingsdb::pgsql {

namespace {

bool Cancelled(const commerr::Error& err) {
  return commerr::Is(err, ctx::ErrCanceled) || commerr::Is(err, ctx::ErrDeadlineExceeded);
}

void DebugUnlessCancelled(const ctx::Context& c, const commerr::Error& err) {
  if (err && !Cancelled(err)) journal::Debug(c, commerr::Trace(err));
}

}  // namespace

AdvisoryLocks::~AdvisoryLocks() { ReleaseAll(); }

bool AdvisoryLocks::Held(int64_t lock_type) const {
  std::shared_lock lk(umMutex);
  return unlockMap.contains(lock_type);
}

bool AdvisoryLocks::TryLock(const ctx::Context& c, const std::string& conninfo, int64_t lock_type) {
  Reap();
  {
    std::shared_lock lk(umMutex);
    if (unlockMap.contains(lock_type)) return false;
  }
  return Take(c, conninfo, lock_type, false);
}

void AdvisoryLocks::Lock(const ctx::Context& c, const std::string& conninfo, int64_t lock_type) {
  Reap();
  // Not re-entrant, as a lock of another process: a holder that locks again waits until its
  // first hold ends.
  (void)Take(c, conninfo, lock_type, true);  // Take logs why it got no lock
}

bool AdvisoryLocks::Take(const ctx::Context& c, const std::string& conninfo, int64_t lock_type,
                         bool wait) {
  if (conninfo.empty()) {
    journal::Debug(c, commerr::Trace(ErrNotOpen));
    return false;
  }
  auto conn = ::pgsql::Conn::Open(c, conninfo);
  if (!conn) {
    DebugUnlessCancelled(c, conn.error());
    return false;
  }
  auto r = wait ? (*conn)->Exec(c, "select pg_advisory_lock($1)", {int64_t{lock_type}})
                : (*conn)->Exec(c, "select pg_try_advisory_lock($1)", {int64_t{lock_type}});
  bool granted = true;
  if (r && !wait) {
    auto b = r->Bool(0, 0);
    if (!b)
      r = commerr::Unexpected(b.error());
    else
      granted = *b;
  }
  if (!r) {
    DebugUnlessCancelled(c, r.error());
    return false;  // the connection closes here, and with it anything it held
  }
  if (!granted) return false;

  auto k = std::make_shared<Keeper>();
  auto [held, cancel] = ctx::WithCancel(c);
  k->unlock = cancel;
  k->done = k->done_promise.get_future().share();
  {
    std::lock_guard lk(tasks_mu_);
    k->id = ++next_id_;
  }
  // Recorded before the keeper starts, so that a keeper that ends at once (its holder's
  // context has already ended) still finds and removes its own entry.
  {
    std::unique_lock lk(umMutex);
    unlockMap[lock_type] = k;
  }
  std::lock_guard lk(tasks_mu_);
  k->task = std::jthread([this, k, conn = std::move(*conn), c, held = held, lock_type]() mutable {
    KeeperLoop(k, std::move(conn), c, held, lock_type);
  });
  keepers_.push_back(k);
  return true;
}

void AdvisoryLocks::KeeperLoop(std::shared_ptr<Keeper> k, std::unique_ptr<::pgsql::Conn> conn,
                               ctx::Context caller, ctx::Context held, int64_t lock_type) {
  // Held until the keeper's context ends (Unlock, or the holder's context) or the
  // connection stops answering.
  while (!held.Wait(tick_)) {
    if (commerr::Error err = conn->Ping(caller)) {
      if (!Cancelled(err)) journal::Debug(caller, commerr::Trace(err));
      break;
    }
  }
  // The holder's context may have ended; the unlock statement then has a short one of its
  // own. Closing the connection releases the lock in any case.
  auto [uc, cancel_uc] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
  if (auto r = conn->Exec(uc, "select pg_advisory_unlock($1)", {int64_t{lock_type}}); !r)
    DebugUnlessCancelled(caller, r.error());
  cancel_uc();
  conn->Close();
  {
    std::unique_lock lk(umMutex);
    auto it = unlockMap.find(lock_type);
    if (it != unlockMap.end() && it->second == k) unlockMap.erase(it);
  }
  k->unlock();
  k->done_promise.set_value();
}

void AdvisoryLocks::Unlock(const ctx::Context&, int64_t lock_type) {
  std::shared_ptr<Keeper> k;
  {
    std::shared_lock lk(umMutex);
    auto it = unlockMap.find(lock_type);
    if (it == unlockMap.end()) return;
    k = it->second;
  }
  k->unlock();
  k->done.wait();
}

void AdvisoryLocks::Reap() {
  std::vector<std::shared_ptr<Keeper>> ended;
  {
    std::lock_guard lk(tasks_mu_);
    std::erase_if(keepers_, [&](const std::shared_ptr<Keeper>& k) {
      if (k->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      ended.push_back(k);
      return true;
    });
  }
  for (auto& k : ended)
    if (k->task.joinable()) k->task.join();
}

void AdvisoryLocks::ReleaseAll() {
  std::vector<std::shared_ptr<Keeper>> all;
  {
    std::lock_guard lk(tasks_mu_);
    all.swap(keepers_);
  }
  for (auto& k : all) k->unlock();
  for (auto& k : all)
    if (k->task.joinable()) k->task.join();
}

}  // namespace plugins::modules::settingsdb::pgsql
