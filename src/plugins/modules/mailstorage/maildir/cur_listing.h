// The message files of a folder's cur directory by message id, shared by every session of
// the process. Reading a directory of ten thousand names costs more than the rest of a
// small FETCH, so a listing is kept and used again while the directory provably did not
// change: its modification time is the same as when it was read, and that time was already
// older than kSettle when the reading began. A change after the reading then always gives
// the directory a later time, whatever the granularity of the file system's clock (up to
// kSettle), so the listing is never stale. A directory changed within the last kSettle is
// read afresh each time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"

namespace plugins::modules::mailstorage::maildir {

class CurListing {
 public:
  // The file name of the message id; empty when cur holds none. Of two files with one id the
  // first in byte order counts.
  std::string_view Find(std::string_view mid) const;
  size_t size() const { return starts_.size(); }

  // Reads the directory (no cache).
  static commerr::Result<std::shared_ptr<const CurListing>> Read(const std::string& cur);

 private:
  std::string_view At(size_t i) const;
  std::string names_;             // the kept names, each ended by '\0'
  std::vector<uint32_t> starts_;  // offsets into names_, sorted by message id
};

// How long a directory must have been unchanged before its listing is kept.
inline constexpr int64_t kCurSettleSeconds = 2;

// The listing of the cur directory, from the shared cache when it is provably current.
commerr::Result<std::shared_ptr<const CurListing>> ListCur(const std::string& cur);

}  // namespace plugins::modules::mailstorage::maildir
