#include "plugins/modules/settingsdb/sqlite/locks.h"

namespace plugins::modules::settingsdb::sqlite {

std::shared_ptr<LockRegistry::Entry> LockRegistry::Find(int64_t lock_type) {
  auto& e = locks[lock_type];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

uint64_t LockRegistry::Acquire(Entry& e, const ctx::Context& c) {
  auto [acq, cancel] = ctx::WithCancel(c);
  e.held = true;
  e.acq_ctx = acq;
  e.unlock = std::move(cancel);
  return ++e.acquisition;
}

void LockRegistry::Watch(const std::shared_ptr<Entry>& e, uint64_t acquisition,
                         const ctx::Context& acq) {
  std::weak_ptr<LockRegistry> self = weak_from_this();
  std::weak_ptr<Entry> entry = e;  // the entry holds the context: no cycle through it
  // An acquisition whose context has already ended is released right here.
  ctx::CancelRegistration reg = acq.OnCancel([self, entry, acquisition] {
    auto r = self.lock();
    auto en = entry.lock();
    if (r && en) r->Expired(en, acquisition);
  });
  std::unique_lock lk(locksMutex);
  if (e->held && e->acquisition == acquisition) {
    e->watch = std::move(reg);
    return;
  }
  lk.unlock();  // reg is dropped outside the lock
}

void LockRegistry::Expired(const std::shared_ptr<Entry>& e, uint64_t acquisition) {
  ctx::CancelRegistration old;
  ctx::CancelFunc unlock;
  {
    std::lock_guard lk(locksMutex);
    if (!e->held || e->acquisition != acquisition) return;
    e->held = false;
    e->acq_ctx = ctx::Context();
    unlock = std::move(e->unlock);
    old = std::move(e->watch);
  }
  e->freed.notify_all();
}

void LockRegistry::Lock(const ctx::Context& c, int64_t lock_type) {
  std::unique_lock lk(locksMutex);
  auto e = Find(lock_type);
  // The wait releases locksMutex, so other types and TryLock/Unlock are never delayed.
  e->freed.wait(lk, [&] { return !e->held; });
  uint64_t n = Acquire(*e, c);
  ctx::Context acq = e->acq_ctx;
  lk.unlock();
  Watch(e, n, acq);
}

bool LockRegistry::TryLock(const ctx::Context& c, int64_t lock_type) {
  std::unique_lock lk(locksMutex);
  auto e = Find(lock_type);
  if (e->held) return false;
  uint64_t n = Acquire(*e, c);
  ctx::Context acq = e->acq_ctx;
  lk.unlock();
  Watch(e, n, acq);
  return true;
}

void LockRegistry::Unlock(const ctx::Context&, int64_t lock_type) {
  ctx::CancelFunc unlock;
  ctx::CancelRegistration watch;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lk(locksMutex);
    auto it = locks.find(lock_type);
    if (it == locks.end() || !it->second->held) return;
    e = it->second;
    e->held = false;
    e->acq_ctx = ctx::Context();
    unlock = std::move(e->unlock);
    watch = std::move(e->watch);
  }
  e->freed.notify_all();
  // Ends the acquisition's context; its watcher finds the lock released (or held by a
  // newer acquisition) and leaves it alone.
  if (unlock) unlock();
}

bool LockRegistry::IsLocked(int64_t lock_type) const {
  std::lock_guard lk(locksMutex);
  auto it = locks.find(lock_type);
  return it != locks.end() && it->second->held;
}

}  // namespace plugins::modules::settingsdb::sqlite
