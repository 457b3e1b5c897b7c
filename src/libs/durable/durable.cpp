#include "libs/durable/durable.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace durable {

namespace {

// The errno of the failed call, with what was being done; EEXIST becomes ErrExists.
commerr::Error Errno(std::string_view what, const std::string& path, int err = errno) {
  std::string text = fmt::format("{} {}: {}", what, path, std::strerror(err));
  if (err == EEXIST) return commerr::Wrap(ErrExists, std::move(text));
  return commerr::New(std::move(text));
}

int OpenExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A name beside path that no other thread, here or in another process, uses at the same
// time: pid and kernel thread id together are unique among live threads.
std::string TempNameFor(const std::string& path) {
  return fmt::format("{}.tmp.{}.{}", path, ::getpid(), static_cast<long>(::syscall(SYS_gettid)));
}

}  // namespace

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

commerr::Error SyncDirOnce(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return commerr::Trace(Errno("open directory", dir));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return commerr::Trace(Errno("sync directory", dir, err));
  return {};
}

// The syncs of one directory that callers share. Every caller draws a ticket; a sync
// covers the tickets drawn before it began, since it makes every change made to the
// directory before it began durable.
struct SharedSync {
  std::condition_variable cv;
  uint64_t drawn = 0;     // the last ticket handed out
  uint64_t finished = 0;  // the last ticket the latest finished sync covers
  bool running = false;
  commerr::Error err;     // that sync's result
  int users = 0;
};

std::mutex shared_mu;
std::unordered_map<std::string, SharedSync>& SharedSyncs() {
  static std::unordered_map<std::string, SharedSync> syncs;
  return syncs;
}

}  // namespace

commerr::Error SyncDir(const std::string& dir) {
  std::unique_lock lk(shared_mu);
  auto& syncs = SharedSyncs();
  // Elements of an unordered_map keep their address; the entry goes with its last user.
  SharedSync& s = syncs[dir];
  ++s.users;
  const uint64_t ticket = ++s.drawn;
  commerr::Error result;
  for (;;) {
    if (s.finished >= ticket) {
      result = s.err;
      break;
    }
    if (s.running) {
      s.cv.wait(lk);
      continue;
    }
    // Nobody syncs: this caller syncs for everyone who drew a ticket so far.
    s.running = true;
    const uint64_t covers = s.drawn;
    lk.unlock();
    commerr::Error e = SyncDirOnce(dir);
    lk.lock();
    s.running = false;
    s.finished = covers;
    s.err = e;
    s.cv.notify_all();
  }
  if (--s.users == 0) syncs.erase(dir);
  return result;
}

namespace {

// The type of the mount of the device, by the device number in the third field of
// /proc/self/mountinfo; the type follows the " - " separator. Empty when it cannot be told.
std::string MountType(dev_t dev) {
  std::FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return {};
  const std::string want = fmt::format("{}:{}", major(dev), minor(dev));
  std::string out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    size_t a = l.find(' '), b = a == l.npos ? a : l.find(' ', a + 1);
    size_t c = b == l.npos ? b : l.find(' ', b + 1);
    if (c == l.npos || l.substr(b + 1, c - b - 1) != want) continue;
    size_t sep = l.find(" - ");
    if (sep == l.npos) continue;
    std::string_view type = l.substr(sep + 3);
    out = type.substr(0, type.find(' '));
    break;
  }
  std::fclose(f);
  return out;
}

// Whether the ext4 on the device runs with its journal: ext4 names the journal's thread in
// /sys/fs/ext4/<kernel name of the device>/journal_task, "<none>" without a journal (the
// kernel name is where /sys/dev/block/<major>:<minor> links to).
bool HasJournal(dev_t dev) {
  char target[4096];
  const std::string link = fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev));
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string_view name(target, static_cast<size_t>(n));
  name = name.substr(name.rfind('/') + 1);
  std::FILE* f = std::fopen(fmt::format("/sys/fs/ext4/{}/journal_task", name).c_str(), "re");
  if (!f) return false;
  char task[64] = {};
  const bool read = std::fgets(task, sizeof task, f) != nullptr;
  std::fclose(f);
  return read && task[0] >= '0' && task[0] <= '9';
}

struct FsTraits {
  bool file_sync_covers_name = false;
  bool renames_whole = false;
};

// A bind mount or an overlay gives its own device or type, and is not trusted unless it is
// one of the filesystems named.
FsTraits TraitsOf(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {};
  static std::mutex mu;
  static std::unordered_map<dev_t, FsTraits> known;  // mounts do not change type
  std::lock_guard lk(mu);
  if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  const std::string type = MountType(st.st_dev);
  FsTraits t;
  t.file_sync_covers_name = type == "ext4" || type == "xfs";
  t.renames_whole = type == "xfs" || (type == "ext4" && HasJournal(st.st_dev));
  known.emplace(st.st_dev, t);
  return t;
}

}  // namespace

bool FileSyncCoversNewName(const std::string& dir) { return TraitsOf(dir).file_sync_covers_name; }

bool RenamesSurviveWhole(const std::string& dir) { return TraitsOf(dir).renames_whole; }

const std::string& BootId() {
  static const std::string id = [] {
    std::string out;
    if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, f)) out = line;
      std::fclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }();
  return id;
}

commerr::Error SyncNewNames(const std::string& dir) {
  if (FileSyncCoversNewName(dir)) return {};
  return SyncDir(dir);
}

commerr::Result<NewFile> NewFile::Create(std::string path) {
  int fd = OpenExclusive(path);
  if (fd < 0) return commerr::Err(Errno("create", path));
  return NewFile(std::move(path), fd);
}

NewFile::NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    Discard();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { Discard(); }

void NewFile::Discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

commerr::Error NewFile::Write(std::string_view data) {
  if (fd_ < 0) return commerr::Trace(commerr::New(fmt::format("write {}: file is closed", path_)));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return commerr::Trace(Errno("write", path_));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

commerr::Error NewFile::CommitContent() {
  if (fd_ < 0) return commerr::Trace(commerr::New(fmt::format("commit {}: file is closed", path_)));
  if (::fsync(fd_) != 0) {
    auto e = Errno("sync", path_);
    Discard();
    return commerr::Trace(e);
  }
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) {
    ::unlink(path_.c_str());
    return commerr::Trace(Errno("close", path_, err));
  }
  return {};
}

commerr::Error NewFile::Commit() {
  if (auto e = CommitContent()) return commerr::Trace(e);
  if (auto e = SyncNewNames(DirOf(path_))) {
    ::unlink(path_.c_str());
    return commerr::Trace(e);
  }
  return {};
}

commerr::Error NewFile::CommitAs(const std::string& final_path) {
  if (fd_ < 0) return commerr::Trace(commerr::New(fmt::format("commit {}: file is closed", path_)));
  if (::fsync(fd_) != 0) {
    auto e = Errno("sync", path_);
    Discard();
    return commerr::Trace(e);
  }
  if (::rename(path_.c_str(), final_path.c_str()) != 0) {
    auto e = Errno("rename", path_);
    Discard();
    return commerr::Trace(e);
  }
  // From here on the file is the content of final_path: a failure must not remove it.
  path_ = final_path;
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) return commerr::Trace(Errno("close", path_, err));
  if (auto e = SyncDir(DirOf(path_))) return commerr::Trace(e);
  return {};
}

commerr::Error WriteNew(const std::string& path, std::string_view data) {
  auto f = NewFile::Create(path);
  if (!f) return commerr::Trace(f.error());
  if (auto e = f->Write(data)) return commerr::Trace(e);
  if (auto e = f->Commit()) return commerr::Trace(e);
  return {};
}

commerr::Error Replace(const std::string& path, std::string_view data) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return commerr::Trace(commerr::New(fmt::format("{} is a directory", path)));
  std::string tmp = TempNameFor(path);
  auto f = NewFile::Create(tmp);
  if (!f && commerr::Is(f.error(), ErrExists)) {
    // Left by a crashed process that had our pid and thread id; no live thread owns it.
    ::unlink(tmp.c_str());
    f = NewFile::Create(tmp);
  }
  if (!f) return commerr::Trace(f.error());
  if (auto e = f->Write(data)) return commerr::Trace(e);
  if (auto e = f->CommitAs(path)) return commerr::Trace(e);
  return {};
}

commerr::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return commerr::Trace(Errno("rename", from));
  std::string to_dir = DirOf(to), from_dir = DirOf(from);
  if (auto e = SyncDir(to_dir)) return commerr::Trace(e);
  if (from_dir != to_dir)
    if (auto e = SyncDir(from_dir)) return commerr::Trace(e);
  return {};
}

commerr::Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return commerr::Trace(Errno("create directory", path));
  if (auto e = SyncDir(DirOf(path))) return commerr::Trace(e);
  return {};
}

commerr::Error MakeDirs(const std::string& path) {
  // Mostly called for a directory that exists (the spool's, at every message): one look.
  if (struct stat st; !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {};
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // "a//b", or a trailing slash
    std::string part = path.substr(0, i);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return commerr::Trace(commerr::New(fmt::format("{} is not a directory", part)));
      continue;
    }
    if (errno != ENOENT) return commerr::Trace(Errno("stat", part));
    auto e = MakeDir(part);
    // Another thread or process may have made it meanwhile.
    if (e && !commerr::Is(e, ErrExists)) return commerr::Trace(e);
  }
  return {};
}

}  // namespace durable
