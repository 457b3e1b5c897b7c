// The SQLite queue store: entry rows, delivery marks and moderation records in
// meta/smtp_queue.sqlite3 under the queue root, message bytes in spool files.
//
// The plugin keeps one Store (one connection) for a pass and every operation runs under
// its lock. Writes of several tasks at once are committed together: a writer queues its
// statements, and whoever takes the connection next runs every queued write in one
// transaction, each in a savepoint of its own (one sync of the log for all of them). New
// rows, delivery marks, retry counts and deletions all go this way. The lookups of one
// entry's file and of a delivery mark read through a second connection of their own, so
// that they never wait for a commit's sync (they read committed rows only, as before).
// The console operations (console.h) open a connection of their own per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/groupcommit/groupcommit.h"
#include "libs/osteltypes/records.h"
#include "libs/sqlite/db.h"
#include "plugins/modules/smtpqueue/common/queue_common.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Error;
using commerr::Result;
using ctx::Context;

inline constexpr const char* kPluginName = "sqliteFilesSmtpQueue";
inline constexpr const char* kDbFileName = "smtp_queue.sqlite3";
// The file is compacted when its last VACUUM is more than this many seconds old.
inline constexpr int64_t kVacuumIntervalSec = 43200;
// The upkeep removes spool files without an entry once they are this old; younger ones
// may belong to a copy whose row is being written.
inline constexpr int64_t kOrphanMinAgeSec = 3600;

// "plugins|3|sqliteFilesSmtpQueue"
const std::string& Root();

// The current time in Unix seconds; injectable so tests need not wait.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixNow();

// Applies the embedded migrations to db.
Error Migrate(const Context& c, sqlite::Db& db);

// getQueueDB: reads SMTPQueueDir, makes its "meta" folder (0700), opens the database
// (WAL, foreign keys, synchronous FULL, busy timeout 5 s), migrates it and makes sure the
// system row exists.
Result<std::unique_ptr<sqlite::Db>> OpenQueueDb(const Context& c);

// Removes files from spool_dir (by their names) and passes over missing ones; the first
// other failure stops it.
Error RemoveSpoolFiles(const std::string& spool_dir, const std::vector<std::string>& names);

class Store {
 public:
  // Opens the database and removes the spool files that have no entry (none is being
  // written while the store opens).
  static Result<std::unique_ptr<Store>> Open(const Context& c, UnixClock now = SystemUnixNow);
  Error Close();

  // infoVacuum: VACUUM when the last one is 12 hours old; with it, the spool files without
  // an entry that are older than kOrphanMinAgeSec are removed.
  Error VacuumCheck(const Context& c);
  // deleteExpiredMidRcptMaps
  Error ExpireMarks(const Context& c);
  // VacuumCheck and ExpireMarks, at most once per kUpkeepEverySec: the operations that
  // ran them every time they were called now run them here. Marks past their age are
  // never answered by CheckDup, so their removal may wait.
  Error Upkeep(const Context& c);
  static constexpr int64_t kUpkeepEverySec = 60;

  // Every entry; a failure goes to the debug log and gives an empty list.
  std::vector<osteltypes::QueueItem> GetQueueItems(const Context& c);
  // The entry's spool file name; empty (and logged) when there is no row or the read failed.
  std::string GetQueueItemFilename(const Context& c, const std::string& qid);
  // The row, then its spool file (whose absence is an error).
  Error DeleteQueueItem(const Context& c, const std::string& qid);
  // A mark younger than common::kMarkTtlSec for the message id and recipient.
  Error UpdateQueueRetry(const Context& c, const std::string& qid, int64_t retry_count,
                         int64_t last_try);
  Result<bool> CheckDup(const Context& c, const std::string& message_id, const std::string& rcpt);
  Error InsertMidRcptMap(const Context& c, const std::string& message_id, const std::string& rcpt);
  // InsertMidRcptMap and DeleteQueueItem in one write: both or neither are committed.
  // With sync false the write is committed without waiting for the log's sync (a delivered
  // copy whose mailbox holds its delivery mark: losing this write only brings the entry
  // back). Its spool file is then removed only once a later sync covers the commit, so
  // that a crash never leaves a row whose file is gone. Nor does it wait for a commit under
  // way: it is handed to the commit after that one and returns at once (its failure is
  // logged then); the entry is listed no more meanwhile.
  Error MarkAndDelete(const Context& c, const std::string& message_id, const std::string& rcpt,
                      const std::string& qid, bool sync = true);
  // Makes every commit so far durable (one sync of the log) and removes the spool files
  // that waited for it. Close and the upkeep call it too.
  Error SyncLog();
  // Spool files waiting for a sync of the log before their removal.
  size_t SpoolsAwaitingSync();
  // At most this many spool files wait for a sync; the write that reaches it syncs.
  static constexpr size_t kMaxAwaitingSync = 256;

  // "add_message_for_rcpt(s)" after the vacuum check: each copy into a new spool file,
  // synced, then the rows of every copy in one write (after their names are durable), so
  // that all of them are committed or none is. A failed add removes the files it wrote; a
  // crash before the commit leaves files without rows, which nothing delivers and the sweep
  // removes.
  // ErrAddFailed (untraced) when a file cannot be made or the rows cannot be written.
  Error Add(const Context& c, const common::AddArgs& a);

  Result<int64_t> AddModerated(const Context& c, const std::string& sender);
  Result<std::string> GetModerated(const Context& c, int64_t id);
  Error DeleteModerated(const Context& c, int64_t id);

  // Spool files without an entry whose last change is at least min_age_sec old are removed.
  Error SweepOrphans(const Context& c, int64_t min_age_sec);

  // Tests: runs after the spool files of an add are written and synced (their folder not
  // yet) and before its rows are queued.
  std::function<void()> before_insert;
  // Tests: runs in the writer that made commit number n, once the writes it took are
  // answered and before it lets the connection go.
  std::function<void(uint64_t n)> after_commit;
  // Tests: runs in the writer that commits, once it took the writes queued and before its
  // transaction.
  std::function<void()> in_commit;
  // Tests: writes queued and not yet taken by a commit.
  size_t QueuedWrites();
  // Tests: unsynced settles handed over and not yet taken by a commit.
  size_t HandedSettles();

 private:
  struct PendingWrite {
    std::function<Error()> run;  // statements on db_, inside the shared transaction
    bool sync = true;            // its commit waits for the log's sync
    // A folder whose new entries (the spool files the write's rows name) are made durable
    // before the commit; empty for none.
    std::string sync_dir;
    Error err;
    uint64_t commit = 0;  // the commit that took it
  };

  // An unsynced MarkAndDelete handed to the next commit.
  struct Settle {
    Context c;  // where its failure is logged
    std::string message_id, rcpt, qid;
    std::string name;  // its row's spool file, once run
    Error err;
  };

  Store(std::unique_ptr<sqlite::Db> db, std::unique_ptr<sqlite::Db> reader, UnixClock now)
      : db_(std::move(db)), reader_(std::move(reader)), now_(std::move(now)) {}
  Error VacuumLocked(const Context& c);
  Error SweepLocked(const Context& c, int64_t min_age_sec);
  // Statements on db_ inside a shared write: the entry's row goes, name gets its file.
  Error DeleteRow(const std::string& qid, std::string& name);
  Error InsertMark(const std::string& message_id, const std::string& rcpt);
  // The spool file of a removed row (none when name is empty).
  Error RemoveSpool(const Context& c, const std::string& name);
  // Queues run and waits until it is committed, with the others queued meanwhile; commit
  // (when given) receives the number of the commit that took it. sync_dir: see
  // PendingWrite.
  Error SharedWrite(std::function<Error()> run, bool sync = true, uint64_t* commit = nullptr,
                    std::string sync_dir = {});
  struct Commit {
    std::vector<PendingWrite*> batch;  // the writes it took, each with its outcome
    uint64_t number = 0;
    bool synced = false;          // committed with a sync of the log
    std::vector<Settle> settled;  // the handed-over settles it took
  };
  using Writes = groupcommit::Group<PendingWrite>;
  // Runs the writes in one transaction, synced when any of them asks for it, after one
  // sync of each folder the writes name; called with mu_ held. Each write's outcome is in
  // the write; the group answers them once this returns.
  Commit CommitPending(std::vector<Writes::Member>& members);
  // The spool file of a row removed by the unsynced commit number commit: removed now when
  // a sync has covered that commit, else kept until one does. True when the files kept
  // reach kMaxAwaitingSync: the caller then syncs the log.
  bool RemoveSpoolAfterSync(const Context& c, std::string name, uint64_t commit);
  // The outcome of the handed-over settles a commit took: failures logged, spool files
  // removed or kept for a sync. Called outside the connection, after Synced.
  void Settled(Commit& done);
  // Commits up to number commit are durable: their waiting spool files go.
  void Synced(uint64_t commit);

  std::mutex mu_;  // the connection
  std::unique_ptr<sqlite::Db> db_;
  std::mutex read_mu_;  // the reading connection
  std::unique_ptr<sqlite::Db> reader_;
  const UnixClock now_;
  Writes writes_;
  std::mutex pending_mu_;
  bool commit_synced_ = false;   // a commit that syncs is under way; guarded by pending_mu_
  std::vector<Settle> settles_;  // handed over; guarded by pending_mu_
  uint64_t commits_ = 0;         // guarded by mu_
  std::mutex spool_mu_;
  uint64_t synced_through_ = 0;  // guarded by spool_mu_
  // Paths of spool files with the unsynced commit that removed their rows.
  std::vector<std::pair<std::string, uint64_t>> awaiting_sync_;  // guarded by spool_mu_
  std::mutex upkeep_mu_;
  int64_t last_upkeep_ = 0;  // guarded by upkeep_mu_; 0 before the first
};

}  // namespace plugins::modules::smtpqueue::sqlitefiles
