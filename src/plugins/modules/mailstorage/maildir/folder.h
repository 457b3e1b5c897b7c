// One Maildir folder as the mailbox engine sees it: the folder contract over the folder
// directory (cur, new, tmp) and its index. Flags live only in the letters of the message
// file names; UIDs, counts and sizes come from the index. A folder object belongs to the
// task that opened it, which closes it; several objects on the same folder meet only in
// the file system and in SQLite's locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/maildir/index.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;
using osteltypes::ImapMsgInfo;

// "not inbox": subscriptions and daily counters asked of another folder.
extern const Error ErrNotInbox;
// "empty message path": a message description without "path".
extern const Error ErrEmptyMessagePath;
// "can't get temp RW"
extern const Error ErrCantGetTempRW;
// "mailbox busy", "user quota exceeded", "mailbox. os error": the folder contract's
// failures, compared by the mailbox engine.
extern const Error ErrImapMailboxBusy;
extern const Error ErrImapUserQuotaExceeded;
extern const Error ErrImapMailboxOsError;

class Folder;

// The messages of one message set, read from the index and joined with the files of cur.
class infoIter {
 public:
  static Result<std::unique_ptr<infoIter>> New(const ctx::Context& c, const std::string& set,
                                               Folder& folder, bool uid);
  bool Next();
  ImapMsgInfo& Val() { return infoL_[static_cast<size_t>(cursor_)]; }
  void Close() { infoL_.clear(); }
  size_t size() const { return infoL_.size(); }

 private:
  std::vector<ImapMsgInfo> infoL_;
  int64_t cursor_ = -1;
};

class Folder final : public osteltypes::ImapFolder,
                     public std::enable_shared_from_this<Folder> {
 public:
  // Opens the folder directory (creating cur, new, tmp and the index), moves new into
  // cur and repairs an index that holds no message (the sequence-number map is
  // validated by the message-set queries that use it). mailbox_dir is the directory that holds
  // the INBOX directory (where the user's rules file lies).
  static Result<std::shared_ptr<Folder>> NewFolder(const ctx::Context& c, const std::string& dir,
                                                   const std::string& name,
                                                   const std::string& domain,
                                                   const std::string& mailbox_dir);
  // Opens a mailbox: the INBOX directory with its parents, the five special-use folders of
  // the domain (each opened and closed), then the INBOX itself.
  static Result<std::shared_ptr<Folder>> GetInbox(const ctx::Context& c, const std::string& root,
                                                  const std::string& inbox_dir,
                                                  const std::string& domain);
  ~Folder() override;

  // --- the folder contract ---
  Error AddFolder(const ctx::Context& c, const std::string& name) override;
  Result<std::string> AddMsg(const ctx::Context& c,
                             const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                             osteltypes::TimePoint internal_date) override;
  Result<uint64_t> CheckRecent(const ctx::Context& c, bool keep_recent) override;
  Error Close(const ctx::Context& c) override;
  Error CopyTo(const ctx::Context& c, const osteltypes::ImapMsgSet& set, int64_t quota,
               int64_t usage, int64_t trash_quota,
               const std::shared_ptr<osteltypes::ImapFolder>& dest) override;
  Result<std::vector<std::string>> ExistingFlags(const ctx::Context& c) override;
  Result<std::vector<osteltypes::ImapNumUid>> ExpungeReturnNums(const ctx::Context& c) override;
  Result<uint64_t> GetCurrentMsgCount(const ctx::Context& c) override;
  osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> GetFetchIter(
      const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& items,
      bool uid) override;
  Result<osteltypes::ImapNumUid> GetFirstUnseenNum(const ctx::Context& c) override;
  Result<std::shared_ptr<osteltypes::ImapFolder>> GetFolder(const ctx::Context& c,
                                                            const std::string& name) override;
  Result<osteltypes::TextMap> GetIMAPDefaultFolders(const ctx::Context& c) override;
  Result<osteltypes::ImapBodyTexts> GetMsgBodystructure(const ctx::Context& c,
                                                        const ImapMsgInfo& info) override;
  Result<std::string> GetMsgEnvelopeFields(const ctx::Context& c, const ImapMsgInfo& info) override;
  Result<osteltypes::TimePoint> GetMsgTime(const ctx::Context& c, const ImapMsgInfo& info) override;
  std::string GetName(const ctx::Context&) override { return name_; }
  Result<std::vector<osteltypes::RuleStruct>> GetParsedRules(const ctx::Context& c) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const ctx::Context& c) override;
  osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> GetSearchIter(
      const ctx::Context& c, const std::string& criteria, bool uid) override;
  osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> GetStoreIter(
      const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& op,
      const std::string& flags, bool uid, bool silent) override;
  Result<std::shared_ptr<osteltypes::ImapSubscription>> GetSubscription(
      const ctx::Context& c) override;
  Result<std::vector<std::string>> GetSystemFolders(const ctx::Context& c) override;
  Result<std::vector<uint64_t>> GetUids(const ctx::Context& c) override;
  Result<uint64_t> GetUidNext(const ctx::Context& c) override;
  Result<uint64_t> GetUidValidity(const ctx::Context& c) override;
  Result<uint64_t> GetUnseenCount(const ctx::Context& c) override;
  Result<int64_t> GetUsage(const ctx::Context& c) override;
  bool IsReadOnly(const ctx::Context&) override { return read_only_; }
  bool IsRecovery(const ctx::Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const ctx::Context& c) override;
  Error RemoveFolder(const ctx::Context& c, const std::string& name) override;
  Error RenameFolder(const ctx::Context& c, const std::string& old_name,
                     const std::string& new_name) override;
  Error SaveRules(const ctx::Context& c, const std::vector<osteltypes::RuleStruct>& rules) override;
  Error SetReadOnly(const ctx::Context&, bool read_only) override {
    read_only_ = read_only;
    return {};
  }
  bool Shared(const ctx::Context&) override { return false; }

  // --- this storage's own operations ---
  Result<uint64_t> GetDeletedCount(const ctx::Context& c);
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetMsgReaderWriter(
      const ctx::Context& c, const ImapMsgInfo& info);
  // The message view over the message's file; the view owns the file. FETCH gets none
  // (and a debug line) where SEARCH gets the error.
  std::shared_ptr<osteltypes::ImapMessage> GetFetchImapMessage(const ctx::Context& c,
                                                               const ImapMsgInfo& info);
  Result<std::shared_ptr<osteltypes::ImapMessage>> GetSearchImapMessage(const ctx::Context& c,
                                                                         const ImapMsgInfo& info);
  Result<std::set<uint64_t>> GetValidUidsByCondition(
      const ctx::Context& c, const std::vector<uint64_t>& uids,
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  // Indexes the files of cur that the index lacks, in file-name order, in one transaction.
  Error Repair(const ctx::Context& c);
  Error ResetDailySentMsgCount(const ctx::Context& c);
  Error IncDailySentMsgCount(const ctx::Context& c, int64_t internal_count,
                             int64_t external_count);
  Result<int64_t> GetDailySentMsgCount(const ctx::Context& c, const std::string& count_type);

  // Flag names of a message from its file name, and the three changes of them. Each change
  // renames the file and updates the description's "path"; it returns the number of names
  // removed plus added and the new names.
  Result<std::vector<std::string>> getMsgFlagNames(const ctx::Context& c, const ImapMsgInfo& info);
  Result<std::pair<int, std::vector<std::string>>> setMsgFlagNames(
      const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names);
  Result<std::pair<int, std::vector<std::string>>> addFlagNamesToMsg(
      const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names);
  Result<std::pair<int, std::vector<std::string>>> delFlagNamesFromMsg(
      const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names);
  // The letters of the names in their order; a name that gets no letter is logged and left
  // out.
  std::string flagNamesToSigns(const ctx::Context& c, const std::vector<std::string>& names);

  // Renumbers the sequence-number map when the message count or the next UID changed;
  // repairs an empty index from cur first.
  Error validateNumUidCache(const ctx::Context& c);

  const std::string& path() const { return path_; }
  // Message ids recent for this object (CheckRecent fills it).
  const std::vector<std::string>& recent() const { return recent_; }
  const std::string& domain() const { return domain_; }
  bool inbox() const { return inbox_; }
  Index& index() { return *index_; }

 private:
  Folder() = default;
  Result<std::string> FlagNormalName(const ctx::Context& c, const std::string& name);
  // The folder "." + name under this folder's directory, after a name check.
  Result<std::string> SubDir(const std::string& name) const;
  std::string RulesPath() const;
  Result<std::vector<std::string>> CurScan(const ctx::Context& c);
  Error CheckOpen() const;
  // A figure read from the open folder's index, its error traced at the caller.
  template <class Read>
  auto FromIndex(Read read, commerr::SourceLocation loc = commerr::SourceLocation::current())
      -> decltype(read(std::declval<Index&>())) {
    if (Error e = CheckOpen()) return commerr::Unexpected(e);
    auto r = read(*index_);
    if (!r) return commerr::Err(r.error(), loc);
    return r;
  }

  bool inbox_ = false;
  std::string name_;
  std::string domain_;
  std::string path_;
  std::string mailbox_dir_;
  std::vector<std::string> recent_;
  uint64_t msg_count_ = 0;
  int64_t recent_checked_at_ = 0;
  bool read_only_ = false;
  std::unique_ptr<Index> index_;
  std::string root_;
};

}  // namespace plugins::modules::mailstorage::maildir
