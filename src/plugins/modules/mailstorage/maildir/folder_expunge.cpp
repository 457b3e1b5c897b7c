// Expunging: the files of cur marked deleted are removed, then their index rows.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;

Result<std::vector<osteltypes::ImapNumUid>> Folder::ExpungeReturnNums(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  // Under the names no flag change renames a file between this listing and its removal:
  // a file that is not there to remove is really gone.
  auto lock = Lock(LockFor::kExpunge);
  if (!lock) return Err(lock.error());
  auto rows = index_->UidsMids();
  if (!rows) return Err(rows.error());
  const std::string cur = Join(path_, "cur");
  auto listed = ReadCur(cur);
  if (!listed) return Err(listed.error());
  const CurListing& files = **listed;
  std::vector<osteltypes::ImapNumUid> nums;
  std::vector<std::string> mids;
  // The files go first, then their rows in one commit: a failure between them leaves rows
  // without files, which FETCH, SEARCH and the next expunge pass over, never a message
  // whose row went while its file stayed.
  // A crash between them leaves the pending mark, and the next open drops such rows
  // (folder_repair.cpp).
  std::optional<PendingMark> pending;
  for (size_t i = 0; i < rows->size() && !c.Done(); ++i) {
    const std::string& mid = (*rows)[i].second;
    std::string_view name = files.Find(mid);
    if (name.empty() || ParseMsgName(name).letters.find('T') == std::string::npos) continue;
    const std::string file = Join(cur, name);
    if (!pending) {
      auto made = PendingMark::Make(path_);
      if (!made) return Err(made.error());
      pending.emplace(std::move(*made));
    }
    // A file another task removed already is gone all the same; one that cannot be removed
    // stays for a later expunge.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      journal::Debug(c, SysError("remove", file, errno));
      continue;
    }
    NoteName(cur, mid, "");
    nums.push_back({i + 1 - mids.size(), (*rows)[i].first});
    mids.push_back(mid);
  }
  if (mids.empty()) return nums;
  // Files gone, rows still there: the mark stays for the next open, which drops the rows.
  if (Error e = SyncCur()) {
    pending->Keep();
    return Err(e);
  }
  if (Error e = index_->DelInfo(mids)) {
    pending->Keep();
    return Err(e);
  }
  ReportUsage(c);
  return nums;
}

}  // namespace plugins::modules::mailstorage::maildir
