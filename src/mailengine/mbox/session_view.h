// A session's own numbering of its selected folder: the UIDs it has told its client about,
// in order, so that sequence number n is the n-th of them. The storage numbers messages as
// they are now; the view changes only when the session reports new messages (EXISTS) or
// removed ones (EXPUNGE), so another session's expunge never shifts this session's numbers
// in the middle of a FETCH, STORE or SEARCH (RFC 3501 section 7.4.1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/imap.h"

namespace mailengine::mbox {

// Ascending UIDs kept as runs of consecutive ones. A folder's UIDs are mostly consecutive,
// so a selected session of a large folder holds a few pairs, not eight bytes a message.
class UidRuns {
 public:
  UidRuns() = default;
  // uids ascending, without repeats.
  explicit UidRuns(const std::vector<uint64_t>& uids);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t back() const { return runs_.empty() ? 0 : runs_.back().last; }
  // The n-th UID, 1 <= n <= size().
  uint64_t At(uint64_t n) const;
  // The rank of the UID, from 1; 0 when it is not held.
  uint64_t NumOf(uint64_t uid) const;
  // Adds a UID above back().
  void Append(uint64_t uid);
  // Calls each(uid) in ascending order.
  template <class Each>
  void ForEach(Each each) const {
    for (const Run& r : runs_)
      for (uint64_t u = r.first; u <= r.last; ++u) each(u);
  }
  // The held UIDs in [lo, hi], as ascending runs.
  void Within(uint64_t lo, uint64_t hi, std::vector<std::pair<uint64_t, uint64_t>>& out) const;

 private:
  struct Run {
    uint64_t first, last;
    uint64_t before;  // UIDs in the runs before this one
  };
  std::vector<Run> runs_;
  uint64_t count_ = 0;
};

class SessionView {
 public:
  using Uids = std::vector<uint64_t>;

  // The folder as just selected.
  void Reset(Uids uids);
  size_t size() const { return uids_->size(); }
  // The UIDs; iterators made from the view keep this snapshot.
  std::shared_ptr<const UidRuns> snapshot() const { return uids_; }

  // The client's message set (sequence numbers, or UIDs when uid_form) as a UID set over the
  // messages of the view; none when it names no message of the view. A sequence set
  // naming 0 or a number above the view fails with ErrImapSyntaxError, as does a set that
  // does not parse.
  commerr::Result<std::optional<std::string>> ToUidSet(std::string_view set, bool uid_form) const;

  // Given the folder's UIDs now (ascending): the messages gone from the folder leave the
  // view, giving their session numbers in the order the EXPUNGE responses go out: from the
  // highest down, each valid when it is reported.
  Uids Expunge(const Uids& current);
  // Removes the given UIDs (an expunge this session made); their numbers as above.
  Uids Remove(const Uids& gone);
  // New messages of the folder join the view; how many.
  size_t Grow(const Uids& current);

  // SEARCH criteria with every sequence-set key written as a UID key over the view.
  commerr::Result<std::string> RewriteSearch(std::string_view criteria) const;

 private:
  std::shared_ptr<const UidRuns> uids_ = std::make_shared<const UidRuns>();
};

// Iterators that answer in the session's numbering: a value whose UID is not in the
// snapshot is left out (FETCH, STORE) or reported as not matching (SEARCH).
std::shared_ptr<osteltypes::ImapFetchIter> ViewFetchIter(
    std::shared_ptr<osteltypes::ImapFetchIter> inner, std::shared_ptr<const UidRuns> uids);
std::shared_ptr<osteltypes::ImapStoreFlagsIter> ViewStoreIter(
    std::shared_ptr<osteltypes::ImapStoreFlagsIter> inner, std::shared_ptr<const UidRuns> uids);
std::shared_ptr<osteltypes::ImapSearchIter> ViewSearchIter(
    std::shared_ptr<osteltypes::ImapSearchIter> inner, std::shared_ptr<const UidRuns> uids,
    bool uid_form);
// Iterators that hold nothing, for sets that name no message of the view.
std::shared_ptr<osteltypes::ImapFetchIter> EmptyFetchIter();
std::shared_ptr<osteltypes::ImapStoreFlagsIter> EmptyStoreIter();

}  // namespace mailengine::mbox
