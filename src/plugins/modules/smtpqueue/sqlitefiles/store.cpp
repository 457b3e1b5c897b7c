#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_set>

#include "libs/durable/durable.h"
#include "libs/journal/journal.h"
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

using commerr::Err;
using commerr::Trace;
using osteltypes::QueueItem;

namespace {

// "no rows in result set": a moderation id without a record.
const Error ErrNoRows = commerr::New("sql: no rows in result set");
// "no system row": the system table was emptied after this handle was opened.
const Error ErrNoSystemRow = commerr::New("sql: no rows in result set (system)");

constexpr const char* kInsertRow =
    "insert into queue(id, message_id, helo, ip, tls, sender_email, rcpt_email, "
    "file_name)values(?, ?, ?, ?, ?, ?, ?, ?)";

Error RemoveError(const std::string& path, int err) {
  return commerr::New(fmt::format("remove {}: {}", path, std::strerror(err)));
}

// Runs fn inside one transaction that commits when fn succeeds.
template <class Fn>
Error InTx(sqlite::Db& db, Fn&& fn, sqlite::Tx::Mode mode = sqlite::Tx::Mode::kImmediate) {
  auto tx = sqlite::Tx::Begin(db, mode);
  if (!tx) return Trace(tx.error());
  if (Error err = fn()) return Trace(err);
  if (Error err = tx->Commit()) return Trace(err);
  return {};
}

}  // namespace

const std::string& Root() {
  static const std::string root = common::SettingsRoot(kPluginName);
  return root;
}

int64_t SystemUnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

sqlite::Options QueueDbOptions() {
  sqlite::Options o;
  o.busy_timeout = std::chrono::seconds(5);
  return o;
}

}  // namespace

Result<std::unique_ptr<sqlite::Db>> OpenQueueDb(const Context& c) {
  auto dir = QueueDir(c, Root());
  if (!dir) return Err(dir.error());
  std::string meta = (std::filesystem::path(*dir) / "meta").lexically_normal().string();
  if (Error err = durable::MakeDirs(meta)) return Err(err);
  auto db = sqlite::Db::Open(meta + "/" + kDbFileName, QueueDbOptions());
  if (!db) return Err(db.error());
  // Every commit reaches the disk before the copy it records is acknowledged.
  if (Error err = (*db)->Exec("PRAGMA synchronous=FULL")) return Err(err);
  if (Error err = Migrate(c, **db)) return Err(err);
  auto st = (*db)->Prepare("select count(*) from system");
  if (!st) return Err(st.error());
  auto row = st->Step();
  if (!row) return Err(row.error());
  bool empty = !*row || st->Int(0) == 0;
  st = sqlite::Stmt();
  if (empty)
    if (Error err = (*db)->Exec("insert into system default values;")) return Err(err);
  return db;
}

Error RemoveSpoolFiles(const std::string& spool_dir, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string path = spool_dir + "/" + n;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Trace(RemoveError(path, errno));
  }
  return {};
}

Result<std::unique_ptr<Store>> Store::Open(const Context& c, UnixClock now) {
  auto db = OpenQueueDb(c);
  if (!db) return Err(db.error());
  // The file the writing connection has open, migrated already.
  const char* file = sqlite3_db_filename((*db)->handle(), "main");
  if (!file || !*file) return Err(commerr::New("queue database has no file name"));
  auto reader = sqlite::Db::Open(file, QueueDbOptions());
  if (!reader) return Err(reader.error());
  std::unique_ptr<Store> s(new Store(std::move(*db), std::move(*reader), std::move(now)));
  std::lock_guard lk(s->mu_);
  if (Error err = s->SweepLocked(c, 0)) journal::Debug(c, Trace(err));
  return s;
}

Error Store::Close() {
  Error reader_err;
  // Without the last commits' sync the files would stay until the next open's sweep.
  if (SpoolsAwaitingSync() > 0 || HandedSettles() > 0)
    if (Error err = SyncLog()) reader_err = err;
  {
    std::lock_guard rl(read_mu_);
    if (reader_) reader_err = reader_->Close();
    reader_.reset();
  }
  std::lock_guard lk(mu_);
  Error err = db_ ? db_->Close() : Error();
  db_.reset();
  if (!err) err = reader_err;
  if (err) return Trace(err);
  return {};
}

Error Store::VacuumCheck(const Context& c) {
  std::lock_guard lk(mu_);
  if (Error err = VacuumLocked(c)) return Trace(err);
  return {};
}

Error Store::VacuumLocked(const Context& c) {
  int64_t vacuum_time = 0;
  Error err = InTx(
      *db_,
      [&]() -> Error {
        auto st = db_->Prepare("select vacuum_time from system limit 1");
        if (!st) return st.error();
        auto row = st->Step();
        if (!row) return row.error();
        if (!*row) return ErrNoSystemRow;
        vacuum_time = st->Int(0);
        return {};
      },
      sqlite::Tx::Mode::kDeferred);
  if (err) return Trace(err);
  int64_t now = now_();
  if (vacuum_time + kVacuumIntervalSec >= now) return {};
  if (Error e = db_->Exec("vacuum")) return Trace(e);
  err = InTx(*db_, [&]() -> Error {
    auto st = db_->Prepare("update system set vacuum_time = ?");
    if (!st) return st.error();
    if (Error e = st->BindAll(now)) return e;
    return st->Exec();
  });
  if (err) return Trace(err);
  // Part of the same upkeep; its failure does not fail the operation that ran the check.
  if (Error e = SweepLocked(c, kOrphanMinAgeSec)) journal::Debug(c, Trace(e));
  return {};
}

Error Store::ExpireMarks(const Context&) {
  std::lock_guard lk(mu_);
  return InTx(*db_, [&]() -> Error {
    auto st = db_->Prepare("delete from id_rcpt_map where time < ?");
    if (!st) return st.error();
    if (Error e = st->BindAll(now_() - common::kMarkTtlSec)) return e;
    return st->Exec();
  });
}

std::vector<QueueItem> Store::GetQueueItems(const Context& c) {
  std::lock_guard lk(mu_);
  std::vector<QueueItem> items;
  Error err = InTx(
      *db_,
      [&]() -> Error {
        auto st = db_->Prepare(
            "select id,retry_count,last_try_time,message_id,helo,ip,tls,recv_time,sender_email,"
            "rcpt_email from queue");
        if (!st) return st.error();
        for (;;) {
          auto row = st->Step();
          if (!row) return row.error();
          if (!*row) return {};
          items.push_back(QueueItem{st->Text(0), st->Int(1), st->Int(2), st->Text(3), st->Text(4),
                                    st->Text(5), st->Int(6) != 0, st->Int(7), st->Text(8),
                                    st->Text(9)});
        }
      },
      sqlite::Tx::Mode::kDeferred);
  if (err) {
    journal::Debug(c, Trace(err));
    return {};
  }
  // A settle handed over is not committed yet (none is while the connection is held here):
  // its entry is delivered already and goes with the next commit.
  std::unordered_set<std::string> settling;
  {
    std::lock_guard pl(pending_mu_);
    for (const auto& st : settles_) settling.insert(st.qid);
  }
  if (!settling.empty())
    std::erase_if(items, [&](const QueueItem& q) { return settling.contains(q.QId); });
  return items;
}

std::string Store::GetQueueItemFilename(const Context& c, const std::string& qid) {
  std::lock_guard lk(read_mu_);
  if (!reader_) {
    journal::Debug(c, Trace(commerr::New("queue store is closed")));
    return {};
  }
  std::string name;
  Error err = InTx(
      *reader_,
      [&]() -> Error {
        auto st = reader_->Cached("select file_name from queue where id = $1");
        if (!st) return st.error();
        if (Error e = st->BindAll(qid)) return e;
        auto row = st->Step();
        if (!row) return row.error();
        if (!*row) return ErrNoRows;
        name = st->Text(0);
        return {};
      },
      sqlite::Tx::Mode::kDeferred);
  if (err) {
    journal::Debug(c, Trace(err));
    return {};
  }
  return name;
}

Error Store::Upkeep(const Context& c) {
  {
    std::lock_guard lk(upkeep_mu_);
    int64_t now = now_();
    if (last_upkeep_ != 0 && now - last_upkeep_ < kUpkeepEverySec && now >= last_upkeep_) return {};
    last_upkeep_ = now;
  }
  if (Error err = VacuumCheck(c)) return Trace(err);
  if (Error err = ExpireMarks(c)) return Trace(err);
  if (SpoolsAwaitingSync() > 0)
    if (Error err = SyncLog()) return Trace(err);
  return {};
}

Error Store::DeleteRow(const std::string& qid, std::string& name) {
  auto st = db_->Cached("select file_name from queue where id = ?");
  if (!st) return st.error();
  if (Error e = st->BindAll(qid)) return e;
  auto row = st->Step();
  if (!row) return row.error();
  if (*row) name = st->Text(0);
  *st = sqlite::Stmt();
  auto del = db_->Cached("delete from queue where id = ?");
  if (!del) return del.error();
  if (Error e = del->BindAll(qid)) return e;
  return del->Exec();
}

Error Store::InsertMark(const std::string& message_id, const std::string& rcpt) {
  // An expired mark left by the upkeep counts as absent: the new one replaces it.
  auto st = db_->Cached("insert or replace into id_rcpt_map(id, rcpt) values(?, ?)");
  if (!st) return st.error();
  if (Error e = st->BindAll(message_id, rcpt)) return e;
  return st->Exec();
}

Error Store::DeleteQueueItem(const Context& c, const std::string& qid) {
  std::string name;
  if (Error err = SharedWrite([&] { return DeleteRow(qid, name); })) return Trace(err);
  return RemoveSpool(c, name);
}

Error Store::MarkAndDelete(const Context& c, const std::string& message_id, const std::string& rcpt,
                           const std::string& qid, bool sync) {
  if (!sync) {
    // A synced commit under way (most often the intake's): waiting for it (and then leading
    // or joining the next, synced too) cost a delivery up to two syncs of the log that its
    // own commit does not need. The next commit takes it instead. Behind an unsynced commit
    // it waits as before: that commit is short, and the writer that commits the settles
    // left over (SharedWrite) then makes one unsynced commit at most. Power loss: the
    // caller's copy and its delivery mark are durable already; until a commit takes this
    // and a sync covers that commit, the row and its spool file both stay, so a crash
    // leaves the entry, whose next delivery finds the mark and settles it without delivering
    // again.
    std::lock_guard pl(pending_mu_);
    if (commit_synced_) {
      settles_.push_back(Settle{c, message_id, rcpt, qid, {}, {}});
      return {};
    }
  }
  std::string name;
  uint64_t commit = 0;
  Error err = SharedWrite(
      [&]() -> Error {
        if (Error e = InsertMark(message_id, rcpt)) return e;
        return DeleteRow(qid, name);
      },
      sync, &commit);
  if (err) return Trace(err);
  if (sync) return RemoveSpool(c, name);
  if (RemoveSpoolAfterSync(c, std::move(name), commit))
    if (Error err = SyncLog()) journal::Debug(c, Trace(err));
  return {};
}

void Store::Settled(Commit& done) {
  for (Settle& st : done.settled) {
    if (st.err) {
      // The entry stays; the pass does not hand it out again, and a later one finds its
      // delivery mark.
      journal::Debug(st.c, st.err);
      continue;
    }
    if (RemoveSpoolAfterSync(st.c, std::move(st.name), done.number))
      if (Error err = SyncLog()) journal::Debug(st.c, Trace(err));
  }
}

bool Store::RemoveSpoolAfterSync(const Context& c, std::string name, uint64_t commit) {
  if (name.empty()) return false;
  auto dir = QueueDir(c, Root());
  if (!dir) {
    // The file stays without a row; the upkeep's sweep removes it.
    journal::Debug(c, Trace(dir.error()));
    return false;
  }
  std::string path = SpoolDir(*dir) + "/" + name;
  bool now = false;
  bool full = false;
  {
    std::lock_guard lk(spool_mu_);
    now = commit <= synced_through_;
    if (!now) {
      awaiting_sync_.emplace_back(std::move(path), commit);
      full = awaiting_sync_.size() >= kMaxAwaitingSync;
    }
  }
  if (now && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    journal::Debug(c, Trace(RemoveError(path, errno)));
  return full;
}

void Store::Synced(uint64_t commit) {
  std::vector<std::string> paths;
  {
    std::lock_guard lk(spool_mu_);
    synced_through_ = std::max(synced_through_, commit);
    std::erase_if(awaiting_sync_, [&](auto& w) {
      if (w.second > commit) return false;
      paths.push_back(std::move(w.first));
      return true;
    });
  }
  // A file that cannot be removed here has no row any more: the upkeep's sweep of files
  // without an entry removes it later.
  for (const auto& p : paths) (void)::unlink(p.c_str());
}

size_t Store::SpoolsAwaitingSync() {
  std::lock_guard lk(spool_mu_);
  return awaiting_sync_.size();
}

Error Store::SyncLog() {
  // A write of no consequence, committed with a sync, carries every earlier commit with it
  // (the log is written in order).
  return SharedWrite([&]() -> Error {
    auto st = db_->Cached("update system set vacuum_time = vacuum_time");
    if (!st) return st.error();
    return st->Exec();
  });
}

Error Store::RemoveSpool(const Context& c, const std::string& name) {
  if (name.empty()) return {};
  auto dir = QueueDir(c, Root());
  if (!dir) return Trace(dir.error());
  std::string path = SpoolDir(*dir) + "/" + name;
  if (::unlink(path.c_str()) != 0) return Trace(RemoveError(path, errno));
  return {};
}

Error Store::UpdateQueueRetry(const Context&, const std::string& qid, int64_t retry_count,
                              int64_t last_try) {
  return SharedWrite([&]() -> Error {
    auto st = db_->Cached("update queue set retry_count = ?, last_try_time = ? where id = ?");
    if (!st) return st.error();
    if (Error e = st->BindAll(retry_count, last_try, qid)) return e;
    return st->Exec();
  });
}

Result<bool> Store::CheckDup(const Context&, const std::string& message_id,
                             const std::string& rcpt) {
  std::lock_guard lk(read_mu_);
  if (!reader_) return Err(commerr::New("queue store is closed"));
  bool dup = false;
  Error err = InTx(
      *reader_,
      [&]() -> Error {
        auto st = reader_->Cached(
            "select count() from id_rcpt_map where id = $1 and rcpt = $2 and time >= $3");
        if (!st) return st.error();
        if (Error e = st->BindAll(message_id, rcpt, now_() - common::kMarkTtlSec)) return e;
        auto row = st->Step();
        if (!row) return row.error();
        dup = *row && st->Int(0) > 0;
        return {};
      },
      sqlite::Tx::Mode::kDeferred);
  if (err) return Err(err);
  return dup;
}

Error Store::InsertMidRcptMap(const Context&, const std::string& message_id,
                              const std::string& rcpt) {
  return SharedWrite([&] { return InsertMark(message_id, rcpt); });
}

namespace {

// Spool files whose rows are not committed yet: removed unless Keep is called.
class UncommittedFiles {
 public:
  explicit UncommittedFiles(const Context& c) : c_(c) {}
  ~UncommittedFiles() {
    for (const auto& p : paths_)
      if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        journal::Debug(c_, Trace(RemoveError(p, errno)));
  }
  UncommittedFiles(const UncommittedFiles&) = delete;
  UncommittedFiles& operator=(const UncommittedFiles&) = delete;
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Keep() { paths_.clear(); }

 private:
  const Context& c_;
  std::vector<std::string> paths_;
};

}  // namespace

Error Store::Add(const Context& c, const common::AddArgs& a) {
  auto& src = *a.message->ReaderWriter;
  UncommittedFiles written(c);
  std::vector<std::string> names;
  auto queue_dir = QueueDir(c, Root());
  if (!queue_dir) {
    journal::Debug(c, Trace(queue_dir.error()));
    return common::ErrAddFailed;
  }
  const std::string spool_dir = SpoolDir(*queue_dir);
  if (Error err = durable::MakeDirs(spool_dir)) {
    journal::Debug(c, Trace(err));
    return common::ErrAddFailed;
  }
  for (const auto& copy : a.copies) {
    if (auto r = src.Seek(0, osteltypes::kSeekStart); !r) return Trace(r.error());
    // Its name is made durable by the commit that takes the rows (SharedWrite), for every
    // writer waiting then, before the rows are written.
    auto spool = NewSpoolFile(spool_dir, false);
    if (!spool) {
      journal::Debug(c, Trace(spool.error()));
      return common::ErrAddFailed;
    }
    auto& dst = **spool;
    std::string prefix = common::CopyPrefix(copy.Header, a.message->ListedAt);
    if (auto w = dst.Write(prefix.data(), prefix.size()); !w) return Trace(w.error());
    char buf[65536];
    for (;;) {
      auto got = src.Read(buf, sizeof buf);
      if (!got) {
        if (commerr::Is(got.error(), osteltypes::ErrEOF)) break;
        return Trace(got.error());
      }
      if (*got == 0) break;
      if (auto w = dst.Write(buf, *got); !w) return Trace(w.error());
    }
    // Its content durable; its name is once the folder is synced before the rows' commit.
    if (Error err = dst.Close()) return Trace(err);
    written.Add(dst.Name());
    names.push_back(dst.FileName());
  }
  if (names.empty()) return {};
  if (before_insert) before_insert();

  const auto& m = *a.message;
  Error err = SharedWrite(
      [&]() -> Error {
        auto st = db_->Cached(kInsertRow);
        if (!st) return st.error();
        for (size_t i = 0; i < names.size(); ++i) {
          st->Reset();
          if (Error e = st->BindAll(common::NewHexId(), m.ID, m.Helo, m.IP, m.TLS, m.SenderEmail,
                                    a.copies[i].Rcpt, names[i]))
            return e;
          if (Error e = st->Exec()) return e;
        }
        return {};
      },
      true, nullptr, spool_dir);
  if (err) {
    journal::Debug(c, Trace(err));
    return common::ErrAddFailed;
  }
  written.Keep();
  return {};
}

Error Store::SharedWrite(std::function<Error()> run, bool sync, uint64_t* commit,
                         std::string sync_dir) {
  PendingWrite w;
  w.run = std::move(run);
  w.sync = sync;
  w.sync_dir = std::move(sync_dir);
  // One writer at a time commits every write queued so far; the others wait for the end of
  // the commit that takes theirs, not for the connection: queueing for it, a write already
  // committed waited behind every commit that another writer began meanwhile, each with its
  // own sync, before its add could be answered.
  auto lead = [&](PendingWrite& mine) -> Error {
    std::unique_lock lk(mu_, std::defer_lock);
    std::optional<Commit> done;
    auto no_sync_under_way = [&] {
      std::lock_guard pl(pending_mu_);
      commit_synced_ = false;
    };
    Error err = writes_.Join(
        mine,
        [&](std::vector<Writes::Member>& batch, Writes::Leader&) -> Error {
          try {
            done = CommitPending(batch);
          } catch (...) {
            no_sync_under_way();  // settles are no longer handed to a commit that ended
            throw;
          }
          no_sync_under_way();
          for (auto& m : batch) m.err = m.item->err;
          return {};
        },
        [&] { lk.lock(); });
    if (!done) return err;
    // The writers are answered; the connection is held for the hook only.
    if (after_commit) after_commit(done->number);
    lk.unlock();
    // After the answers and outside the connection: the files a synced commit released
    // hold up neither the writers nor the next commit.
    if (done->synced) Synced(done->number);
    Settled(*done);
    return err;
  };
  Error err = lead(w);
  // Settles handed over while a commit ran are committed by this writer when no writer
  // waits to lead the next commit (which would take them): they land promptly even when
  // nothing else writes. That commit is unsynced, and none is handed over during it, so a
  // writer commits at most once more.
  while (true) {
    {
      std::lock_guard pl(pending_mu_);
      if (settles_.empty() || commit_synced_ || writes_.Busy() || writes_.Waiting() > 0) break;
    }
    PendingWrite none;
    none.run = [] { return Error(); };
    none.sync = false;
    (void)lead(none);
  }
  if (commit) *commit = w.commit;
  return err;
}

Store::Commit Store::CommitPending(std::vector<Writes::Member>& members) {
  Commit out;
  for (auto& m : members) out.batch.push_back(m.item);
  bool sync = false;
  {
    std::lock_guard lk(pending_mu_);
    out.settled.swap(settles_);
    sync = std::any_of(out.batch.begin(), out.batch.end(), [](auto* w) { return w->sync; });
    commit_synced_ = sync;
  }
  if (in_commit) in_commit();
  const auto& batch = out.batch;
  // Every file a write of the batch names was created and synced before the write was
  // queued, so their names are durable before any row naming them is: on the filesystems
  // where the file's sync carried its name, and elsewhere through one sync of the folder
  // begun now, which the writers of the batch share as they share the log's. A crash never
  // leaves a committed row without its file. The file's sync is not overlapped with this
  // commit: after a power cut a row could not tell its file complete from one cut short
  // (the row holds no length or digest of it), and a cut-short copy would be delivered.
  std::vector<std::string> dirs;
  for (PendingWrite* w : batch)
    if (!w->sync_dir.empty() && std::find(dirs.begin(), dirs.end(), w->sync_dir) == dirs.end())
      dirs.push_back(w->sync_dir);
  for (const auto& dir : dirs)
    if (Error e = durable::SyncNewNames(dir))
      for (PendingWrite* w : batch)
        if (w->sync_dir == dir) w->err = Trace(e);
  // Only this commit skips the sync: every other write of the connection keeps it.
  Error err = sync ? Error() : db_->Exec("PRAGMA synchronous=NORMAL");
  if (!err)
    err = InTx(*db_, [&]() -> Error {
      for (PendingWrite* w : batch) {
        if (w->err) continue;  // its files' folder could not be synced
        // One write's failure undoes only its own statements.
        auto sp = sqlite::Savepoint::Begin(*db_, "w");
        if (!sp) return sp.error();
        if (Error e = w->run()) {
          w->err = Trace(e);
          if (Error re = sp->Rollback()) return re;
          continue;
        }
        if (Error e = sp->Release()) return e;
      }
      for (Settle& st : out.settled) {
        auto sp = sqlite::Savepoint::Begin(*db_, "w");
        if (!sp) return sp.error();
        Error e = InsertMark(st.message_id, st.rcpt);
        if (!e) e = DeleteRow(st.qid, st.name);
        if (e) {
          st.err = Trace(e);
          st.name.clear();
          if (Error re = sp->Rollback()) return re;
          continue;
        }
        if (Error e = sp->Release()) return e;
      }
      return {};
    });
  if (!sync)
    if (Error e = db_->Exec("PRAGMA synchronous=FULL"); e && !err) err = e;
  out.number = ++commits_;
  for (PendingWrite* w : batch) {
    // A failed commit fails every write of the batch.
    if (err) w->err = err;
    w->commit = out.number;
  }
  for (Settle& st : out.settled)
    if (err) st.err = err;
  out.synced = !err && sync;
  return out;
}

size_t Store::QueuedWrites() { return writes_.Waiting(); }

size_t Store::HandedSettles() {
  std::lock_guard lk(pending_mu_);
  return settles_.size();
}

Result<int64_t> Store::AddModerated(const Context&, const std::string& sender) {
  std::lock_guard lk(mu_);
  int64_t id = common::ModerationId();
  auto st = db_->Prepare("insert into moderated_messages(id, sender) values ($1, $2)");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(id, sender)) return Err(e);
  if (Error e = st->Exec()) return Err(e);
  return id;
}

Result<std::string> Store::GetModerated(const Context&, int64_t id) {
  std::lock_guard lk(mu_);
  auto st = db_->Prepare("select sender from moderated_messages where id = $1 limit 1;");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(id)) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return Err(ErrNoRows);
  return st->Text(0);
}

Error Store::DeleteModerated(const Context&, int64_t id) {
  std::lock_guard lk(mu_);
  auto st = db_->Prepare("delete from moderated_messages where id = $1;");
  if (!st) return Trace(st.error());
  if (Error e = st->BindAll(id)) return Trace(e);
  if (Error e = st->Exec()) return Trace(e);
  return {};
}

Error Store::SweepOrphans(const Context& c, int64_t min_age_sec) {
  std::lock_guard lk(mu_);
  return SweepLocked(c, min_age_sec);
}

Error Store::SweepLocked(const Context& c, int64_t min_age_sec) {
  auto dir = QueueDir(c, Root());
  if (!dir) return Trace(dir.error());
  std::string spool = SpoolDir(*dir);
  // The folder is listed before the rows are read: a file whose row is committed between
  // the two is young and left alone by the age limit.
  std::vector<std::string> old;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(spool.c_str()), ::closedir);
    if (!d) return errno == ENOENT ? Error() : Trace(RemoveError(spool, errno));
    int64_t limit = static_cast<int64_t>(std::time(nullptr)) - min_age_sec;
    while (dirent* e = ::readdir(d.get())) {
      if (!common::IsHexId(e->d_name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) && st.st_mtime <= limit) old.emplace_back(e->d_name);
    }
  }
  if (old.empty()) return {};
  std::unordered_set<std::string> known;
  Error err = InTx(
      *db_,
      [&]() -> Error {
        auto st = db_->Prepare("select file_name from queue");
        if (!st) return st.error();
        for (;;) {
          auto row = st->Step();
          if (!row) return row.error();
          if (!*row) return {};
          known.insert(st->Text(0));
        }
      },
      sqlite::Tx::Mode::kDeferred);
  if (err) return Trace(err);
  std::vector<std::string> orphans;
  for (auto& n : old)
    if (!known.contains(n)) orphans.push_back(std::move(n));
  if (Error e = RemoveSpoolFiles(spool, orphans)) return Trace(e);
  return {};
}

}  // namespace plugins::modules::smtpqueue::sqlitefiles
