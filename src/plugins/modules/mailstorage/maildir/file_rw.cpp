/*
 * Reads and writes one message file through a single POSIX descriptor. Create makes a new file and
 * fails if the name exists; OpenExisting opens one read-write. Read, Write, Seek, Size and Sync
 * act on that descriptor, retrying reads and writes interrupted by a signal. Close releases it,
 * after which every call but ReOpen and Destroy reports an invalid argument. Destroy also removes
 * the file unless keep_ is set.
 */
#include "plugins/modules/mailstorage/maildir/file_rw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

namespace {

const Error ErrInvalidArgument = commerr::New("invalid argument");

}  // namespace

Result<std::shared_ptr<MaildirFileReaderWriter>> MaildirFileReaderWriter::Create(
    const std::string& path, const std::string& filename) {
  // O_EXCL makes an existing name fail instead of being overwritten, and O_NOFOLLOW refuses a
  // symbolic link as the last component.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(SysError("open", path, errno));
  return std::shared_ptr<MaildirFileReaderWriter>(new MaildirFileReaderWriter(path, filename, fd));
}

Result<std::shared_ptr<MaildirFileReaderWriter>> MaildirFileReaderWriter::OpenExisting(
    const std::string& path, const std::string& filename) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(SysError("open", path, errno));
  return std::shared_ptr<MaildirFileReaderWriter>(new MaildirFileReaderWriter(path, filename, fd));
}

MaildirFileReaderWriter::~MaildirFileReaderWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns at most n bytes, maybe fewer. End of file is ErrEOF, never 0, and a request for zero
// bytes returns 0 without reading, so 0 never means end.
Result<size_t> MaildirFileReaderWriter::Read(char* buf, size_t n) {
  if (fd_ < 0) return commerr::Unexpected(ErrInvalidArgument);
  if (n == 0) return size_t{0};
  while (true) {
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return commerr::Unexpected(osteltypes::ErrEOF);
    if (errno != EINTR) return Err(SysError("read", path_, errno));
  }
}

Result<int64_t> MaildirFileReaderWriter::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return commerr::Unexpected(ErrInvalidArgument);
  int w = whence == osteltypes::kSeekCurrent ? SEEK_CUR
          : whence == osteltypes::kSeekEnd   ? SEEK_END
                                             : SEEK_SET;
  off_t r = ::lseek(fd_, offset, w);
  if (r < 0) return Err(SysError("seek", path_, errno));
  return static_cast<int64_t>(r);
}

// A short write continues from where it stopped, so success always means all n bytes were written.
Result<size_t> MaildirFileReaderWriter::Write(const char* buf, size_t n) {
  if (fd_ < 0) return commerr::Unexpected(ErrInvalidArgument);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(SysError("write", path_, errno));
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

Error MaildirFileReaderWriter::Close() {
  if (fd_ < 0) return ErrInvalidArgument;
  // fd_ is cleared before close, so a failed close is never retried by the destructor or a second
  // Close.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Trace(SysError("close", path_, errno));
  return {};
}

Error MaildirFileReaderWriter::Destroy() {
  if (fd_ >= 0) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Trace(SysError("close", path_, errno));
  }
  // A kept file loses only its descriptor.
  if (keep_) return {};
  if (::unlink(path_.c_str()) != 0) return SysError("remove", path_, errno);
  return {};
}

osteltypes::MessageParams& MaildirFileReaderWriter::Params() {
  // A fresh empty map at every call: nothing is carried with a file.
  params_.clear();
  return params_;
}

Error MaildirFileReaderWriter::ReOpen() {
  if (fd_ >= 0) {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Trace(SysError("close", path_, errno));
  }
  // Without O_EXCL or O_TRUNC this opens the existing file unchanged, at offset 0, or makes an
  // empty one if the path is gone.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path_, errno);
  fd_ = fd;
  return {};
}

// Reads from the current offset to the end, 64 KiB at a time; ErrEOF ends the loop, and any other
// error drops what was read.
Result<std::string> MaildirFileReaderWriter::ReadAll() {
  std::string out;
  char buf[65536];
  while (true) {
    auto r = Read(buf, sizeof buf);
    if (!r) {
      if (commerr::Is(r.error(), osteltypes::ErrEOF)) return out;
      return Err(r.error());
    }
    out.append(buf, *r);
  }
}

Result<int64_t> MaildirFileReaderWriter::Size() {
  if (fd_ < 0) return commerr::Unexpected(ErrInvalidArgument);
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return Err(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Error MaildirFileReaderWriter::Sync() {
  if (fd_ < 0) return ErrInvalidArgument;
  if (::fsync(fd_) != 0) return Trace(SysError("sync", path_, errno));
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
