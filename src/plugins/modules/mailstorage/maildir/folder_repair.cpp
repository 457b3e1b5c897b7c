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
// "<id>.pending", made before the first step and removed after the commit, locked (flock)
// by its writer all the while; it is locked before it gets its name, so that no one ever
// finds a live writer's mark unlocked. A crash leaves the mark, unlocked, as the kernel
// drops the locks of a dead process. A crash while a mark was being made ("<id>.making",
// before its lock and its name) leaves no gap behind it; an open removes such a file once
// nobody holds it and it is a minute old. The index's open lists tmp anyway; only when it
// finds a mark nobody holds does the folder compare the index with cur, so a healthy open
// pays nothing for the repair. Then:
// - rows whose file is gone are dropped (the expunge is finished), except a queued copy's
//   whose file is still in tmp under its mark (its move comes after its commit);
// - files of cur that no row names are adopted as new messages with fresh UIDs: the file
//   is a whole message, synced before its rename, that its APPEND had not acknowledged.
//   Its client may send it again, but a message is never lost, and a delivered copy (which
//   always has its row first) is never taken in twice.
// An index written before these marks existed may hold either gap with nothing to show it;
// its first open here compares it with cur once, as a dead mark would have it do. So does the
// open after a read that missed the file of a row still there (fetch_eval.cpp).
//
// The compare must see only what crashes left, never a writer at work, so the writers of cur
// hold the folder's locks (flock on its directories):
// - the gate, cur: APPEND and EXPUNGE hold it shared through their gaps, a repair alone;
// - the door, tmp: a writer passes it shared on the way to the gate, and a repair shuts it
//   while it waits for the gate, so that writers coming one after another never keep it out;
// - the names, the folder directory: one holder at a time, each task that renames message
//   files (flag changes) or removes them (EXPUNGE). A reading of cur made during a rename
//   may miss the renamed file; under the names nobody renames, so a reading made there finds
//   every file that is in cur (ExactCurFiles), and a file it misses is really gone. Each
//   rename and removal is noted before the names go (NoteName), so under them a name this
//   process knows is the file's name in cur, unless another program changed it; the stat,
//   rename or removal that uses the name proves that, and a name not known, or proved
//   wrong, has the command read cur.
// A repair takes all three, and waits a bounded time for them: a folder busy beyond that
// opens as it is and is repaired at a later open.
//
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
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

namespace {

constexpr std::string_view kPendingSuffix = ".pending";
// A mark being made, before it is locked and named.
constexpr std::string_view kMakingSuffix = ".making";
// How old an unlocked mark being made must be before an open removes it.
constexpr auto kMakingAge = std::chrono::minutes(1);
// How long a repair waits for the writers at work to finish.
constexpr auto kRepairWait = std::chrono::seconds(10);

bool IsPendingName(std::string_view name) {
  return name.size() > kPendingSuffix.size() && name.ends_with(kPendingSuffix);
}

int OpenDir(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// flock(fd, op), waiting; with a deadline, trying until it passes.
bool Flock(int fd, int op, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  while (true) {
    if (::flock(fd, deadline ? op | LOCK_NB : op) == 0) return true;
    if (errno != EINTR && errno != EWOULDBLOCK) return false;
    if (deadline && errno == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace

Result<PendingMark> PendingMark::Make(const std::string& folder_dir) {
  const std::string tmp = Join(folder_dir, "tmp");
  for (int attempt = 0;; ++attempt) {
    const std::string id = NewUuidHex();
    const std::string making = Join(tmp, id + std::string(kMakingSuffix));
    PendingMark m;
    m.fd_ = ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m.fd_ < 0) return Err(SysError("create", making, errno));
    auto failed = [&](const char* op, const std::string& path) -> Result<PendingMark> {
      const int err = errno;
      ::unlink(making.c_str());
      return Err(SysError(op, path, err));
    };
    if (!Flock(m.fd_, LOCK_EX)) return failed("lock", making);
    m.path_ = Join(tmp, id + std::string(kPendingSuffix));
    if (::rename(making.c_str(), m.path_.c_str()) == 0) return m;
    // Removed as a dead writer's before this one locked it (RemoveDeadMakings): made anew.
    if (errno == ENOENT && attempt < 2) {
      m.path_.clear();
      continue;
    }
    return failed("rename", making);
  }
}

PendingMark::~PendingMark() {
  if (fd_ < 0) return;
  // Removed before the lock goes: nobody ever finds it unlocked while its writer lives.
  ::unlink(path_.c_str());
  ::close(fd_);
}

void PendingMark::Keep() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FolderLock::FolderLock(FolderLock&& o) noexcept
    : folder_(std::exchange(o.folder_, nullptr)),
      gate_(std::exchange(o.gate_, -1)),
      names_(std::exchange(o.names_, -1)) {}

FolderLock::~FolderLock() {
  // Closing the directory drops its lock.
  if (names_ >= 0) {
    ::close(names_);
    if (folder_) folder_->holds_names_ = false;
  }
  if (gate_ >= 0) {
    ::close(gate_);
    if (folder_) folder_->holds_gate_ = false;
  }
}

Result<FolderLock> Folder::Lock(LockFor what) {
  FolderLock l;
  l.folder_ = this;
  const bool repair = what == LockFor::kRepair;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (repair) deadline = std::chrono::steady_clock::now() + kRepairWait;
  auto open_dir = [&](const std::string& dir, int& fd) -> Error {
    fd = OpenDir(dir);
    return fd < 0 ? SysError("open", dir, errno) : Error();
  };
  if (what != LockFor::kNames && !holds_gate_) {
    const std::string tmp = Join(path_, "tmp"), cur = Join(path_, "cur");
    int door = -1;
    if (Error e = open_dir(tmp, door)) return Err(e);
    Error err;
    if (!Flock(door, repair ? LOCK_EX : LOCK_SH, deadline))
      err = errno == EWOULDBLOCK ? ErrImapMailboxBusy : SysError("lock", tmp, errno);
    else if (!(err = open_dir(cur, l.gate_)) &&
             !Flock(l.gate_, repair ? LOCK_EX : LOCK_SH, deadline))
      err = errno == EWOULDBLOCK ? ErrImapMailboxBusy : SysError("lock", cur, errno);
    ::close(door);  // a writer holds the gate now; a repair holds it alone
    if (err) return Err(err);
    holds_gate_ = true;
  }
  if (what != LockFor::kAppend && !holds_names_) {
    if (Error e = open_dir(path_, l.names_)) return Err(e);
    if (!Flock(l.names_, LOCK_EX, deadline))
      return Err(errno == EWOULDBLOCK ? ErrImapMailboxBusy : SysError("lock", path_, errno));
    holds_names_ = true;
  }
  return l;
}

Result<std::shared_ptr<const CurListing>> Folder::ExactCurFiles() {
  auto names = Lock(LockFor::kNames);
  if (!names) return Err(names.error());
  // A kept listing is one of a directory that has not changed since: exact too.
  return ListCur(Join(path_, "cur"));
}

namespace {

// The marks a crash cut short while they were being made, which no gap goes with: each one
// unlocked and older than kMakingAge. A writer locks its mark right after making it, so an
// unlocked one is dead; one whose writer has not locked it yet is that young, and should
// such a writer still lose it, it makes another (PendingMark::Make).
void RemoveDeadMakings(const ctx::Context& c, const std::string& tmp) {
  auto files = ListDir(tmp);
  if (!files) {
    journal::Debug(c, Trace(files.error()));
    return;
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& f : *files) {
    if (f.is_dir || !f.name.ends_with(kMakingSuffix)) continue;
    const std::string path = Join(tmp, f.name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // made into a pending mark meanwhile
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
        std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) + kMakingAge < now &&
        ::unlink(path.c_str()) == 0)
      journal::Debug(c, fmt::format("dead mark {} removed", path));
    ::close(fd);
  }
}

}  // namespace

Error Folder::RepairAfterCrash(const ctx::Context& c) {
  if (index_->MakingMarks()) RemoveDeadMakings(c, Join(path_, "tmp"));
  // The index's open listed tmp already, and read whether a whole check is due.
  const bool full = index_->FullCheckDue();
  if (!index_->PendingMarks() && !full) return {};
  const std::string tmp = Join(path_, "tmp");
  std::vector<std::pair<std::string, int>> dead;  // marks nobody holds, locked here
  auto release = [&](bool remove) {
    for (auto& [path, fd] : dead) {
      if (remove) ::unlink(path.c_str());
      ::close(fd);
    }
    dead.clear();
  };
  // The marks of tmp that nobody holds, locked; with made, also the leftovers of marks a
  // crash cut short while they were being made, which no gap goes with.
  auto find_dead = [&](bool made) -> Error {
    auto files = ListDir(tmp);
    if (!files) return Trace(files.error());
    for (const auto& f : *files) {
      if (f.is_dir) continue;
      const bool making = made && f.name.ends_with(kMakingSuffix);
      if (!IsPendingName(f.name) && !making) continue;
      const std::string path = Join(tmp, f.name);
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;  // removed by its writer meanwhile
      // Locked: a writer at work. Unlinked: a writer that finished between this open and
      // this lock.
      struct stat st {};
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      if (making) {
        ::unlink(path.c_str());
        ::close(fd);
        continue;
      }
      dead.emplace_back(path, fd);
    }
    return {};
  };
  if (!full) {
    if (Error e = find_dead(false)) return e;
    if (dead.empty()) return {};
    release(false);
  }
  auto lock = Lock(LockFor::kRepair);
  if (!lock) return Trace(lock.error());
  // With every writer kept out, a mark still there is a dead writer's.
  if (Error e = find_dead(true)) return e;
  if (dead.empty() && !full) return {};
  Error err = Reconcile(c);
  if (!err && full) err = index_->FullCheckDone();
  // The marks go only once the index agrees with cur: a failure leaves them for the next
  // open.
  release(!err);
  return err;
}

Error Folder::Reconcile(const ctx::Context& c) {
  const std::string cur = Join(path_, "cur");
  auto rows = index_->UidsMids();
  if (!rows) return Trace(rows.error());
  auto listed = ReadCur(cur);
  if (!listed) return Trace(listed.error());
  std::vector<std::string> gone;
  for (const auto& [uid, mid] : *rows)
    if ((*listed)->Find(mid).empty()) gone.push_back(mid);
  if (!gone.empty()) {
    // A queued copy's row comes before its file leaves tmp, and its move into cur is no
    // writer's that the locks keep out: only a row missing from a listing made after its
    // mark was looked at is dropped.
    std::erase_if(gone, [&](const std::string& mid) { return index_->CopyInTmp(mid); });
    auto again = ReadCur(cur);
    if (!again) return Trace(again.error());
    std::erase_if(gone, [&](const std::string& mid) { return !(*again)->Find(mid).empty(); });
  }
  if (!gone.empty()) {
    if (Error e = index_->DelInfo(gone)) return Trace(e);
    journal::Send(LOG_WARNING, fmt::format("folder {}: {} index rows whose files are gone dropped",
                                           path_, gone.size()));
  }
  // Files of cur that no row names get their rows, as a rebuild gives them.
  uint64_t adopted = 0;
  if (Error e = Repair(c, &adopted)) return Trace(e);
  if (adopted > 0)
    journal::Send(LOG_WARNING,
                  fmt::format("folder {}: {} files of cur without index rows adopted as new "
                              "messages",
                              path_, adopted));
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
