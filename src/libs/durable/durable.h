// Files that hold mail or settings: created owner-only and exclusively, synced to disk
// together with their directory entry before a caller reports them stored.
//
// Every call works on the path it is given; callers check names that come from outside
// before they build a path from them. Errors carry the path and the system's reason.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace durable {

// Compared against (through Is) by callers that pick another name when one is taken;
// returned wrapped, with the path in its text.
inline const commerr::Error ErrExists = commerr::New("file exists");

// A new file under its final name. It is created with O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600, so an existing file or symbolic link at the path is never opened. Until Commit
// succeeds the file is incomplete: the destructor closes and removes it.
// One thread uses a NewFile at a time.
class NewFile {
 public:
  static commerr::Result<NewFile> Create(std::string path);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of data (short writes and EINTR are retried).
  commerr::Error Write(std::string_view data);
  // fsync of the file, close, SyncNewNames of its directory. After a failure the file is
  // removed.
  commerr::Error Commit();
  // Commit without the sync of the directory: the file's content is durable, its name not
  // yet. The caller syncs the directory (SyncDir) before anything relies on the name; one
  // such sync covers every file created in the directory before it began, so writers that
  // wait together share it. After a failure the file is removed.
  commerr::Error CommitContent();
  // Like Commit, but the file is renamed to final_path (replacing what is there) before the
  // directory of final_path is synced: readers of final_path see the old or the new
  // content whole. A failure before the rename removes the file; after it, the file stays.
  commerr::Error CommitAs(const std::string& final_path);

  const std::string& path() const { return path_; }
  // The open descriptor (for streaming writers that write themselves); -1 after Commit.
  int fd() const { return fd_; }

 private:
  NewFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Discard();

  std::string path_;
  int fd_ = -1;
};

// Creates path holding data and makes it durable (NewFile in one call). ErrExists when
// anything is at the path already.
commerr::Error WriteNew(const std::string& path, std::string_view data);

// Replaces (or creates) path with data atomically: readers see the old or the new
// content whole, never a mix. The data goes to a temporary name unique to the calling
// thread in the same directory, is synced, renamed over path, and the directory synced.
// A directory at path is refused.
commerr::Error Replace(const std::string& path, std::string_view data);

// rename(from, to), then fsync of the directory of to (and of from's when it differs).
commerr::Error Rename(const std::string& from, const std::string& to);

// Creates one directory, mode 0700, and syncs its parent. ErrExists when anything is at
// the path already.
commerr::Error MakeDir(const std::string& path);
// Creates path and its missing parents, each 0700 with its parent synced; components that
// exist already must be directories (symbolic links to directories are followed).
commerr::Error MakeDirs(const std::string& path);

// fsync of a directory, so entries created, renamed or removed in it survive a crash.
// Concurrent callers for the same directory share syncs: each returns once a sync that
// began after its call finished, with that sync's result.
commerr::Error SyncDir(const std::string& dir);

// Makes the names of files created in dir, and synced since (NewFile::CommitContent),
// durable: nothing to do on a filesystem whose sync of a new file commits its name with
// it (FileSyncCoversNewName), else SyncDir(dir).
commerr::Error SyncNewNames(const std::string& dir);

// Whether dir lies on a filesystem where the sync of a file created in it makes the file's
// name durable too: ext4 and XFS, whose journal logs a creation (the new inode and the
// directory entry naming it) as one transaction and whose fsync of a file commits the
// journal through the file's last change, that creation included (ext4 without a journal
// syncs the parent of a new file itself). POSIX leaves it open, so any other filesystem,
// or one that cannot be told, gives false. Renames and removals are never covered.
bool FileSyncCoversNewName(const std::string& dir);

// Whether dir lies on a filesystem whose journal logs a rename as one transaction, so that
// after a crash the file has its old name or its new one, never neither and never both:
// ext4 with a journal, and XFS (on both, the sync of a new file commits its name too, as
// FileSyncCoversNewName says). ext4 without a journal writes the two directories back in
// any order. Any other filesystem, or one that cannot be told, gives false.
bool RenamesSurviveWhole(const std::string& dir);

// The running boot of the system (the kernel's boot_id). What a crash may lose, because it
// was not synced yet, is lost only with the system: a process killed, even by SIGKILL,
// leaves its changes to the kernel, which writes them back. So a change made in the running
// boot is on disk or on its way there, synced or not. Empty when it cannot be read: then no
// change counts as made in this boot.
const std::string& BootId();

// The directory part of path ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace durable
