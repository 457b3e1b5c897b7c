// In-process locks of the SQLite settings database: one lock per lock type, held until
// Unlock or until the context under which it was taken ends. The file plays no part;
// the locks bind only the callers of this process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "libs/ctx/context.h"

namespace plugins::modules::settingsdb::sqlite {

class LockRegistry : public std::enable_shared_from_this<LockRegistry> {
 public:
  // Waits until the type's lock is free, then holds it.
  void Lock(const ctx::Context& c, int64_t lock_type);
  // Holds the type's lock when it is free; false at once when it is held.
  bool TryLock(const ctx::Context& c, int64_t lock_type);
  // Releases the type's lock if it is held, whoever took it.
  void Unlock(const ctx::Context& c, int64_t lock_type);
  bool IsLocked(int64_t lock_type) const;

 private:
  // One per lock type ever used (locksStruct).
  struct Entry {
    bool held = false;
    // Tells acquisitions apart, so that the end of an old one never frees a newer one.
    uint64_t acquisition = 0;
    ctx::Context acq_ctx;    // the context of the current acquisition
    ctx::CancelFunc unlock;  // ends acq_ctx
    ctx::CancelRegistration watch;
    std::condition_variable freed;
  };

  std::shared_ptr<Entry> Find(int64_t lock_type);  // locksMutex held
  // Marks the lock held by a new acquisition; locksMutex held. Returns its number.
  uint64_t Acquire(Entry& e, const ctx::Context& c);
  // Releases the lock when the acquisition's context ends; locksMutex not held.
  void Watch(const std::shared_ptr<Entry>& e, uint64_t acquisition, const ctx::Context& acq);
  void Expired(const std::shared_ptr<Entry>& e, uint64_t acquisition);

  mutable std::mutex locksMutex;
  std::map<int64_t, std::shared_ptr<Entry>> locks;
};

}  // namespace plugins::modules::settingsdb::sqlite
