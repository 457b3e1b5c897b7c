// The message files of a folder's cur directory by message id, shared by every session of
// the process. Reading a directory of ten thousand names costs more than the rest of a
// small FETCH, so a listing is kept and used again while the directory provably did not
// change: its modification time is the same as when it was read, and that time was already
// older than the settling time when the reading began. A change after the reading then
// always gives the directory a later time, so the listing is never stale. The settling time
// covers the kernel's clock tick and the file system's time granularity: 50 ms where the
// times carry fractions of a second (such a file system keeps them to 10 ms or finer),
// 2 s where they do not. A directory changed more recently is read afresh each time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"

namespace plugins::modules::mailstorage::maildir {

class CurListing {
 public:
  // The file name of the message id; empty when cur holds none. Of two files with one id the
  // first in byte order counts.
  std::string_view Find(std::string_view mid) const;
  size_t size() const { return starts_.size(); }
  // The i-th kept name (0 <= i < size()), in message id order.
  std::string_view NameAt(size_t i) const { return names_.data() + starts_[i]; }
  // The positions (for NameAt) of the names whose flag letters hold T: marked deleted.
  const std::vector<uint32_t>& Deleted() const { return deleted_; }

  // Reads the directory (no cache).
  static commerr::Result<std::shared_ptr<const CurListing>> Read(const std::string& cur);
  // The names of base (when given) changed by changes: pairs of a message id and its name
  // now, an empty name for a removed file.
  static std::shared_ptr<const CurListing> Changed(
      const CurListing* base, const std::vector<std::pair<std::string, std::string>>& changes);

 private:
  void Add(std::string_view name);
  // Sorts, drops the later names of an id, and makes the lookups.
  void Finish();

  std::string names_;             // the kept names, each ended by '\0'
  std::vector<uint32_t> starts_;  // offsets into names_, sorted by message id
  std::vector<uint32_t> deleted_;
  // Indexes into starts_ plus one (0: an empty slot) by the hash of the id, open addressing
  // over a power of two of slots: a STORE or FETCH over a large folder looks up every
  // message, and ids are long and share their first bytes.
  std::vector<uint32_t> slots_;
};


// The listing of the cur directory, from the shared cache when it is provably current.
commerr::Result<std::shared_ptr<const CurListing>> ListCur(const std::string& cur);

// The same read afresh, never from the cache (it still serves the name hints below).
commerr::Result<std::shared_ptr<const CurListing>> ReadCur(const std::string& cur);

// The names of cur as this process last knew them, shared by its sessions: the last listing
// read of the directory, and the names this process gave message files since then (a flag
// change, a move into cur, a removal), each noted right after it was made. A command on a
// few messages finds their files by these names instead of reading a directory of a hundred
// thousand names, and proves each by using it (a stat, an open, a rename): a name another
// program changed meanwhile fails that use, and the caller reads cur then. A removal noted
// here is final, since message ids are never used again.
struct NameHint {
  enum Kind { kUnknown, kName, kRemoved } kind = kUnknown;
  std::string name;  // with kName
};
NameHint HintOf(const std::string& cur, std::string_view mid);
// The file of mid in cur is now name; an empty name: removed.
void NoteName(const std::string& cur, std::string_view mid, std::string_view name);
// Whether cur holds a file of mid: at name (when given), at the name this process last knew,
// or under any name that a reading of cur finds; another program may have renamed it to
// change its flags (a mail reader marks new mail seen by renaming "<mid>:2," to
// "<mid>:2,S"). A reading made while the file is being renamed may miss it, so it counts as
// gone only when three readings miss it; a removal this process noted is final.
commerr::Result<bool> CurHolds(const std::string& cur, std::string_view mid,
                               std::string_view name = {});
// The names marked deleted (T among their letters), by the same hints, unproved; none while
// no listing of cur is kept (none read yet, or pushed out by other folders').
std::optional<std::vector<std::string>> DeletedNames(const std::string& cur);

}  // namespace plugins::modules::mailstorage::maildir
