/*
 * Lists a mailbox's folders and message files without following symbolic links, sums their sizes
 * and copies them into a new Maildir tree. List reads one directory, typing each entry by lstat
 * and sorting by name. Messages keeps only the regular files of a folder's "cur", and
 * ExportFolders picks the folders. ExportSize and CopyMailbox both start from ExportFolders and
 * Messages, so the bytes counted and the files copied come from the same selection. CopyMailbox
 * lists every folder before it writes anything, then copies file by file and checks for
 * cancellation before each file.
 */
#include "plugins/modules/mailstorage/maildir/web/export_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/durable/durable.h"
#include "libs/journal/journal.h"

namespace plugins::modules::mailstorage::maildir::web {

namespace fs = std::filesystem;
using commerr::Err;
using commerr::Trace;

namespace {

// One directory entry. The size is read only for regular files and stays 0 for everything else.
struct Entry {
  std::string name;
  fs::file_type type;  // of the entry itself, links not followed
  uintmax_t size = 0;
};

commerr::Result<std::vector<Entry>> List(const std::string& dir) {
  std::error_code ec;
  std::vector<Entry> out;
  fs::directory_iterator it(dir, ec);
  // The error_code form stops the loop at the first failure to open or advance instead of
  // throwing. That failure is reported after the loop.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    auto st = it->symlink_status(st_ec);
    if (st_ec)
      return Err(commerr::New(fmt::format("lstat {}: {}", it->path().string(), st_ec.message())));
    Entry e{it->path().filename().string(), st.type()};
    // symlink_status has already said the entry is regular, so file_size gives the file's own size
    // and never a link target's.
    if (e.type == fs::file_type::regular) e.size = it->file_size(st_ec);
    if (st_ec)
      return Err(commerr::New(fmt::format("stat {}: {}", it->path().string(), st_ec.message())));
    out.push_back(std::move(e));
  }
  if (ec) return Err(commerr::New(fmt::format("open {}: {}", dir, ec.message())));
  // Sorting by name makes the order of folders and files, and so the order of progress reports,
  // the same on every run.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The message files of a folder's "cur": regular files only, so a link never leads the
// copy out of the mailbox.
commerr::Result<std::vector<Entry>> Messages(const std::string& folder) {
  auto all = List(folder + "/cur");
  if (!all) return Err(all.error());
  std::erase_if(*all, [](const Entry& e) { return e.type != fs::file_type::regular; });
  return all;
}

commerr::Error CopyFile(const std::string& from, const std::string& to) {
  // O_NOFOLLOW on both ends makes a link at the source or at the target fail the open instead of
  // being followed.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return commerr::New(fmt::format("open {}: {}", from, std::strerror(errno)));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return commerr::New(fmt::format("open {}: {}", to, std::strerror(err)));
  }
  commerr::Error failed;
  // The 0600 passed to open applies only to a newly created file and is narrowed by the umask.
  // fchmod sets the mode exactly, including on a file that was already there.
  if (::fchmod(out, 0600) != 0)
    failed = commerr::New(fmt::format("chmod {}: {}", to, std::strerror(errno)));
  char buf[65536];
  while (!failed) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // An interrupted read is retried. A return of n == 0 means end of file and ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = commerr::New(fmt::format("read {}: {}", from, std::strerror(errno)));
    if (n <= 0) break;
    // write may take fewer bytes than asked, so off advances until the whole chunk is written.
    for (ssize_t off = 0; off < n && !failed;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        failed = commerr::New(fmt::format("write {}: {}", to, std::strerror(errno)));
      else
        off += w;
    }
  }
  ::close(in);
  // Closing the output can report a write error held back until now. Its failure counts unless an
  // earlier error is already kept.
  if (::close(out) != 0 && !failed)
    failed = commerr::New(fmt::format("close {}: {}", to, std::strerror(errno)));
  return failed;
}

}  // namespace

commerr::Result<std::vector<std::string>> ExportFolders(const std::string& userDir) {
  auto entries = List(userDir + "/.maildir");
  if (!entries) return Err(entries.error());
  // The INBOX always comes first, then each dot-named real directory in name order. A directory
  // such as "plain" or a link named ".x" is left out.
  std::vector<std::string> out = {".maildir"};
  for (const auto& e : *entries)
    if (e.type == fs::file_type::directory && e.name.starts_with("."))
      out.push_back(".maildir/" + e.name);
  return out;
}

commerr::Result<int64_t> ExportSize(const ctx::Context& c, const std::string& userDir) {
  // Failures are logged at debug level, and the caller gets only this fixed message.
  static const commerr::Error kNoSize =
      commerr::New("Не получилось получить информацию о размере maildir");
  auto folders = ExportFolders(userDir);
  if (!folders) {
    journal::Debug(c, Trace(folders.error()));
    return Err(kNoSize);
  }
  int64_t total = 0;
  for (const auto& f : *folders) {
    auto files = Messages(userDir + "/" + f);
    if (!files) {
      journal::Debug(c, Trace(files.error()));
      return Err(kNoSize);
    }
    for (const auto& e : *files) total += static_cast<int64_t>(e.size);
  }
  return total;
}

commerr::Error CopyMailbox(const ctx::Context& c, const std::string& userDir,
                           const std::string& target, const std::function<void(double)>& progress) {
  auto folders = ExportFolders(userDir);
  if (!folders) return Trace(folders.error());
  // Listing every folder first gives the total for the progress share, and a listing error stops
  // the export before the target is touched.
  std::vector<std::vector<Entry>> files;
  size_t total = 0;
  for (const auto& f : *folders) {
    auto list = Messages(userDir + "/" + f);
    if (!list) return Trace(list.error());
    total += list->size();
    files.push_back(std::move(*list));
  }
  size_t done = 0;
  for (size_t i = 0; i < folders->size(); ++i) {
    const std::string to = target + "/" + (*folders)[i];
    // "new" and "tmp" are made even though only "cur" is filled, so each copied folder is a
    // complete Maildir.
    for (const char* sub : {"cur", "new", "tmp"})
      if (auto err = durable::MakeDirs(to + "/" + sub)) return Trace(err);
    const std::string from = userDir + "/" + (*folders)[i] + "/cur/";
    for (const auto& e : files[i]) {
      if (c.Done()) return Trace(commerr::New("export cancelled"));
      if (auto err = CopyFile(from + e.name, to + "/cur/" + e.name)) return Trace(err);
      ++done;
      // With 3 files the reports are 33.3, 66.7 and 100. With no files, progress is never called,
      // so a total of 0 is never divided by.
      progress(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    }
  }
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir::web
