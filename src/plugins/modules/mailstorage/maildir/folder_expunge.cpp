// Expunging: the files of cur marked deleted are removed, then their index rows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;

Result<std::vector<osteltypes::ImapNumUid>> Folder::ExpungeReturnNums(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  // Under the names no flag change renames a file between this look and its removal: the
  // names this process knows are the names in cur, save those another program changed.
  auto lock = Lock(LockFor::kExpunge);
  if (!lock) return Err(lock.error());
  const std::string cur = Join(path_, "cur");
  struct Gone {
    uint64_t uid;
    std::string mid;
  };
  std::vector<Gone> gone;
  // The files go first, then their rows in one commit: a failure between them leaves rows
  // without files, which FETCH, SEARCH and the next expunge pass over, never a message
  // whose row went while its file stayed.
  // A crash between them leaves the pending mark, and the next open drops such rows
  // (folder_repair.cpp).
  std::optional<PendingMark> pending;
  // Files gone, rows still there: the mark stays for the next open, which drops the rows.
  auto failed = [&](Error e) -> Result<std::vector<osteltypes::ImapNumUid>> {
    if (!gone.empty()) pending->Keep();
    return Err(e);
  };
  // The deleted files by the names known, or by a reading of cur when none are known or one
  // of them proves wrong (cur is read once at most, and what it holds is exact).
  auto known = DeletedNames(cur);
  bool read = !known;
  if (read) {
    if (auto l = ReadCur(cur); !l) return Err(l.error());
    known = DeletedNames(cur);
  }
  while (known && !c.Done()) {
    bool stale = false;
    for (const std::string& name : *known) {
      if (c.Done()) break;
      std::string mid = ParseMsgName(name).mid;
      // A file whose row is not committed yet (an APPEND in its gap) is left to it.
      auto uid = index_->UidOf(mid);
      if (!uid) return failed(uid.error());
      if (*uid == 0) continue;
      if (!pending) {
        auto made = PendingMark::Make(path_);
        if (!made) return failed(made.error());
        pending.emplace(std::move(*made));
      }
      const std::string file = Join(cur, name);
      if (::unlink(file.c_str()) != 0) {
        // A name another program changed: the rest goes by a reading of cur.
        if (errno == ENOENT && !read) {
          stale = true;
          break;
        }
        // One that cannot be removed stays for a later expunge; one gone is gone all the same.
        if (errno != ENOENT) {
          journal::Debug(c, SysError("remove", file, errno));
          continue;
        }
      }
      NoteName(cur, mid, "");
      gone.push_back({*uid, std::move(mid)});
    }
    if (!stale) break;
    read = true;
    if (auto l = ReadCur(cur); !l) return failed(l.error());
    known = DeletedNames(cur);
  }
  if (!known) return failed(commerr::New("no names known in " + cur));
  std::vector<osteltypes::ImapNumUid> nums;
  if (gone.empty()) return nums;
  // Numbered as the EXPUNGE responses go, from the lowest UID: each number counts the
  // removals reported before it. The rows are all there until the commit below.
  std::sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.uid < b.uid; });
  gone.erase(std::unique(gone.begin(), gone.end(),
                         [](const Gone& a, const Gone& b) { return a.uid == b.uid; }),
             gone.end());
  auto runs = index_->UidRuns();
  if (!runs) return failed(runs.error());
  std::vector<std::string> mids;
  for (auto& g : gone) {
    const uint64_t rank = (*runs)->NumOf(g.uid);
    nums.push_back({rank > mids.size() ? rank - mids.size() : 0, g.uid});
    mids.push_back(std::move(g.mid));
  }
  if (Error e = SyncCur()) return failed(e);
  if (Error e = index_->DelInfo(mids)) return failed(e);
  ReportUsage(c);
  return nums;
}

}  // namespace plugins::modules::mailstorage::maildir
