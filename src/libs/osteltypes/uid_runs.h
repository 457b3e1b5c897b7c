// A folder's UIDs as runs of consecutive ones: what a folder's state hands to a session and
// what the session keeps as its numbering. UIDs are mostly consecutive, so a large folder
// is a few pairs rather than eight bytes a message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace osteltypes {

// Ascending UIDs kept as runs of consecutive ones. A folder's UIDs are mostly consecutive,
// so a selected session of a large folder holds a few pairs, not eight bytes a message.
class UidRuns {
 public:
  UidRuns() = default;
  // uids in any order; a repeat counts once.
  explicit UidRuns(std::vector<uint64_t> uids);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t back() const { return runs_.empty() ? 0 : runs_.back().last; }
  // How many runs.
  size_t runs() const { return runs_.size(); }
  // The n-th UID, 1 <= n <= size().
  uint64_t At(uint64_t n) const;
  // The rank of the UID, from 1; 0 when it is not held.
  uint64_t NumOf(uint64_t uid) const;
  // How many held UIDs are at most uid.
  uint64_t CountUpTo(uint64_t uid) const;
  // The held UIDs that other does not hold, ascending: costs as much as the runs of both and
  // what it returns.
  std::vector<uint64_t> Missing(const UidRuns& other) const;
  // A copy without the UIDs of gone (ascending; one not held is passed over).
  UidRuns Without(const std::vector<uint64_t>& gone) const;
  // Adds a UID above back().
  void Append(uint64_t uid) { AppendRun(uid, uid); }
  // Adds the UIDs first..last, first above back().
  void AppendRun(uint64_t first, uint64_t last);
  // Calls each(uid) in ascending order.
  template <class Each>
  void ForEach(Each each) const {
    for (const Run& r : runs_)
      for (uint64_t u = r.first; u <= r.last; ++u) each(u);
  }
  // The held UIDs in [lo, hi], as ascending runs.
  void Within(uint64_t lo, uint64_t hi, std::vector<std::pair<uint64_t, uint64_t>>& out) const;
  // Every UID, ascending.
  std::vector<uint64_t> All() const;
  bool operator==(const UidRuns& o) const {
    return count_ == o.count_ && runs_.size() == o.runs_.size() &&
           std::equal(runs_.begin(), runs_.end(), o.runs_.begin(), [](const Run& a, const Run& b) {
             return a.first == b.first && a.last == b.last;
           });
  }

 private:
  struct Run {
    uint64_t first, last;
    uint64_t before;  // UIDs in the runs before this one
  };
  std::vector<Run> runs_;
  uint64_t count_ = 0;
};

}  // namespace osteltypes
