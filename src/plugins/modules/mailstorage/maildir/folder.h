// One Maildir folder as the mailbox engine sees it: the folder contract over the folder
// directory (cur, new, tmp) and its index. Flags live only in the letters of the message
// file names; UIDs, counts and sizes come from the index. A folder object belongs to the
// task that opened it, which closes it; several objects on the same folder meet only in
// the file system and in SQLite's locking.
//
// The class is defined across files, one job each: folder.cpp (opening, figures, rules,
// subscriptions, counters), folder_tree.cpp (the folders under this one), folder_read.cpp
// (the messages of a set and each message's file), folder_add.cpp, folder_flags.cpp,
// folder_copy.cpp and folder_expunge.cpp; FETCH and SEARCH in fetch_eval.cpp and
// search_eval.cpp, which use this header and are never called back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/mailbox_usage.h"
#include "libs/osteltypes/uid_runs.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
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
// "message left the folder": another session expunged the message while a command read
// or changed it. The iterators leave such a message out; the session's next update
// reports the expunge.
extern const Error ErrMessageGone;

class Folder;

// The folder's locks (folder_repair.cpp), by what their holder does.
enum class LockFor {
  kAppend,   // a new file in cur before its row is committed
  kExpunge,  // files of cur removed before their rows
  kNames,    // renames of message files, and readings of cur that must find every file
  kRepair,   // the compare of the index with cur: no other writer at work
};

// What one task holds of a folder's locks, from Folder::Lock until it goes. A lock the same
// folder object holds already is not taken again, and is left to its first holder.
class FolderLock {
 public:
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  friend class Folder;
  FolderLock() = default;
  Folder* folder_ = nullptr;
  int gate_ = -1;   // cur, shared by the writers, alone for a repair
  int names_ = -1;  // the folder directory, one holder at a time
};

// A mark in the folder's tmp held by an APPEND or EXPUNGE while the index and cur may
// disagree (see folder_repair.cpp): made locked by Make, removed when it goes.
class PendingMark {
 public:
  static Result<PendingMark> Make(const std::string& folder_dir);
  PendingMark(PendingMark&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  PendingMark& operator=(PendingMark&&) = delete;
  ~PendingMark();
  // For a writer that failed after its first step and could not undo it: the mark stays,
  // unlocked, as a dead writer's would, and the next open of the folder repairs the gap.
  void Keep();

 private:
  PendingMark() = default;
  std::string path_;
  int fd_ = -1;
};

// The messages of one message set that have a file in cur, in ascending UID order, read
// from the index a slice at a time and joined with their files: those of a few messages
// found by the names this process knows (HintOf, each proved by a stat), those of a larger
// set from the listing of cur taken when the iterator was made (read again when a row's file
// is missing from it). Each value is numbered by the rank of its UID in the index.
class InfoIter {
 public:
  // with_envelope, with_search: each value comes with its cached envelope and its cached
  // search fields, when there are such.
  static Result<std::unique_ptr<InfoIter>> New(const ctx::Context& c, const std::string& set,
                                               Folder& folder, bool uid, bool with_envelope = false,
                                               bool with_search = false);
  // True with a value, or with the error of reading the next slice (Failed).
  bool Next();
  // Next, and the value make(info) gives for the message there, made now so that a message
  // another session expunged meanwhile (ErrMessageGone) is passed over; the iterator's own
  // failure becomes the value. False at the end.
  template <class V, class Make>
  bool NextValue(Result<V>& out, Make make) {
    while (Next()) {
      out = err_ ? Result<V>(commerr::Err(err_)) : make(Val());
      if (out || !commerr::Is(out.error(), ErrMessageGone)) return true;
      missed_.push_back(Val().Uid);
    }
    return false;
  }
  // After a walk: when a message passed over for a missing file still has its row, the
  // file was lost by a crash that nothing marked, not expunged by another session, and the
  // folder's next open compares its index with cur (folder_repair.cpp).
  Error CheckMissedFiles();
  Error Failed() const { return err_; }
  ImapMsgInfo& Val() { return infoL_[cursor_]; }
  // The cached envelope of the value; none when it has not been cached yet.
  const std::optional<std::string>& Envelope() const { return envs_[cursor_]; }
  const std::optional<std::string>& Search() const { return search_[cursor_]; }
  void Close() {
    infoL_.clear();
    envs_.clear();
    search_.clear();
    ranges_.clear();
  }

 private:
  Error Load();
  // The file of mid by its known name: kFound (its name in name), kGone (removed by this
  // process, or a queued copy still in tmp), kUnsure (cur is to be read).
  enum class Look { kFound, kGone, kUnsure };
  Look ByName(const std::string& mid, std::string& name);

  Folder* folder_ = nullptr;
  bool with_envelope_ = false;
  bool with_search_ = false;
  std::string cur_;
  std::shared_ptr<const CurListing> files_;  // none while the files are found by name
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // UID ranges, ascending, disjoint
  size_t range_ = 0;
  uint64_t next_lo_ = 0;    // where the next slice of ranges_[range_] starts
  uint64_t last_uid_ = 0;   // the UID and number of the last row read
  uint64_t last_num_ = 0;
  std::vector<ImapMsgInfo> infoL_;
  std::vector<std::optional<std::string>> envs_;
  std::vector<std::optional<std::string>> search_;
  size_t cursor_ = 0;
  bool started_ = false;
  Error err_;
  std::vector<uint64_t> missed_;  // UIDs of rows whose file was not in cur
};

class Folder final : public osteltypes::ImapFolder,
                     public osteltypes::MailboxUsage,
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
  // The mark goes into the folder index with the message's row (Index::AddInfo).
  Result<std::string> AddDeliveredMsg(const ctx::Context& c,
                                      const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                      osteltypes::TimePoint internal_date,
                                      const osteltypes::DeliveryMark& mark) override;
  bool KeepsDeliveryMarks(const ctx::Context&) override { return true; }
  // A found mark settles its entry: a copy whose try ended between the commit and the move
  // into cur is moved now, one in cur (under any name) is there, and one in neither place
  // was removed from cur after it got there, by an EXPUNGE or MOVE or another program. The
  // mark stays, so later tries settle too. Only a crash of the system can lose both names
  // of a copy (before cur was synced, so its entry was never settled), and only where a
  // crash may not keep a rename whole: there a mark of an earlier boot whose copy is in
  // neither place is dropped with its row, and the copy counts as not delivered.
  Result<bool> HasDeliveryMark(const ctx::Context& c,
                               const osteltypes::DeliveryMark& mark) override;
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
  Result<osteltypes::ImapFolderState> GetState(const ctx::Context& c) override;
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
  // On the INBOX: its own bytes and those of the other folders as the ledger in its index
  // keeps them (each folder enters its totals there after each change). The ledger is
  // filled from every folder first when it is new, as after its index was rebuilt.
  Result<int64_t> GetMailboxUsage(const ctx::Context& c) override;
  Result<uint64_t> GetDeletedCount(const ctx::Context& c);
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetMsgReaderWriter(
      const ctx::Context& c, const ImapMsgInfo& info);
  // The message view over the message's file; the view owns the file. FETCH gets none
  // (and a debug line) where SEARCH gets the error.
  std::shared_ptr<osteltypes::ImapMessage> GetFetchImapMessage(const ctx::Context& c,
                                                               const ImapMsgInfo& info);
  Result<std::shared_ptr<osteltypes::ImapMessage>> GetSearchImapMessage(const ctx::Context& c,
                                                                         const ImapMsgInfo& info);
  // The ENVELOPE text of a message from its file (the cache is neither read nor written);
  // with search, also its packed search fields (SearchFieldsOf).
  Result<std::string> ParseEnvelope(const ctx::Context& c, const ImapMsgInfo& info,
                                    std::string* search = nullptr);
  Result<std::set<uint64_t>> GetValidUidsByCondition(
      const ctx::Context& c, const std::vector<uint64_t>& uids,
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
  // Indexes the files of cur that the index lacks, in file-name order, in one transaction;
  // adopted, when given, is how many rows it added.
  Error Repair(const ctx::Context& c, uint64_t* adopted = nullptr);
  // When tmp holds a pending mark that no writer holds (a crash cut its APPEND or EXPUNGE
  // short), or a whole check is due, Reconcile with every other writer kept out; then the
  // marks go. A repair that cannot lock the folder in time is left to a later open.
  Error RepairAfterCrash(const ctx::Context& c);
  // Drops the rows whose files are gone and adopts the files of cur that no row names.
  Error Reconcile(const ctx::Context& c);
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
  // Changes the letters of a message's file: op '+' adds letters, '-' removes them, '='
  // makes them exactly letters. Returns the number of letters removed plus added, with the
  // file's letters after the change, sorted, in now; ErrMessageGone when the file left cur.
  // The rename is not synced: the command syncs cur once after all of them (SyncCur). cur,
  // when given, is the folder's cur directory held open: the file is renamed within it, by
  // its name alone.
  Result<int> changeMsgLetters(const ctx::Context& c, ImapMsgInfo& info, char op,
                               std::string_view letters, std::string& now, int cur = -1);
  // The names of letters, in their order; a letter no name has is left out.
  Result<std::vector<std::string>> NamesOfLetters(std::string_view letters);
  // The letters of the names in their order; a name that gets no letter (all are taken) is
  // logged and left out. With failed, another failure to give a letter ends the reading
  // there and is put in failed; without, it is logged like the first.
  std::string flagNamesToSigns(const ctx::Context& c, const std::vector<std::string>& names,
                               Error* failed = nullptr);

  // Renumbers the sequence-number map when the message count or the next UID changed;
  // repairs an empty index from cur first.
  Error validateNumUidCache(const ctx::Context& c);
  // Repairs an index that holds no message from cur.
  Error RepairIfEmpty(const ctx::Context& c);
  // The files of cur by message id (shared, see cur_listing.h).
  Result<std::shared_ptr<const CurListing>> CurFiles();
  // The same, read afresh while no task renames or expunges a message file: a listing made
  // during a rename may miss the renamed file, this one never misses a file that is there.
  Result<std::shared_ptr<const CurListing>> ExactCurFiles();
  // The locks for what the caller is about to do (folder_repair.cpp). kRepair waits a
  // bounded time and fails with ErrImapMailboxBusy after it; the others wait for it.
  Result<FolderLock> Lock(LockFor what);
  // Makes the renames and removals made in cur durable: once per command that made any.
  Error SyncCur() const;

  const std::string& path() const { return path_; }
  // UIDs recent for this object (CheckRecent fills it).
  const osteltypes::UidRuns& recent() const { return recent_; }
  const std::string& domain() const { return domain_; }
  bool inbox() const { return inbox_; }
  Index& index() { return *index_; }
  bool IsOpen() const { return index_ != nullptr; }

 private:
  friend class FolderLock;
  Folder() = default;
  // AddMsg, with the delivery mark when mark is given.
  Result<std::string> addMsg(const ctx::Context& c,
                             const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                             osteltypes::TimePoint internal_date,
                             const osteltypes::DeliveryMark* mark);
  Result<std::string> FlagNormalName(const ctx::Context& c, const std::string& name);
  // The names held for a change of the message's file, its path brought up to date under
  // them; ErrMessageGone when the file left cur.
  Result<FolderLock> LockNamesOf(ImapMsgInfo& info);
  // The normal names of the names, in their order; an empty one is left out, one that has
  // no letter is logged and left out.
  std::vector<std::string> NormalNames(const ctx::Context& c,
                                       const std::vector<std::string>& names);
  // The folder "." + name under this folder's directory, after a name check.
  Result<std::string> SubDir(const std::string& name) const;
  std::string RulesPath() const;
  Result<std::vector<std::string>> CurScan(const ctx::Context& c);
  // A folder of a mailbox (a ".name" directory beside its INBOX's files) enters its committed
  // totals into the INBOX's ledger after each change; a failure is logged, and the next
  // change or a rebuild of the ledger makes up for it.
  void ReportUsage(const ctx::Context& c);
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
  // RECENT: the messages that came after this object's first look, among those of the
  // index's state it last counted from; recent_from_ is that state's UIDNEXT (at the open,
  // the index's), and msg_count_ its message count.
  osteltypes::UidRuns recent_;
  uint64_t recent_from_ = 0;
  uint64_t msg_count_ = 0;
  // The state GetState last read, until CheckRecent counts from it: RECENT comes from the
  // same snapshot of the index as the session's EXISTS and UIDNEXT.
  std::shared_ptr<const osteltypes::UidRuns> state_uids_;
  uint64_t state_uid_next_ = 0;
  // The folder locks this object holds (FolderLock).
  bool holds_gate_ = false;
  bool holds_names_ = false;
  bool read_only_ = false;
  std::unique_ptr<Index> index_;
  std::string root_;
  // The default folder names as the open of this INBOX read them: the subscriptions opened
  // next for the same mailbox take them instead of reading them again (once; later
  // openings read anew).
  std::optional<std::map<std::string, std::string>> open_def_dirs_;
};

// The "path" of a message description; empty without one.
std::string PathOf(const ImapMsgInfo& info);

// Brings the "path" of a message up to date when another session renamed its file (a flag
// change); false when the message has no file in cur any more.
bool RefreshPath(Folder& folder, ImapMsgInfo& info);

// read() over the message's file as it is now: the path is brought up to date first when
// look_first is set, and after a failure, after which read() runs again: other sessions may
// have renamed the file meanwhile, even away and back to the same name. The third and last
// time runs under the folder's names, which no rename passes, so a busy folder cannot make
// a message that is there unreadable. ErrMessageGone when the file left cur.
template <class Read>
auto ReadFresh(Folder& folder, ImapMsgInfo& info, bool look_first, Read read) -> decltype(read()) {
  if (look_first && !RefreshPath(folder, info)) return commerr::Err(ErrMessageGone);
  for (int attempt = 0;; ++attempt) {
    auto r = read();
    if (r || commerr::Is(r.error(), ErrMessageGone)) return r;
    if (attempt == 1) break;
    if (!RefreshPath(folder, info)) return commerr::Err(ErrMessageGone);
  }
  auto names = folder.Lock(LockFor::kNames);
  if (!names) return commerr::Err(names.error());
  if (!RefreshPath(folder, info)) return commerr::Err(ErrMessageGone);
  return read();
}

}  // namespace plugins::modules::mailstorage::maildir
