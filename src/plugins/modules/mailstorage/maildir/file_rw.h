// The reader-writer over one message file of a Maildir folder: a new message in tmp, or a
// stored one in cur that is read for a copy. Owned by the task that asked the folder for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/osteltypes/message_rw.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;

class MaildirFileReaderWriter final : public osteltypes::MessageReaderWriter {
 public:
  // A new file at path (O_EXCL, no link followed, 0600): an existing entry is refused.
  static Result<std::shared_ptr<MaildirFileReaderWriter>> Create(const std::string& path,
                                                                 const std::string& filename);
  // An existing file, never created; a file that is gone makes the open fail.
  static Result<std::shared_ptr<MaildirFileReaderWriter>> OpenExisting(const std::string& path,
                                                                       const std::string& filename);
  ~MaildirFileReaderWriter() override;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Result<size_t> Write(const char* buf, size_t n) override;
  Error Close() override;
  Error Destroy() override;
  std::string FileName() override { return filename_; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return path_; }
  osteltypes::MessageParams& Params() override;
  Error ReOpen() override;
  Result<std::string> ReadAll() override;
  void SetFlags(std::vector<std::string> flags) override { flags_ = std::move(flags); }
  Result<int64_t> Size() override;
  Error Sync() override;

  // The open descriptor; -1 after Close.
  int fd() const { return fd_; }
  // For a file of tmp that a committed delivery mark names: Destroy only closes it, and the
  // file waits for the mark's move into cur.
  void KeepFile() { keep_ = true; }

 private:
  MaildirFileReaderWriter(std::string path, std::string filename, int fd)
      : path_(std::move(path)), filename_(std::move(filename)), fd_(fd) {}

  std::string path_;
  std::string filename_;
  int fd_ = -1;
  bool keep_ = false;
  std::vector<std::string> flags_;
  osteltypes::MessageParams params_;
};

}  // namespace plugins::modules::mailstorage::maildir
