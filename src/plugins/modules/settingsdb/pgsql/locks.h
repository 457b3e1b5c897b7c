// Advisory locks of the PostgreSQL settings database. A lock is a session-level advisory
// lock of the database, held by a connection of its own, so every node that shares the
// database sees it. A keeper task per held lock checks that connection and releases the
// lock when Unlock asks, when the holder's context ends, or when the connection dies.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/pgsql/conn.h"

namespace plugins::modules::settingsdb::pgsql {

class AdvisoryLocks {
 public:
  explicit AdvisoryLocks(std::chrono::milliseconds keeper_tick) : tick_(keeper_tick) {}
  // Ends every keeper (releasing its lock) and waits for them.
  ~AdvisoryLocks();

  // Takes the lock without waiting; false when it is held (by this process: no statement
  // is sent) or cannot be asked for.
  bool TryLock(const ctx::Context& c, const std::string& conninfo, int64_t lock_type);
  // Waits until the lock is granted or c ends (then it returns without the lock).
  void Lock(const ctx::Context& c, const std::string& conninfo, int64_t lock_type);
  // Releases a lock of this process and waits until it is released.
  void Unlock(const ctx::Context& c, int64_t lock_type);
  // Ends every keeper and waits for them.
  void ReleaseAll();
  bool Held(int64_t lock_type) const;

 private:
  // One held lock (unlockStruct).
  struct Keeper {
    uint64_t id = 0;
    ctx::CancelFunc unlock;           // ends the keeper's context
    std::shared_future<void> done;    // ready once the lock is released and forgotten
    std::promise<void> done_promise;  // marked by the keeper only
    std::jthread task;
  };

  // Opens the lock's own connection (connect4lock) and runs the lock statement on it; on
  // success starts its keeper. false when not granted or failed.
  bool Take(const ctx::Context& c, const std::string& conninfo, int64_t lock_type, bool wait);
  void KeeperLoop(std::shared_ptr<Keeper> k, std::unique_ptr<::pgsql::Conn> conn,
                  ctx::Context caller, ctx::Context held, int64_t lock_type);
  // Joins keepers that have ended.
  void Reap();

  const std::chrono::milliseconds tick_;
  mutable std::shared_mutex umMutex;
  std::map<int64_t, std::shared_ptr<Keeper>> unlockMap;
  std::mutex tasks_mu_;  // guards keepers_ and next_id_
  std::vector<std::shared_ptr<Keeper>> keepers_;
  uint64_t next_id_ = 0;
};

}  // namespace plugins::modules::settingsdb::pgsql
