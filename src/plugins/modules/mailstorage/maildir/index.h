// The index of one Maildir folder ("ostel_info.sqlite3" in the folder directory): UIDs,
// UIDVALIDITY, the sequence-number map, the ENVELOPE and BODYSTRUCTURE caches and the
// folder's table of flag letters. The message files are the truth; the index is rebuilt
// from them when it holds no message. One Index belongs to one folder object and one task.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/sqlite/db.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;

// "no more signs for new flag": all 62 letters of a folder are taken.
extern const Error ErrNoMoreSigns;
// "no condition": a UID query with neither UIDs nor ranges.
extern const Error ErrNoCondition;

// The letters a folder gives flags, in the order they are handed out.
inline constexpr std::string_view kFlagCharPool =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The system flags every folder starts with: letter and name.
const std::vector<std::pair<char, std::string>>& DefaultFlags();

// A folder's kept totals, with what tells a newer reading of them from an older one: the
// index they come from (its UIDVALIDITY) and the number of changes it has made.
struct FolderUsage {
  uint64_t uidvalidity = 0;
  int64_t version = 0;
  int64_t messages = 0;
  int64_t bytes = 0;
};

struct InfoRow {
  uint64_t uid = 0;
  int64_t time = 0;
  int64_t size = 0;
  bool added = false;  // the row was made by the call that returned it
};

// One message's row as FETCH, STORE and SEARCH read it, with its cached envelope when asked.
struct MsgRow {
  uint64_t uid = 0;
  std::string mid;
  int64_t time = 0;
  int64_t size = 0;
  std::optional<std::string> envelope;
  std::optional<std::string> search;  // the packed header fields SEARCH reads
};

// The delivery mark committed with a new row (osteltypes::DeliveryMark): the queue entry and
// recipient the message was stored for, and the file's names in tmp and in cur.
struct MarkRow {
  std::string qid;
  std::string rcpt;
  std::string tmp_name;
  std::string cur_name;
  std::string mid;  // filled by FindMark
};

// A queued copy's move from tmp into cur, made once its row and mark are committed.
struct CurMove {
  std::string from;    // the file in tmp
  std::string to;      // its name in cur
  bool moved = false;  // set once the rename is made
  bool stays = false;  // the rename failed and the row and mark could not be taken out
};

// One write of the rows (index_add.cpp).
struct RowWrite;

class Index {
 public:
  // Opens (creating when missing) the index of the folder directory, seeds it, moves into
  // cur every file of tmp that a committed delivery mark names (a copy whose move a crash
  // undid or cut short; see AddInfo) and compacts it when due. A file SQLite reports as
  // corrupt or as no database is moved aside to "<index>.broken" and a new index is made;
  // the files are indexed again at the next validation, under a new UIDVALIDITY.
  static Result<std::unique_ptr<Index>> Open(const ctx::Context& c, const std::string& dir);
  Error Close();

  Result<uint64_t> UidValidity();
  // Sum of the sizes, kept with each change.
  Result<int64_t> MboxUsage();
  Result<FolderUsage> Usage();
  // The ledger of an INBOX's index, which keeps the totals of the mailbox's other folders.
  // SetFolderUsage takes a folder's totals unless the ledger has newer ones of the same
  // index; it is written without waiting for the disk, as a figure a later change or a
  // rebuild brings up to date.
  Error SetFolderUsage(const std::string& folder, const FolderUsage& u);
  Error RenameFolderUsage(const std::string& from, const std::string& to);
  Error DropFolderUsage(const std::string& folder);
  // Empties the ledger, before it is filled again from every folder.
  Error ClearFolderUsage();
  // Marks the ledger as holding every folder.
  Error SetLedgerComplete();
  // This folder's bytes and those the ledger holds; none until the ledger is complete.
  Result<std::optional<int64_t>> MailboxBytes();
  // "vacuum" when the last one is older than 12 hours; marks older than 30 days go with it.
  Error InfoVacuum(int64_t now);

  // The UID of the mid, adding its row when it is new. With file, the row is added only
  // while that file is there (0 when it is gone: an expunge removed it already). With mark,
  // the mark is committed with the row, unless the index holds a mark of that entry and
  // recipient already: then nothing is added and the error is ErrAlreadyDelivered.
  // With move (given with a mark), the file is renamed into cur after the commit that
  // holds its row, and the call returns once it is there: the writer that makes a commit
  // renames the files of every row in it. cur is synced then, once for all of them, only
  // where a crash may not keep a rename whole (see MoveIntoCur); elsewhere the mark stands
  // for the rename, which the next open finishes should a crash undo it. A file an open
  // moved first counts as moved. A failed rename takes its row and mark out again (should
  // that fail too, they stay with the file in tmp, and stays is set: the file must stay
  // there for the next try to move); a failed sync leaves them with the file in cur (moved
  // set), which the next try finds by its mark.
  Result<uint64_t> AddInfo(const std::string& mid, int64_t time, int64_t size,
                           const std::string& file = "", const MarkRow* mark = nullptr,
                           CurMove* move = nullptr);
  // The mark of the queue entry qid for rcpt; none when the index holds none.
  Result<std::optional<MarkRow>> FindMark(const std::string& qid, const std::string& rcpt);
  // Whether the mark was committed in the running boot of the system (durable::BootId): no
  // crash of the system came after it. False for a mark of an unknown boot.
  Result<bool> MarkOfThisBoot(const MarkRow& mark);
  // Whether a delivery mark of the mid names a file still in tmp: a queued copy whose row
  // is committed and whose move into cur is still to come.
  bool CopyInTmp(const std::string& mid);
  // Removes the mark and the row it was committed with.
  Error DropMark(const MarkRow& mark);
  // Removes the rows of the mids in one commit.
  Error DelInfo(const std::vector<std::string>& mids);
  // The mid's row; indexes the file at path (time from the mid, size from the file) when
  // the mid is missing; UID 0 when it is missing and the file is gone.
  Result<InfoRow> GetInfo(const std::string& mid, const std::string& path);
  Result<uint64_t> MsgCount();
  // The UID of the mid's row; 0 without one.
  Result<uint64_t> UidOf(const std::string& mid);
  Result<std::optional<std::string>> GetMsgEnvelope(uint64_t uid);
  Error SetMsgEnvelope(uint64_t uid, const std::string& data);
  Result<std::optional<osteltypes::ImapBodyTexts>> GetMsgStruct(uint64_t uid);
  Error SetMsgStruct(uint64_t uid, const std::string& body, const std::string& bodystructure);
  // Never decreases: the key is autoincrement.
  Result<uint64_t> UidNext();
  Result<std::set<uint64_t>> GetValidUidsByCondition(
      const std::vector<uint64_t>& uids,
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

  Result<bool> IsNumUidMapCacheValid(uint64_t count, uint64_t uid_next);
  Error RebuildNumUidCache(uint64_t count, uint64_t uid_next);

  // (uid, mid) of every message in ascending UID order.
  Result<std::vector<std::pair<uint64_t, std::string>>> UidsMids();
  // Every UID, ascending.
  Result<std::vector<uint64_t>> Uids();
  // The same as runs; the same object each time while no connection changed the file.
  Result<std::shared_ptr<const osteltypes::UidRuns>> UidRuns();
  // Calls each(uid, mid) in ascending UID order until it returns false; nothing is kept.
  Error EachUidMid(const std::function<bool(uint64_t, std::string_view)>& each);
  Result<bool> HasMessages();
  // The rows with lo <= uid <= hi, ascending, at most limit of them.
  Result<std::vector<MsgRow>> Rows(uint64_t lo, uint64_t hi, size_t limit, bool envelope,
                                   bool search = false);
  // How many UIDs lie strictly between after and before (from the kept runs).
  Result<uint64_t> CountBetween(uint64_t after, uint64_t before);
  // Cache rows of several messages in one commit: envelopes and packed search fields.
  Error SetCacheRows(const std::vector<std::pair<uint64_t, std::string>>& envelopes,
                     const std::vector<std::pair<uint64_t, std::string>>& search);

  // Flag letters of the folder.
  Result<std::vector<std::string>> FlagNames();
  // Letter to name. A letter never changes its name once given, so the pairs are kept and
  // read again only when asked (fresh) or after this index added a name; a caller that
  // meets a letter missing from the map asks again with fresh, since another connection
  // may have added it.
  Result<std::map<char, std::string>> FlagSignsNames(bool fresh = false);
  // The same pairs without a copy; valid until the next call on this index.
  Result<const std::map<char, std::string>*> SignNames(bool fresh = false);
  Result<char> GetNextSign();
  // The letter of a name (any letter case), allocating the next free one for a new name.
  Result<char> FlagSign(const std::string& name);

  // Whether the open found a pending mark of an APPEND or EXPUNGE in tmp, and one being made.
  bool PendingMarks() const { return pending_marks_; }
  bool MakingMarks() const { return making_marks_; }
  // Whether the folder is to be compared with its files whole at this open (an index older
  // than the pending marks, or a read that missed a file), and the calls that ask for such a
  // check at the next open and say it is done.
  bool FullCheckDue() const { return full_check_; }
  Error ArmFullCheck(std::string_view why);
  Error FullCheckDone();

  sqlite::Db& db() { return *db_; }
  // Frees the pages the connection keeps cached, as a session does when a command ends:
  // every session keeps its INBOX's index open, and an idle one then holds no page. The
  // next command reads them again from the system's file cache, which all sessions share.
  void ReleaseCache();

 private:
  explicit Index(std::unique_ptr<sqlite::Db> db) : db_(std::move(db)) {}
  static Result<std::unique_ptr<Index>> OpenOnce(const std::string& path);
  Error Prepare(const ctx::Context& c, int64_t now);
  // The move into cur of each file of tmp that a committed mark names.
  Error FinishMoves(const ctx::Context& c);
  // Makes w in the caller's transaction, or in a commit shared with this process's other
  // writers to the same index file; its answer goes into w.
  void Write(RowWrite& w);
  Error ApplyWrite(RowWrite& w);

  // The UIDs as ascending runs [first, last], kept while no connection changed the file:
  // the key is SQLite's data version (other connections' commits) and this connection's
  // change count. Runs stay small, as UIDs are mostly consecutive. After a change the kept
  // runs are brought up to date from the rows added since and the UIDs expunged since.
  bool UidsKept();
  struct KeptUids {
    int64_t data_version = -1;
    int64_t own_changes = -1;
    std::shared_ptr<const osteltypes::UidRuns> runs;  // read under this key when set
    uint64_t uid_next = 0;  // the UIDNEXT and the last expunge the runs were read with
    int64_t expunged = 0;
  };
  KeptUids kept_uids_;
  std::pair<int64_t, int64_t> uids_key_{-1, -1};  // the key UidsKept read last
  // The runs of the kept ones changed as the index says since; none when it cannot tell.
  Result<std::shared_ptr<const osteltypes::UidRuns>> UidRunsSince(const KeptUids& kept,
                                                                  int64_t expunged,
                                                                  uint64_t uid_next);

  std::unique_ptr<sqlite::Db> db_;
  std::string dir_;                         // the folder directory
  std::map<char, std::string> sign_names_;  // empty until read
  // The file the connection has open, for handing the connection on at Close; not
  // handed on when it could not be told for sure.
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool reusable_ = false;
  bool pending_marks_ = false;
  bool making_marks_ = false;
  bool full_check_ = false;
};

}  // namespace plugins::modules::mailstorage::maildir
