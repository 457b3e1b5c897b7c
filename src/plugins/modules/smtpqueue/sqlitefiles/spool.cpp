/*
 * Creates and opens spool files and wraps each one as a message reader-writer. A new file comes
 * from NewSpoolFile through durable::NewFile and becomes permanent only when Close commits it.
 * Close makes both content and name durable, or the content alone when sync_dir is false. An
 * existing file is reopened by path with one read-write descriptor. QueueDir reads the folder
 * setting, and SpoolDir derives the spool folder from it, which gives the path every new file goes
 * into.
 */
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/durable/durable.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using osteltypes::MessageReaderWriter;

namespace {

// The message reads "op path: reason", for example "open /q/spool/ab..: No such file or
// directory".
Error PathError(const char* op, const std::string& path, int err) {
  return commerr::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

const Error ErrFileClosed = commerr::New("file already closed");

// One spool file. A new file keeps its durable::NewFile until Close, which makes it
// durable; an existing file is one read-write descriptor. The position is our own and
// every transfer is positional, so the write side of a new file (write-only) and its
// read side (opened on first read) agree on it.
class FileReaderWriter final : public MessageReaderWriter {
 public:
  // The write descriptor still belongs to fresh_, which closes it. rfd_ stays -1 until the first
  // Read opens a separate read-only descriptor.
  FileReaderWriter(durable::NewFile f, std::string name, bool sync_dir)
      : fresh_(std::move(f)),
        path_(fresh_->path()),
        name_(std::move(name)),
        wfd_(fresh_->fd()),
        sync_dir_(sync_dir) {}
  // One descriptor serves both sides, and Drop closes it only once because rfd_ equals wfd_.
  FileReaderWriter(int fd, std::string path, std::string name)
      : path_(std::move(path)), name_(std::move(name)), wfd_(fd), rfd_(fd) {}
  ~FileReaderWriter() override { Drop(); }

  // A second Close is a no-op. For a new file, the separate read descriptor is closed before the
  // commit, and NewFile takes care of the write descriptor.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error err;
    if (fresh_) {
      if (rfd_ >= 0) ::close(rfd_);
      rfd_ = -1;
      err = sync_dir_ ? fresh_->Commit() : fresh_->CommitContent();
      fresh_.reset();
    } else if (::close(wfd_) != 0) {
      err = PathError("close", path_, errno);
    }
    wfd_ = rfd_ = -1;
    if (err) return commerr::Trace(err);
    return {};
  }

  // A new file not yet closed is dropped, which removes it. After Close, fresh_ is empty, so the
  // path is unlinked instead, and a file already gone counts as removed.
  Error Destroy() override {
    if (fresh_) {  // never completed: dropping it removes it
      Drop();
      closed_ = true;
      return {};
    }
    if (Error err = Close()) return commerr::Trace(err);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return PathError("remove", path_, errno);
    return {};
  }

  std::string FileName() override { return name_; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return path_; }
  // The map is cleared on every call, so anything stored through the reference disappears at the
  // next call.
  osteltypes::MessageParams& Params() override {
    params_.clear();  // a spool file carries no parameters
    return params_;
  }
  void SetFlags(std::vector<std::string> flags) override { flags_ = std::move(flags); }

  // Any pending commit of a new file happens first. O_CREAT then reopens the path read-write, or
  // creates it empty with mode 0600 if it is missing. Flags are kept, and the position goes back
  // to 0.
  Error ReOpen() override {
    if (Error err = Close()) return commerr::Trace(err);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return commerr::Trace(PathError("open", path_, errno));
    wfd_ = rfd_ = fd;
    pos_ = 0;
    closed_ = false;
    return {};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return commerr::Unexpected(ErrFileClosed);
    // A new file's own descriptor is write-only, so reads need a second descriptor on the same
    // path. This is why it must already exist there.
    if (rfd_ < 0) {
      rfd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (rfd_ < 0) return commerr::Unexpected(PathError("read", path_, errno));
    }
    // A zero-length read returns 0, while the end of the file is reported as ErrEOF rather than as
    // 0.
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t got = ::pread(rfd_, buf, n, pos_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return commerr::Unexpected(PathError("read", path_, errno));
      if (got == 0) return commerr::Unexpected(osteltypes::ErrEOF);
      pos_ += got;
      return static_cast<size_t>(got);
    }
  }

  // Reading starts at the current position, not at 0, and stops at ErrEOF. Any other error
  // discards what was read.
  Result<std::string> ReadAll() override {
    std::string out;
    char buf[65536];
    for (;;) {
      auto got = Read(buf, sizeof buf);
      if (!got) {
        if (commerr::Is(got.error(), osteltypes::ErrEOF)) return out;
        return commerr::Unexpected(got.error());
      }
      out.append(buf, *got);
    }
  }

  // Only pos_ changes, with no call to lseek. For example, with a size of 16, Seek(-3, end) gives
  // 13. Any target below 0 fails with EINVAL.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (closed_) return commerr::Unexpected(ErrFileClosed);
    int64_t base = 0;
    if (whence == osteltypes::kSeekCurrent) {
      base = pos_;
    } else if (whence == osteltypes::kSeekEnd) {
      auto size = Size();
      if (!size) return commerr::Unexpected(size.error());
      base = *size;
    } else if (whence != osteltypes::kSeekStart) {
      return commerr::Unexpected(PathError("seek", path_, EINVAL));
    }
    if (base + offset < 0) return commerr::Unexpected(PathError("seek", path_, EINVAL));
    pos_ = base + offset;
    return pos_;
  }

  // The loop keeps writing after short writes and retries on EINTR. The position moves by the
  // bytes written.
  Result<size_t> Write(const char* buf, size_t n) override {
    if (closed_) return commerr::Unexpected(ErrFileClosed);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::pwrite(wfd_, buf + done, n - done, pos_);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return commerr::Unexpected(PathError("write", path_, errno));
      done += w;
      pos_ += w;
    }
    return n;
  }

  // Once closed, the size comes from the path, because the descriptors are gone.
  Result<int64_t> Size() override {
    struct stat st;
    if (closed_ ? ::stat(path_.c_str(), &st) != 0 : ::fstat(wfd_, &st) != 0)
      return commerr::Err(PathError("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  Error Sync() override {
    if (closed_) return ErrFileClosed;
    if (::fsync(wfd_) != 0) return PathError("sync", path_, errno);
    return {};
  }

 private:
  // A write descriptor owned by fresh_ is left for NewFile to close. Resetting fresh_ removes a
  // file that was never committed.
  void Drop() {
    if (rfd_ >= 0 && rfd_ != wfd_) ::close(rfd_);
    if (!fresh_ && wfd_ >= 0) ::close(wfd_);
    fresh_.reset();
    wfd_ = rfd_ = -1;
  }

  std::optional<durable::NewFile> fresh_;
  std::string path_;
  std::string name_;
  int wfd_ = -1;
  int rfd_ = -1;
  int64_t pos_ = 0;
  bool sync_dir_ = true;  // a new file's Close syncs its folder too
  bool closed_ = false;
  std::vector<std::string> flags_;
  osteltypes::MessageParams params_;
};

}  // namespace

// An empty root gives "spool", and "/var/q/" gives "/var/q/spool".
std::string SpoolDir(const std::string& queue_dir) {
  return (std::filesystem::path(queue_dir) / "spool").lexically_normal().string();
}

Result<std::string> QueueDir(const ctx::Context& c, const std::string& root) {
  auto cv = ctx_funcs::GetCtxValues(c);
  // The settings key is the root followed by "|SMTPQueueDir".
  auto dir = cv->Settings->GetString(c, root + "|SMTPQueueDir");
  if (!dir) return Err(dir.error());
  return *dir;
}

Result<std::shared_ptr<MessageReaderWriter>> NewSpoolFile(const std::string& spool_dir,
                                                          bool sync_dir) {
  // The folder is made on every call, so a spool folder removed while the program runs is created
  // again.
  if (Error err = durable::MakeDirs(spool_dir)) return Err(err);
  std::string name = common::NewHexId();
  auto f = durable::NewFile::Create(spool_dir + "/" + name);
  if (!f) return Err(f.error());
  return std::make_shared<FileReaderWriter>(std::move(*f), std::move(name), sync_dir);
}

Result<std::shared_ptr<MessageReaderWriter>> NewMsgReaderWriter(const ctx::Context& c,
                                                                const std::string& root) {
  auto dir = QueueDir(c, root);
  if (!dir) return Err(dir.error());
  auto rw = NewSpoolFile(SpoolDir(*dir));
  if (!rw) return Err(rw.error());
  return rw;
}

Result<std::shared_ptr<MessageReaderWriter>> NewFileReaderWriter(const ctx::Context&,
                                                                 const std::string& path,
                                                                 const std::string& name) {
  // Without O_CREAT, a missing file fails here and is never created.
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(PathError("open", path, errno));
  return std::make_shared<FileReaderWriter>(fd, path, name);
}

}  // namespace plugins::modules::smtpqueue::sqlitefiles
