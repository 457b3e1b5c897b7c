// The export of one mailbox: its size estimate and the walk that writes the Maildir tree.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "libs/helpers/mail_text.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"
#include "plugins/modules/mailstorage/pgsql2/web/web.h"

namespace plugins::modules::mailstorage::pgsql2::web {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using osteltypes::ImapFolder;

namespace {

// The mailbox's own folders (shared ones left out), each closed after f has seen it.
template <class Fn>
Error EachOwnFolder(const ctx::Context& c, ImapFolder& inbox, Fn&& f) {
  auto names = inbox.ListFolders(c);
  if (!names) return Trace(names.error());
  for (const auto& name : *names) {
    auto folder = inbox.GetFolder(c, name);
    if (!folder) return Trace(folder.error());
    Error err;
    if (!(*folder)->Shared(c)) err = f(name, **folder);
    Error closed = (*folder)->Close(c);
    if (err) return Trace(err);
    if (closed) return Trace(closed);
  }
  return {};
}

// A stored folder name as one directory element ".NAME": it must not be empty, ".", or
// hold "/" or a control character, or the path would leave the tree or be cut short.
bool SafeFolderElement(const std::string& name) {
  if (name.empty() || name == ".") return false;
  for (unsigned char ch : name)
    if (ch == '/' || ch < 0x20 || ch == 0x7f) return false;
  return true;
}

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return commerr::New(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // An existing entry must be a real directory, not a link leading elsewhere.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return commerr::New(fmt::format("not a directory: {}", path));
  return {};
}

Error WriteNew(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return commerr::New(fmt::format("create {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return commerr::New(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return commerr::New(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

Result<std::shared_ptr<ImapFolder>> Inbox(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                                          const std::string& root, const std::string& domain,
                                          const std::string& localPart) {
  if (!pools) return Err(pool::ErrRegistryClosed);
  auto inbox = boxes::GetInbox(c, std::move(pools), root, domain, localPart);
  if (!inbox) return Err(inbox.error());
  return *inbox;
}

}  // namespace

std::string MaildirFileName(int64_t unixSeconds, const std::string& flags) {
  return fmt::format("{}:2,{}",
                     helpers::MessageIDfromTime(
                         std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))),
                     flags);
}

Result<int64_t> EstimatedSize(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                              const std::string& root, const std::string& domain,
                              const std::string& localPart) {
  auto inbox = Inbox(c, pools, root, domain, localPart);
  if (!inbox) return Err(Trace(inbox.error()));
  auto size = (*inbox)->GetUsage(c);
  if (!size) return Err(Trace(size.error()));
  int64_t total = *size;
  Error err = EachOwnFolder(c, **inbox, [&](const std::string&, ImapFolder& f) -> Error {
    auto used = f.GetUsage(c);
    if (!used) return used.error();
    total += *used;
    return {};
  });
  if (Error closed = (*inbox)->Close(c)) journal::Debug(c, Trace(closed));
  if (err) return Err(Trace(err));
  return total;
}

Error ExportMailbox(const ctx::Context& c, std::shared_ptr<pool::Pool> pools,
                    const std::string& root, const std::string& domain,
                    const std::string& localPart, const std::string& target,
                    const std::function<void(double)>& progress) {
  auto inbox = Inbox(c, pools, root, domain, localPart);
  if (!inbox) return Trace(inbox.error());
  struct Closer {
    const ctx::Context& c;
    ImapFolder& f;
    ~Closer() {
      if (Error closed = f.Close(c)) journal::Debug(c, Trace(closed));
    }
  } closeInbox{c, **inbox};

  auto inboxCount = (*inbox)->GetCurrentMsgCount(c);
  if (!inboxCount) return Trace(inboxCount.error());
  uint64_t total = *inboxCount;
  std::vector<std::string> folders;
  Error err = EachOwnFolder(c, **inbox, [&](const std::string& name, ImapFolder& f) -> Error {
    if (!SafeFolderElement(name))
      return commerr::New(fmt::format("folder name leads out of the export tree: {:?}", name));
    auto n = f.GetCurrentMsgCount(c);
    if (!n) return n.error();
    total += *n;
    folders.push_back(name);
    return {};
  });
  if (err) return Trace(err);

  std::string address = localPart + "@" + domain;
  address = helpers::utf8::AsciiLower(address);
  const std::string prefix = tools::GetPrefix(address);
  const std::string base = target + "/.maildir";
  if (Error e = MakeDir(base)) return Trace(e);
  uint64_t written = 0;
  auto writeFolder = [&](const std::string& name, const std::string& dir) -> Error {
    if (Error e = MakeDir(dir)) return e;
    for (const char* sub : {"/cur", "/new", "/tmp"})
      if (Error e = MakeDir(dir + sub)) return e;
    auto it = sql::GetMaildirExportIterator(c, *pools, domain, prefix, name);
    if (!it) return it.error();
    struct IterCloser {
      const ctx::Context& c;
      sql::MaildirExportIterator& it;
      ~IterCloser() { it.Close(c); }
    } closeIt{c, **it};
    while ((*it)->Next()) {
      auto v = (*it)->Val();
      if (!v) return v.error();
      const int64_t secs =
          std::chrono::duration_cast<std::chrono::seconds>(v->date.At.time_since_epoch()).count();
      if (Error e = WriteNew(dir + "/cur/" + MaildirFileName(secs, v->flagsSigns), v->payload))
        return e;
      ++written;
      // Messages that arrive during the walk can take the share past 100; with no message
      // counted at the start there is no share to give.
      if (progress)
        progress(total == 0 ? 0.0
                            : static_cast<double>(written) * 100.0 / static_cast<double>(total));
    }
    return (*it)->LastErr();
  };
  if (Error e = writeFolder("INBOX", base)) return Trace(e);
  for (const auto& name : folders)
    if (Error e = writeFolder(name, base + "/." + name)) return Trace(e);
  return {};
}

}  // namespace plugins::modules::mailstorage::pgsql2::web
