// The index's grouped write path: new rows (with their delivery marks) and the removals of
// expunges, committed together for the writers that write to one index file at once, the
// moves of queued copies from tmp into cur that follow those commits, and the moves an open
// finishes after a crash.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "libs/durable/durable.h"
#include "libs/groupcommit/groupcommit.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/idle_dbs.h"
#include "plugins/modules/mailstorage/maildir/index.h"
#include "plugins/modules/mailstorage/maildir/index_tx.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

// New rows of one index file that writers of this process add at the same time go into
// one commit: the queue runners deliver into the same INBOX, each through a connection of
// its own, and each commit syncs the log. A writer that finds a commit running leaves its
// row for the next one, which the first writer to get there makes for everyone waiting
// (instead of pausing in SQLite's busy handler, 1, 2, 5 ms and longer). Every writer
// returns only once a commit holding its row has finished (and its file, when it has a
// move, is in cur with cur synced). An expunge's removal of rows takes the same line: in
// SQLite's busy handler it lost to the additions for a second and more, holding the
// folder's names all the while.
struct RowWrite {
  const std::string* mid = nullptr;
  int64_t time = 0;
  int64_t size = 0;
  const std::string* file = nullptr;
  const MarkRow* mark = nullptr;
  CurMove* move = nullptr;
  const std::vector<std::string>* gone = nullptr;  // a removal of the rows of these mids
  uint64_t uid = 0;
  bool delivered = false;  // its mark was there already: nothing added
  bool unmoved = false;    // committed, but its rename failed
  Error err{};
};

namespace {

Result<bool> Exists(const std::string& path) {
  if (struct stat st{}; ::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(SysError("stat", path, errno));
}

// Whether the file a row is for is in cur, under the name it was given or another one.
Result<bool> InCur(const std::string& file, const std::string& mid) {
  return CurHolds(durable::DirOf(file), mid, BaseName(file));
}

// The renames of a commit's queued copies into cur. Each copy's bytes and its name in tmp
// were synced before the commit, and its row and mark are durable with it, so a crash at
// any point after the commit leaves the file in tmp or in cur (a rename is one journal
// transaction), and a mark naming both places:
// - a kill, or a power cut before the entry's settling reached the disk: the entry's next
//   try meets the mark and settles it (HasDeliveryMark finishes a move left undone);
// - a power cut after the settling reached the disk (it is committed without a sync, and
//   may get there before the rename does): no try looks for the mark again, but every open
//   of the folder moves the files of tmp that a mark names into cur (Index::FinishMoves)
//   before anyone reads the folder. SELECT, STATUS, the kept totals (which count the row
//   already) and a later delivery's mark lookup all come after an open.
// So cur needs no sync before the settling: a later sync of cur (a flag change or an
// expunge makes one) carries the rename with it, and the vacuum syncs cur before it drops
// a mark. That holds only where a crash keeps a rename whole and the sync of the file in
// tmp made its name there durable (durable::RenamesSurviveWhole: a journal). Elsewhere a
// crash could leave the file under neither name (ext4 without a journal writes tmp and cur
// back in any order), and cur is synced here, once for every copy of the commit, before
// any of them is settled.
// A try that meets the mark of a copy in neither place settles the entry as well: the copy
// reached cur and was removed since (an EXPUNGE, a MOVE, another program). Only where a
// crash may not keep a rename whole, and only after a crash of the system (the mark is of
// an earlier boot), may it be a copy lost with both names instead, delivered again
// (HasDeliveryMark).
void MoveIntoCur(const std::vector<RowWrite*>& batch) {
  std::vector<std::pair<std::string, Error>> dirs;  // to be synced
  for (RowWrite* r : batch) {
    if (r->err || !r->move || r->delivered) continue;
    if (::rename(r->move->from.c_str(), r->move->to.c_str()) != 0) {
      const int err = errno;
      // An open of the folder may have moved the file between the commit and this rename.
      auto there = err == ENOENT ? InCur(r->move->to, *r->mid) : Result<bool>(false);
      if (!there || !*there) {
        r->err = SysError("rename", r->move->from, err);
        r->unmoved = true;
        continue;
      }
    } else {
      NoteName(durable::DirOf(r->move->to), *r->mid, BaseName(r->move->to));
    }
    r->move->moved = true;
    if (durable::RenamesSurviveWhole(durable::DirOf(r->move->to))) continue;
    const std::string dir = durable::DirOf(r->move->to);
    if (std::none_of(dirs.begin(), dirs.end(), [&](auto& d) { return d.first == dir; }))
      dirs.emplace_back(dir, Error());
  }
  for (auto& [dir, err] : dirs) err = durable::SyncDir(dir);
  for (RowWrite* r : batch) {
    if (!r->move || !r->move->moved) continue;
    const std::string dir = durable::DirOf(r->move->to);
    for (auto& [d, err] : dirs)
      if (d == dir && err) r->err = Trace(err);
  }
}

using RowGroup = groupcommit::Group<RowWrite>;

// The groups by index file: the connections of every folder object on one folder meet there.
groupcommit::Groups<std::pair<dev_t, ino_t>, RowWrite>& RowGroups() {
  static groupcommit::Groups<std::pair<dev_t, ino_t>, RowWrite> groups;
  return groups;
}

}  // namespace

Error Index::FinishMoves(const ctx::Context& c) {
  const std::string tmp = Join(dir_, "tmp");
  auto files = ListDir(tmp);
  if (!files) {
    if (struct stat st{}; ::stat(tmp.c_str(), &st) != 0 && errno == ENOENT) return {};
    return Trace(files.error());
  }
  const std::string cur = Join(dir_, "cur");
  bool moved = false;
  pending_marks_ = false;
  making_marks_ = false;
  for (const auto& f : *files) {
    if (f.is_dir) continue;
    // A pending mark, or one being made (folder_repair.cpp), is looked at by the folder, only
    // when there is one.
    if (f.name.ends_with(".pending")) {
      pending_marks_ = true;
      continue;
    }
    if (f.name.ends_with(".making")) {
      making_marks_ = true;
      continue;
    }
    // Files being written have no mark yet, and those of AddMsg never get one.
    auto st = db_->Cached("select mid, cur_name from delivery_marks where tmp_name = ?");
    if (!st) return Trace(st.error());
    if (Error e = st->BindAll(f.name)) return Trace(e);
    auto row = st->Step();
    if (!row) return Trace(row.error());
    if (!*row) continue;
    const std::string mid = st->Text(0), name = st->Text(1);
    *st = sqlite::Stmt();
    // A damaged row never moves a file out of cur, nor under another message's name.
    if (CheckName(name) || ParseMsgName(name).mid != mid) {
      journal::Debug(c, fmt::format("mark of {} in {} names no file of cur: {}", mid, dir_, name));
      continue;
    }
    const std::string to = Join(cur, name);
    // A file gone meanwhile was moved by its own delivery or another open.
    if (::rename(Join(tmp, f.name).c_str(), to.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return SysError("rename", Join(tmp, f.name), errno);
    }
    NoteName(cur, mid, name);
    moved = true;
    journal::Debug(c, fmt::format("copy {} moved into {} after an interrupted delivery", mid, cur));
  }
  // Where a crash keeps a rename whole the mark, which still names the file in tmp, lets an
  // open after another crash move it again; elsewhere a crash could leave it under neither
  // name.
  if (!moved || durable::RenamesSurviveWhole(cur)) return {};
  if (Error e = durable::SyncDir(cur)) return Trace(e);
  if (Error e = durable::SyncDir(tmp)) return Trace(e);
  return {};
}

Error Index::ApplyWrite(RowWrite& r) {
  if (r.gone) {
    for (const auto& mid : *r.gone) {
      auto st = db_->Cached("delete from info where mid = ?");
      if (!st) return st.error();
      if (Error e = st->BindAll(mid)) return e;
      if (Error e = st->Exec()) return e;
    }
    return {};
  }
  if (r.mark) {
    auto found = FindMark(r.mark->qid, r.mark->rcpt);
    if (!found) return found.error();
    if (*found) {
      r.delivered = true;
      return {};
    }
  }
  // Looked at under the write lock, which an expunge takes to remove its rows only after
  // removing their files: a file gone now is never given a row that would outlive it. A
  // file in cur that is not at its name any more may have been renamed by another program;
  // it is gone only when no file of its mid is left (UID 0). A queued copy's file is in tmp.
  if (!r.file->empty()) {
    auto there = r.move ? Exists(*r.file) : InCur(*r.file, *r.mid);
    if (!there) return there.error();
    if (!*there) return {};
  }
  {
    // Not "insert or ignore": an ignored insert still moves the UID counter on, and a mid
    // indexed already (a rebuild from cur took the file of an APPEND before its commit)
    // would spend a UID on nothing.
    auto st = db_->Cached(
        "insert into info(mid, time, size) select ?1, ?2, ?3 where not exists "
        "(select 1 from info where mid = ?1)");
    if (!st) return st.error();
    if (Error e = st->BindAll(*r.mid, r.time, r.size)) return e;
    if (Error e = st->Exec()) return e;
  }
  if (r.mark) {
    auto st = db_->Cached(
        "insert into delivery_marks(qid, rcpt, mid, tmp_name, cur_name, time, boot) "
        "values(?, ?, ?, ?, ?, ?, nullif(?, ''))");
    if (!st) return st.error();
    if (Error e = st->BindAll(r.mark->qid, r.mark->rcpt, *r.mid, r.mark->tmp_name, r.mark->cur_name,
                              static_cast<int64_t>(std::time(nullptr)), durable::BootId()))
      return e;
    if (Error e = st->Exec()) return e;
  }
  // Read in the same transaction: once it commits, another session may expunge the row.
  auto st = db_->Cached("select uid from info where mid = ?");
  if (!st) return st.error();
  if (Error e = st->BindAll(*r.mid)) return e;
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return commerr::New("added row is missing");
  r.uid = static_cast<uint64_t>(st->Int(0));
  return {};
}

void Index::Write(RowWrite& w) {
  if (!Quiet(*db_)) {
    // Inside a caller's transaction the write goes with the caller's commit (and a running
    // statement could keep this connection from seeing another's).
    w.err = InSavepoint(*db_, "index_rows", [&] { return ApplyWrite(w); });
    if (!w.err) MoveIntoCur({&w});
    return;
  }
  // Every write of the batch fails with the commit, or with its own failure: the writes go
  // in one savepoint.
  w.err =
      RowGroups()
          .For({dev_, ino_})
          ->Join(w,
                 [&](std::vector<RowGroup::Member>& members, RowGroup::Leader& leader) -> Error {
                   std::vector<RowWrite*> batch;
                   for (auto& m : members) batch.push_back(m.item);
                   Error err = InSavepoint(*db_, "index_rows", [&]() -> Error {
                     for (RowWrite* r : batch)
                       if (Error e = ApplyWrite(*r)) return e;
                     return {};
                   });
                   for (RowWrite* r : batch) r->err = err;
                   // Where cur is synced after the moves (no journal keeps a rename whole), the
                   // next commit waits for that sync: the rows queued meanwhile then share one
                   // commit and one sync of cur, where two commits in a row each brought a sync
                   // of cur of their own (the log's and cur's syncs were made about once per copy
                   // in two or three). Each copy still goes the same way (its row and mark
                   // durable, its file moved, cur synced, then its writer returns), so a power
                   // cut finds what it found before. Elsewhere the next commit may begin while
                   // this one's files move.
                   const bool hold = std::any_of(batch.begin(), batch.end(),
                                                 [](RowWrite* r) { return r->move; }) &&
                                     !durable::RenamesSurviveWhole(Join(dir_, "cur"));
                   if (!hold) leader.Release();
                   MoveIntoCur(batch);
                   for (size_t i = 0; i < batch.size(); ++i) members[i].err = batch[i]->err;
                   return {};
                 });
}

Error Index::DelInfo(const std::vector<std::string>& mids) {
  if (mids.empty()) return {};
  RowWrite w;
  w.gone = &mids;
  Write(w);
  return w.err;
}

Result<uint64_t> Index::AddInfo(const std::string& mid, int64_t time, int64_t size,
                                const std::string& file, const MarkRow* mark, CurMove* move) {
  RowWrite mine{&mid, time, size, &file, mark, move};
  Write(mine);
  if (mine.unmoved && mark) {
    // Not in cur, so not delivered: the row and the mark go again. Should that fail, the
    // mark stays with the file in tmp, which the caller keeps (stays), and the next try
    // finishes the move.
    if (Error d = DropMark(*mark)) {
      mine.err = commerr::New(fmt::format("{}; its mark stays: {}", mine.err.Text(), d.Text()));
      if (move) move->stays = true;
    }
  }
  if (mine.err) return Err(mine.err);
  if (mine.delivered) return Err(osteltypes::ErrAlreadyDelivered);
  return mine.uid;
}

Result<std::optional<MarkRow>> Index::FindMark(const std::string& qid, const std::string& rcpt) {
  auto st =
      db_->Cached("select mid, tmp_name, cur_name from delivery_marks where qid = ? and rcpt = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(qid, rcpt)) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  if (!*row) return std::optional<MarkRow>();
  return std::optional<MarkRow>(MarkRow{qid, rcpt, st->Text(1), st->Text(2), st->Text(0)});
}

Result<bool> Index::MarkOfThisBoot(const MarkRow& mark) {
  if (durable::BootId().empty()) return false;
  auto st = db_->Cached("select boot from delivery_marks where qid = ? and rcpt = ?");
  if (!st) return Err(st.error());
  if (Error e = st->BindAll(mark.qid, mark.rcpt)) return Err(e);
  auto row = st->Step();
  if (!row) return Err(row.error());
  return *row && st->Text(0) == durable::BootId();
}

bool Index::CopyInTmp(const std::string& mid) {
  auto st = db_->Cached("select tmp_name from delivery_marks where mid = ?");
  // Unsure counts as there: the row stays.
  if (!st || st->BindAll(mid)) return true;
  while (true) {
    auto row = st->Step();
    if (!row) return true;
    if (!*row) return false;
    struct stat sb {};
    if (::lstat(Join(Join(dir_, "tmp"), st->Text(0)).c_str(), &sb) == 0 || errno != ENOENT)
      return true;
  }
}

Error Index::DropMark(const MarkRow& mark) {
  return InSavepoint(*db_, "drop_mark", [&]() -> Error {
    auto st = db_->Cached("delete from delivery_marks where qid = ? and rcpt = ?");
    if (!st) return st.error();
    if (Error e = st->BindAll(mark.qid, mark.rcpt)) return e;
    if (Error e = st->Exec()) return e;
    auto del = db_->Cached("delete from info where mid = ?");
    if (!del) return del.error();
    if (Error e = del->BindAll(mark.mid)) return e;
    return del->Exec();
  });
}

}  // namespace plugins::modules::mailstorage::maildir
