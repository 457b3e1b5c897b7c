/*
 * Stores a sorted UID list as runs of consecutive UIDs. Each Run also records before, the count of
 * UIDs in earlier runs, so rank-to-UID, UID-to-rank and counting queries binary-search the runs
 * instead of walking every UID. AppendRun merges a new range into the last run when it is
 * adjacent, which keeps the runs maximal. Missing and Without walk the runs against another
 * ascending source in a single pass.
 */
#include "libs/osteltypes/uid_runs.h"

#include <iterator>

namespace osteltypes {

// The input is sorted only when needed, then deduplicated so a repeat counts once. For example,
// {5,3,4,9} gives the runs 3..5 (before 0) and 9..9 (before 3).
UidRuns::UidRuns(std::vector<uint64_t> uids) {
  if (!std::is_sorted(uids.begin(), uids.end())) std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  for (uint64_t u : uids) Append(u);
}

// first must be above back(). A run that starts at last+1 of the final run extends it; otherwise
// the new run's before is the count so far.
void UidRuns::AppendRun(uint64_t first, uint64_t last) {
  if (!runs_.empty() && runs_.back().last + 1 == first)
    runs_.back().last = last;
  else
    runs_.push_back({first, last, count_});
  count_ += last - first + 1;
}

uint64_t UidRuns::At(uint64_t n) const {
  // The last run that starts at or before rank n.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), n - 1,
                             [](uint64_t rank, const Run& r) { return rank < r.before; });
  const Run& r = *std::prev(it);
  return r.first + (n - 1 - r.before);
}

uint64_t UidRuns::NumOf(uint64_t uid) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), uid,
                             [](uint64_t u, const Run& r) { return u < r.first; });
  if (it == runs_.begin()) return 0;
  const Run& r = *std::prev(it);
  // NumOf(4) gives 0+1+1=2. NumOf(7) lands on 3..5, and since 7 is above 5 the result is 0.
  return uid <= r.last ? r.before + (uid - r.first) + 1 : 0;
}

uint64_t UidRuns::CountUpTo(uint64_t uid) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), uid,
                             [](uint64_t u, const Run& r) { return u < r.first; });
  if (it == runs_.begin()) return 0;
  const Run& r = *std::prev(it);
  // A UID in a gap counts the whole run before it: CountUpTo(7) gives 0+(5-3)+1=3.
  return r.before + (std::min(uid, r.last) - r.first) + 1;
}

std::vector<uint64_t> UidRuns::Missing(const UidRuns& other) const {
  std::vector<uint64_t> out;
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (const Run& r : runs_) {
    held.clear();
    // other's pieces inside this run, ascending. The gaps between them are what other lacks.
    other.Within(r.first, r.last, held);
    uint64_t next = r.first;
    for (const auto& [a, b] : held) {
      for (uint64_t u = next; u < a; ++u) out.push_back(u);
      next = b + 1;
    }
    for (uint64_t u = next; u <= r.last; ++u) out.push_back(u);
  }
  return out;
}

UidRuns UidRuns::Without(const std::vector<uint64_t>& gone) const {
  UidRuns out;
  size_t g = 0;
  for (const Run& r : runs_) {
    uint64_t first = r.first;
    while (g < gone.size() && gone[g] < first) ++g;
    for (; g < gone.size() && gone[g] <= r.last; ++g) {
      if (gone[g] < first) continue;  // a repeat
      if (gone[g] > first) out.AppendRun(first, gone[g] - 1);
      first = gone[g] + 1;
    }
    if (first <= r.last) out.AppendRun(first, r.last);
  }
  return out;
}

void UidRuns::Within(uint64_t lo, uint64_t hi,
                     std::vector<std::pair<uint64_t, uint64_t>>& out) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), lo,
                             [](uint64_t u, const Run& r) { return u < r.first; });
  // Steps back one run, since the run starting before lo may still cover lo; each run is then
  // clipped to [lo, hi].
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first <= hi; ++it) {
    const uint64_t a = std::max(lo, it->first), b = std::min(hi, it->last);
    if (a <= b) out.emplace_back(a, b);
  }
}

std::vector<uint64_t> UidRuns::All() const {
  std::vector<uint64_t> out;
  out.reserve(count_);
  ForEach([&](uint64_t u) { out.push_back(u); });
  return out;
}

}  // namespace osteltypes
