// A fixed set of connections to one database file, handed out one caller at a time.
// A caller waits for a free connection until its context ends or the pool is closed.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/sqlite/db.h"

namespace sqlite {

// "pool is empty": no connection could be had (context ended, or the pool is closed).
extern const commerr::Error ErrPoolEmpty;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Runs on every new connection before it is handed out; a failure fails the pool.
  using PrepareFn = std::function<Error(Db&)>;

  // Opens size connections to path at once.
  static Result<std::shared_ptr<Pool>> Open(const std::string& path, int size,
                                            const Options& o = {}, PrepareFn prepare = {});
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

  // A free connection; none when the context ends first or the pool is closed.
  // The context must outlive the lease.
  std::optional<Lease> Take(const ctx::Context& c);
  // Closes the free connections at once and the leased ones when they come back; waiting
  // callers get none. Returns the first close failure.
  Error Close();
  bool Closed() const;
  int Size() const { return size_; }

 private:
  Pool() = default;
  void Put(std::unique_ptr<Db> db);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> idle_;
  bool closed_ = false;
  int size_ = 0;
  std::function<void()> on_wait_;
};

}  // namespace sqlite
