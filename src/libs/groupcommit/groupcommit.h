// Group commits: writers that reach a store at the same time share one commit (one sync of
// its log) instead of queueing for a commit each. The first writer to find no commit under
// way leads: it takes the writers waiting (itself among them) and commits for all of them;
// each writer returns with its own answer once a commit that took it has ended. A leader
// that throws still answers the writers it took (ErrLeaderFailed) and lets the next commit
// begin, so no writer waits for a commit that will never end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/commerr/error.h"

namespace groupcommit {

using commerr::Error;

// "group commit failed": the leader of the commit that took the member threw.
extern const Error ErrLeaderFailed;
// "not taken in time": the member's deadline passed before any commit took it.
extern const Error ErrNotTaken;

template <class T>
class Group {
 public:
  // A member of a commit and the answer its writer gets.
  struct Member {
    T* item;
    Error err;  // the member's own failure; the commit's failure is given to the others
  };
  // Handed to a commit: Release lets the next commit begin while this one goes on (its
  // writers still wait for its end).
  class Leader {
   public:
    void Release() {
      if (released_) return;
      released_ = true;
      std::lock_guard lk(group_.mu_);
      group_.committing_ = false;
      group_.WakeNext();
    }

   private:
    friend class Group;
    explicit Leader(Group& g) : group_(g) {}
    Group& group_;
    bool released_ = false;
  };
  // Makes one commit of the batch; its failure is every member's answer that has none of
  // its own.
  using Commit = std::function<Error(std::vector<Member>& batch, Leader& leader)>;
  // Whether next joins a batch that holds batch already (never asked for the first).
  using Fits = std::function<bool(const std::vector<Member>& batch, const T& next)>;

  explicit Group(Fits fits = {}) : fits_(std::move(fits)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs in the leader before it takes the batch, without the group's lock: writers that
  // arrive meanwhile (while it waits for its connection, say) join its batch.
  using Ready = std::function<void()>;

  // Queues item and returns its answer once a commit that took it has ended, made by this
  // writer or by another. With a deadline, a member that no commit took by then leaves the
  // queue with ErrNotTaken. An exception of commit (or ready) reaches the writer that led.
  Error Join(T& item, const Commit& commit, const Ready& ready = {},
             std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    Waiter me(&item);
    std::unique_lock lk(mu_);
    queue_.push_back(&me);
    while (!me.done) {
      if (committing_ || me.taken) {
        if (!deadline || me.taken) {
          me.cv.wait(lk);
        } else if (me.cv.wait_until(lk, *deadline) == std::cv_status::timeout && !me.taken &&
                   !me.done) {
          std::erase(queue_, &me);
          WakeNext();  // it may have been woken to lead
          return ErrNotTaken;
        }
        continue;
      }
      try {
        Lead(lk, commit, ready);
      } catch (...) {
        // Left out of its own batch (which failed), it leaves the queue with the throw.
        std::erase(queue_, &me);
        WakeNext();
        throw;
      }
    }
    return me.err;
  }

  // Whether a commit is under way (and not released).
  bool Busy() {
    std::lock_guard lk(mu_);
    return committing_;
  }
  // Members queued and not yet taken by a commit.
  size_t Waiting() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(T* i) : item(i) {}
    T* item;
    std::condition_variable cv;  // its writer waits here, for its answer or its turn to lead
    bool taken = false;
    bool done = false;
    Error err;
  };

  // Wakes the writer at the head of the queue to lead the next commit: only that one, as
  // waking every waiter at each commit costs more than the commit once there are many.
  void WakeNext() {
    if (!committing_ && !queue_.empty()) queue_.front()->cv.notify_one();
  }

  // Called with mu_ held; returns with it held.
  void Lead(std::unique_lock<std::mutex>& lk, const Commit& commit, const Ready& ready) {
    committing_ = true;
    std::vector<Waiter*> took;
    std::vector<Member> batch;
    Leader leader(*this);
    // Answers the batch however the commit ends: a throw fails every member.
    struct Answer {
      Group& g;
      std::unique_lock<std::mutex>& lk;
      std::vector<Waiter*>& took;
      std::vector<Member>& batch;
      Leader& leader;
      Error err = ErrLeaderFailed;
      ~Answer() {
        if (!lk.owns_lock()) lk.lock();
        for (size_t i = 0; i < took.size(); ++i) {
          took[i]->err = batch[i].err ? batch[i].err : err;
          took[i]->done = true;
          took[i]->cv.notify_one();
        }
        if (!leader.released_) g.committing_ = false;
        g.WakeNext();
      }
    } answer{*this, lk, took, batch, leader};
    if (ready) {
      lk.unlock();
      ready();
      lk.lock();
    }
    while (!queue_.empty() && (batch.empty() || !fits_ || fits_(batch, *queue_.front()->item))) {
      Waiter* w = queue_.front();
      queue_.pop_front();
      w->taken = true;
      took.push_back(w);
      batch.push_back({w->item, {}});
    }
    lk.unlock();
    answer.err = commit(batch, leader);
  }

  std::mutex mu_;
  std::deque<Waiter*> queue_;  // not yet taken, in arrival order
  bool committing_ = false;
  const Fits fits_;
};

// The groups of several stores by key, each made at its first use and dropped once unused.
template <class K, class T>
class Groups {
 public:
  explicit Groups(typename Group<T>::Fits fits = {}) : fits_(std::move(fits)) {}

  std::shared_ptr<Group<T>> For(const K& key) {
    std::lock_guard lk(mu_);
    if (groups_.size() > kSweepAbove)
      std::erase_if(groups_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = groups_[key];
    auto g = slot.lock();
    if (!g) slot = g = std::make_shared<Group<T>>(fits_);
    return g;
  }

 private:
  static constexpr size_t kSweepAbove = 1024;
  std::mutex mu_;
  std::map<K, std::weak_ptr<Group<T>>> groups_;
  const typename Group<T>::Fits fits_;
};

}  // namespace groupcommit
