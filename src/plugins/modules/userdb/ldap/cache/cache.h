// The caches of the LDAP user database: text keys, one value each, a lifetime per entry set
// when it is stored. A lookup never prolongs an entry and never returns an expired one.
// Every lookup and store first drops all entries whose lifetime has ended, so memory follows
// the entries alive now, not every key ever stored (many distinct wrong passwords, say).
// Safe for concurrent use; the clock is injectable for tests.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/osteltypes/records.h"

namespace plugins::modules::userdb::ldap::cache {

using TimePoint = std::chrono::steady_clock::time_point;
using Clock = std::function<TimePoint()>;
inline TimePoint SteadyNow() { return std::chrono::steady_clock::now(); }

template <class V>
class Cache {
 public:
  explicit Cache(Clock now) : now_(std::move(now)) {}

  std::optional<V> Get(const std::string& key) {
    std::lock_guard lk(mu_);
    const TimePoint now = now_();
    Purge(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  void Set(const std::string& key, V value, std::chrono::seconds ttl) {
    std::lock_guard lk(mu_);
    const TimePoint now = now_();
    Purge(now);
    const TimePoint expires = now + ttl;
    entries_.insert_or_assign(key, Entry{std::move(value), expires});
    expiry_.push_back({expires, key});
    std::push_heap(expiry_.begin(), expiry_.end(), std::greater<Due>());
  }

  // Live and not yet purged entries.
  size_t Len() {
    std::lock_guard lk(mu_);
    Purge(now_());
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    TimePoint expires;
  };
  using Due = std::pair<TimePoint, std::string>;

  void Purge(TimePoint now) {
    bool purged = false;
    while (!expiry_.empty() && expiry_.front().first <= now) {
      auto it = entries_.find(expiry_.front().second);
      // A key stored again later has a later lifetime; only its own record removes it.
      if (it != entries_.end() && it->second.expires <= now) {
        entries_.erase(it);
        ++dropped_since_trim_;
      }
      std::pop_heap(expiry_.begin(), expiry_.end(), std::greater<Due>());
      expiry_.pop_back();
      purged = true;
    }
    // Neither container gives memory back by itself when it empties.
    if (purged && expiry_.size() < expiry_.capacity() / 4) expiry_.shrink_to_fit();
    if (purged && entries_.bucket_count() > 4 * entries_.size() + 64) entries_.rehash(0);
    // The allocator keeps what was freed for reuse; after a flood of entries (a password
    // guessing run leaves one per guess) hand it back to the system.
    if (dropped_since_trim_ >= kTrimAfter) {
      dropped_since_trim_ = 0;
      malloc_trim(0);
    }
  }

  static constexpr size_t kTrimAfter = 50000;

  const Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<Due> expiry_;  // a min-heap on the end of each lifetime
  size_t dropped_since_trim_ = 0;
};

// Global-address-list answers: for one address a list of exactly one element (null when
// the address has no entry), for the whole list every entry.
using GALList = std::vector<std::shared_ptr<const osteltypes::GALObjectInfo>>;

// The nine caches of the plugin, made empty at the start of every pass.
struct Holder {
  explicit Holder(const Clock& now = SteadyNow)
      : AuthCache(now), UbeCache(now), EaCache(now), NeCache(now), UqCache(now),
        GroupListCache(now), UserIsMemberOfCache(now), UserGroupsCache(now), GALCache(now) {}

  Cache<bool> AuthCache;
  Cache<std::string> UbeCache;
  Cache<std::vector<std::string>> EaCache;
  Cache<std::string> NeCache;
  Cache<int64_t> UqCache;
  Cache<std::vector<std::string>> GroupListCache;
  Cache<bool> UserIsMemberOfCache;
  Cache<std::vector<std::string>> UserGroupsCache;
  Cache<GALList> GALCache;
};

}  // namespace plugins::modules::userdb::ldap::cache
