// The folders under a folder: each is a directory ".<name>" beside cur, new and tmp, whose
// name passed CheckName, so no folder name leaves the mailbox.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "libs/durable/durable.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

Result<std::string> Folder::SubDir(const std::string& name) const {
  if (Error e = CheckName(name)) return Err(e);
  return Join(path_, "." + name);
}

Error Folder::AddFolder(const ctx::Context& c, const std::string& name) {
  auto dir = SubDir(name);
  if (!dir) return Trace(dir.error());
  auto f = NewFolder(c, *dir, name, domain_, mailbox_dir_);
  if (!f) return Trace(f.error());
  return (*f)->Close(c);
}

Result<std::shared_ptr<osteltypes::ImapFolder>> Folder::GetFolder(const ctx::Context& c,
                                                                  const std::string& name) {
  auto dir = SubDir(name);
  if (!dir) return Err(dir.error());
  auto f = NewFolder(c, *dir, name, domain_, mailbox_dir_);
  if (!f) return Err(f.error());
  (*f)->root_ = root_;
  return std::shared_ptr<osteltypes::ImapFolder>(std::move(*f));
}

Result<std::vector<std::string>> Folder::ListFolders(const ctx::Context&) {
  auto list = ListDir(path_);
  if (!list) return Err(list.error());
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (!e.is_dir || e.name.empty() || e.name[0] != '.') continue;
    std::string name = FolderOfDir(e.name);
    // CREATE of INBOX.Work makes its ancestor ".INBOX" too; INBOX is the mailbox directory
    // itself and is never listed, or LIST would show it twice.
    if (!name.empty() && name != "INBOX") out.push_back(std::move(name));
  }
  return out;
}

Error Folder::RemoveFolder(const ctx::Context& c, const std::string& name) {
  auto dir = SubDir(name);
  if (!dir) return Trace(dir.error());
  // remove_all removes a symbolic link itself and never what it points to.
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) {
    journal::Debug(c, fmt::format("remove folder {}: {}", *dir, ec.message()));
    return Trace(ErrImapMailboxBusy);
  }
  // The folder is gone: a ledger that keeps its totals is logged, not the removal refused.
  if (Error e = index_ ? index_->DropFolderUsage(FolderOfDir(name)) : Error())
    journal::Debug(c, Trace(e));
  return {};
}

Error Folder::RenameFolder(const ctx::Context& c, const std::string& old_name,
                           const std::string& new_name) {
  auto from = SubDir(old_name);
  if (!from) return Trace(from.error());
  auto to = SubDir(new_name);
  if (!to) return Trace(to.error());
  // Never over an existing folder: its messages would go.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return Trace(SysError("rename", *from, errno));
  if (Error e = durable::SyncDir(path_)) return Trace(e);
  // The totals go with the folder; a failure is logged, as the folder has moved.
  if (Error e = index_ ? index_->RenameFolderUsage(FolderOfDir(old_name), FolderOfDir(new_name))
                       : Error())
    journal::Debug(c, Trace(e));
  return {};
}

Result<osteltypes::TextMap> Folder::GetIMAPDefaultFolders(const ctx::Context& c) {
  auto dirs = GetDefDirs(c, root_, domain_);
  if (!dirs) return Err(dirs.error());
  return osteltypes::TextMap(dirs->begin(), dirs->end());
}

Result<std::vector<std::string>> Folder::GetSystemFolders(const ctx::Context& c) {
  auto dirs = GetDefDirs(c, root_, domain_);
  if (!dirs) return Err(dirs.error());
  auto listed = ListFolders(c);
  if (!listed) return Err(listed.error());
  std::vector<std::string> out = {"INBOX"};
  for (const auto& [role, plain] : *dirs) {
    std::string name = helpers::ToImap4Utf7(plain);
    if (!name.empty() && std::find(listed->begin(), listed->end(), name) != listed->end())
      out.push_back(name);
  }
  return out;
}

}  // namespace plugins::modules::mailstorage::maildir
