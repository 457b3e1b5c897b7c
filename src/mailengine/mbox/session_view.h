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
#include "libs/osteltypes/uid_runs.h"

namespace mailengine::mbox {

using osteltypes::UidRuns;

class SessionView {
 public:
  using Uids = std::vector<uint64_t>;

  // The folder as just selected.
  void Reset(std::shared_ptr<const UidRuns> uids);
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
  Uids Expunge(const UidRuns& current);
  // Removes the given UIDs (an expunge this session made); their numbers as above.
  Uids Remove(const Uids& gone);
  // New messages of the folder join the view; how many.
  size_t Grow(const UidRuns& current);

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
