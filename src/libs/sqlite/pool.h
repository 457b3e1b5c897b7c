// Connections to one database file, handed out one caller at a time. When every connection
// is leased, the pool opens another, up to its bound; at the bound a caller waits for a free
// connection until its context ends or the pool is closed. Once the rush is over (see
// Options::shrink_after) the pool closes what it opened beyond its first connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/sqlite/db.h"

namespace sqlite {

// "pool is empty": no connection could be had (context ended, or the pool is closed).
extern const commerr::Error ErrPoolEmpty;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Runs on every new connection before it is handed out; a failure fails the pool.
  using PrepareFn = std::function<Error(Db&)>;

  // Opens size connections to path at once; Take opens more, up to grow_to in all (no more
  // than size when grow_to is smaller).
  static Result<std::shared_ptr<Pool>> Open(const std::string& path, int size,
                                            const Options& o = {}, PrepareFn prepare = {},
                                            int grow_to = 0);
  ~Pool();

  // One connection, given back to the pool when the lease is dropped. While leased, the
  // connection's waits for locks end with the caller's context.
  class Lease {
   public:
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Db* operator->() const { return db_.get(); }
    Db& operator*() const { return *db_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Db> db)
        : pool_(std::move(pool)), db_(std::move(db)) {}
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Db> db_;
  };

  // A free connection, or a new one below the bound; none when the context ends first or
  // the pool is closed.
  // The context must outlive the lease.
  std::optional<Lease> Take(const ctx::Context& c);
  // Closes the free connections at once and the leased ones when they come back; waiting
  // callers get none. Returns the first close failure.
  Error Close();
  bool Closed() const;
  // The connections opened so far (leased or free).
  int Size() const;

 private:
  Pool() = default;
  void Put(std::unique_ptr<Db> db);
  Result<std::unique_ptr<Db>> OpenOne() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> idle_;
  bool closed_ = false;
  int size_ = 0;                                        // opened or being opened
  int base_ = 0;                                        // opened at once, and kept
  int max_size_ = 0;                                    // the bound of size_
  std::chrono::steady_clock::time_point last_short_{};  // a Take last found none free
  std::string path_;
  Options options_;
  PrepareFn prepare_;
  std::function<void()> on_wait_;
};

}  // namespace sqlite
