#include "libs/sqlite/pool.h"

#include <algorithm>

namespace sqlite {

const commerr::Error ErrPoolEmpty = commerr::New("pool is empty");

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& path, int size, const Options& o,
                                         PrepareFn prepare, int grow_to) {
  if (size < 1) return commerr::Unexpected(commerr::New("pool size must be at least 1"));
  std::shared_ptr<Pool> p(new Pool());
  p->size_ = size;
  p->base_ = size;
  p->max_size_ = std::max(size, grow_to);
  p->path_ = path;
  p->options_ = o;
  p->prepare_ = std::move(prepare);
  p->on_wait_ = o.on_wait;
  for (int i = 0; i < size; ++i) {
    auto db = p->OpenOne();
    if (!db) return commerr::Unexpected(db.error());
    p->idle_.push_back(std::move(*db));
  }
  return p;
}

Result<std::unique_ptr<Db>> Pool::OpenOne() const {
  auto db = Db::Open(path_, options_);
  if (!db) return commerr::Unexpected(db.error());
  if (prepare_)
    if (Error err = prepare_(**db)) return commerr::Unexpected(err);
  return db;
}

int Pool::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

Pool::~Pool() { (void)Close(); }  // nobody to tell: Close first to see the error

Pool::Lease::~Lease() {
  if (!db_) return;
  db_->SetContext(nullptr);
  pool_->Put(std::move(db_));
}

void Pool::Put(std::unique_ptr<Db> db) {
  {
    std::lock_guard lk(mu_);
    bool spare =
        size_ > base_ && std::chrono::steady_clock::now() - last_short_ >= options_.shrink_after;
    if (!closed_ && !spare) {
      idle_.push_back(std::move(db));
      cv_.notify_one();
      return;
    }
    if (spare) --size_;
  }
  (void)db->Close();  // nobody to tell: a spare, or the pool's own Close has returned already
}

std::optional<Pool::Lease> Pool::Take(const ctx::Context& c) {
  auto lease = [&](std::unique_ptr<Db> db) -> std::optional<Lease> {
    db->SetContext(&c);
    return Lease(shared_from_this(), std::move(db));
  };
  auto take = [&]() -> std::optional<Lease> {
    std::unique_ptr<Db> db = std::move(idle_.back());
    idle_.pop_back();
    return lease(std::move(db));
  };
  if (c.Done()) return std::nullopt;
  {
    std::unique_lock lk(mu_);
    if (closed_) return std::nullopt;
    if (!idle_.empty()) return take();
    last_short_ = std::chrono::steady_clock::now();
    // A new connection rather than a wait: the holders may be threads that lost their CPU,
    // and with many more callers than connections every handover would cost a wake-up.
    if (size_ < max_size_) {
      ++size_;  // its place, kept while it is opened without the lock
      lk.unlock();
      auto db = OpenOne();
      lk.lock();
      if (db && !closed_) return lease(std::move(*db));
      --size_;
      if (db) {
        lk.unlock();
        (void)(*db)->Close();  // nobody to tell: the pool's own Close has returned already
        return std::nullopt;
      }
      // Not opened: a connection given back serves as well.
    }
  }
  // Slow path: wake up when the context ends, too. Registered without holding mu_, since
  // an already ended context runs the callback at once.
  auto reg = c.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !idle_.empty() || c.Done(); };
  if (!ready() && on_wait_) on_wait_();
  cv_.wait(lk, ready);
  if (closed_ || idle_.empty()) return std::nullopt;
  return take();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Db>> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  cv_.notify_all();
  Error first;
  for (auto& db : idle) {
    Error err = db->Close();
    if (err && !first) first = err;
  }
  return first;
}

bool Pool::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace sqlite
