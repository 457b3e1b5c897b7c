// Bringing a folder's index back in line with its files after a crash.
//
// The rule. A message is stored when its file is in cur and its row is committed; the
// client's OK (or the queue's settling) comes only after both. The two steps cannot be one,
// so each path orders them and marks the gap:
// - APPEND (AddMsg): the file is written and synced in tmp, renamed into cur, cur synced,
//   then the row committed, then OK. A crash in the gap leaves a file in cur that no row
//   names, for a message no client was told is stored.
// - EXPUNGE: the files are removed, cur synced, then the rows deleted in one commit, then
//   the EXPUNGE responses. A crash in the gap leaves rows whose files are gone.
// - A queued copy (AddDeliveredMsg) commits its row with its delivery mark before its
//   file leaves tmp; the index's open finishes that move (Index::FinishMoves). It never
//   leaves either kind of gap.
// Each APPEND and EXPUNGE holds a pending mark in tmp through its gap: a file
// "<id>.pending", created before the first step and removed after the commit, locked
// (flock) by its writer all the while. A crash leaves the mark, unlocked, as the kernel
// drops the locks of a dead process. The index's open lists tmp anyway; only when it finds a
// mark nobody holds does the folder compare the index with cur, so a healthy open pays
// nothing for the repair. Then:
// - rows whose file is gone are dropped (the expunge is finished), except a queued copy's
//   whose file is still in tmp under its mark (its move comes after its commit);
// - files of cur that no row names are adopted as new messages with fresh UIDs: the file
//   is a whole message, synced before its rename, that its APPEND had not acknowledged.
//   Its client may send it again, but a message is never lost, and a delivered copy (which
//   always has its row first) is never taken in twice.
// An index written before these marks existed may hold either gap with nothing to show it;
// its first open here compares it with cur once, as a dead mark would have it do. So does the
// open after a read that missed the file of a row still there (fetch_eval.cpp).
// The mark is not synced: a kill keeps it, and so does a power cut where the file system
// keeps directory changes in order (a journal), since cur's sync in the gap comes after
// the mark's creation. Elsewhere a power cut may lose a mark and leave its gap as before
// this repair: a file no row names, for an APPEND never acknowledged, or a row without
// its file; never an acknowledged message lost. Syncing tmp at each APPEND to close that
// case cost a whole directory sync per message.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

namespace {

constexpr std::string_view kPendingSuffix = ".pending";

bool IsPendingName(std::string_view name) {
  return name.size() > kPendingSuffix.size() && name.ends_with(kPendingSuffix);
}

}  // namespace

Result<PendingMark> PendingMark::Make(const std::string& folder_dir) {
  const std::string tmp = Join(folder_dir, "tmp");
  PendingMark m;
  for (int attempt = 0; attempt < 3; ++attempt) {
    m.path_ = Join(tmp, NewUuidHex() + std::string(kPendingSuffix));
    m.fd_ = ::open(m.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m.fd_ < 0) return Err(SysError("create", m.path_, errno));
    if (::flock(m.fd_, LOCK_EX) != 0) return Err(SysError("lock", m.path_, errno));
    // An open that came between the creation and the lock took the mark for a dead one
    // and removed it: a new one is made.
    struct stat st {};
    if (::fstat(m.fd_, &st) != 0) return Err(SysError("stat", m.path_, errno));
    if (st.st_nlink > 0) break;
    ::close(m.fd_);
    m.fd_ = -1;
  }
  if (m.fd_ < 0) return Err(commerr::New(fmt::format("no pending mark in {}", tmp)));
  return m;
}

PendingMark::~PendingMark() {
  if (fd_ < 0) return;
  // Removed before the lock goes: nobody ever finds it unlocked while its writer lives.
  ::unlink(path_.c_str());
  ::close(fd_);
}

Error Folder::RepairAfterCrash(const ctx::Context& c) {
  // The index's open listed tmp already, and read whether a whole check is due.
  const bool full = index_->FullCheckDue();
  if (!index_->PendingMarks() && !full) return {};
  const std::string tmp = Join(path_, "tmp");
  auto files = ListDir(tmp);
  if (!files) return Trace(files.error());
  std::vector<std::pair<std::string, int>> dead;  // marks nobody holds, locked here
  auto release = [&] {
    for (auto& [path, fd] : dead) {
      ::unlink(path.c_str());
      ::close(fd);
    }
  };
  for (const auto& f : *files) {
    if (!index_->PendingMarks()) break;
    if (f.is_dir || !IsPendingName(f.name)) continue;
    const std::string path = Join(tmp, f.name);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // removed by its writer meanwhile
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // a writer at work
      continue;
    }
    dead.emplace_back(path, fd);
  }
  if (dead.empty() && !full) return {};
  Error err = Reconcile(c);
  if (!err && full) err = index_->FullCheckDone();
  // The marks go only once the index agrees with cur: a failure leaves them for the next
  // open.
  if (!err) {
    release();
  } else {
    for (auto& d : dead) ::close(d.second);
  }
  return err;
}

Error Folder::Reconcile(const ctx::Context& c) {
  const std::string cur = Join(path_, "cur");
  auto rows = index_->UidsMids();
  if (!rows) return Trace(rows.error());
  auto listed = CurListing::Read(cur);
  if (!listed) return Trace(listed.error());
  std::vector<std::string> gone;
  for (const auto& [uid, mid] : *rows)
    if ((*listed)->Find(mid).empty()) gone.push_back(mid);
  if (!gone.empty()) {
    // A queued copy's row comes before its file leaves tmp; a file renamed while cur was
    // listed may have been missed: only a row missing from a listing made after its mark
    // was looked at is dropped.
    std::erase_if(gone, [&](const std::string& mid) { return index_->CopyInTmp(mid); });
    auto again = CurListing::Read(cur);
    if (!again) return Trace(again.error());
    std::erase_if(gone, [&](const std::string& mid) { return !(*again)->Find(mid).empty(); });
  }
  if (!gone.empty()) {
    if (Error e = index_->DelInfo(gone)) return Trace(e);
    journal::Send(LOG_WARNING, fmt::format("folder {}: {} index rows whose files are gone dropped",
                                           path_, gone.size()));
  }
  const uint64_t before = rows->size() - gone.size();
  // Files of cur that no row names get their rows, as a rebuild gives them.
  if (Error e = Repair(c)) return Trace(e);
  auto after = index_->MsgCount();
  if (!after) return Trace(after.error());
  if (*after > before)
    journal::Send(LOG_WARNING,
                  fmt::format("folder {}: {} files of cur without index rows adopted as new "
                              "messages",
                              path_, *after - before));
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
