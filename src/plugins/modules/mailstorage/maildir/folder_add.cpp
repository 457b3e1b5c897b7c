// Adding a message to a folder: written in tmp, synced, renamed into cur under a name that
// carries its internal date and flags, then indexed; a queued copy carrying a delivery mark
// is indexed with its mark before the rename.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "libs/durable/durable.h"
#include "libs/helpers/mail_text.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/message_rw.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/file_rw.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(
    const ctx::Context& c) {
  std::string name = NewUuidHex();
  auto rw = MaildirFileReaderWriter::Create(Join(Join(path_, "tmp"), name), name);
  if (!rw) {
    journal::Debug(c, rw.error());
    return Err(ErrCantGetTempRW);
  }
  return std::shared_ptr<osteltypes::MessageReaderWriter>(std::move(*rw));
}

Result<std::string> Folder::AddMsg(const ctx::Context& c,
                                   const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                   osteltypes::TimePoint internal_date) {
  return addMsg(c, rw, internal_date, nullptr);
}

Result<std::string> Folder::AddDeliveredMsg(
    const ctx::Context& c, const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
    osteltypes::TimePoint internal_date, const osteltypes::DeliveryMark& mark) {
  return addMsg(c, rw, internal_date, &mark);
}

Result<std::string> Folder::addMsg(const ctx::Context& c,
                                   const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                   osteltypes::TimePoint internal_date,
                                   const osteltypes::DeliveryMark* mark) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  if (!rw) return Err(commerr::New("no message"));
  const std::string tmp_dir = Join(path_, "tmp");
  std::string tmp = rw->Name();
  // A message that is not a file in this folder's tmp is copied there first.
  std::shared_ptr<osteltypes::MessageReaderWriter> copy;
  // The copy goes with any failure; one that cannot go stays in tmp, harmless but logged.
  auto fail = [&](Error e) -> Result<std::string> {
    if (copy)
      if (Error gone = copy->Destroy()) journal::Debug(c, Trace(gone));
    return Err(e);
  };
  if (tmp.empty() || durable::DirOf(tmp) != tmp_dir) {
    auto fresh = GetReaderWriterForNewMessage(c);
    if (!fresh) return Err(fresh.error());
    copy = *fresh;
    auto pos = rw->Seek(0, osteltypes::kSeekStart);
    if (!pos) return fail(pos.error());
    char buf[65536];
    while (true) {
      auto n = rw->Read(buf, sizeof buf);
      if (!n) {
        if (commerr::Is(n.error(), osteltypes::ErrEOF)) break;
        return fail(n.error());
      }
      if (*n == 0) break;
      if (auto w = copy->Write(buf, *n); !w) return fail(w.error());
    }
    tmp = copy->Name();
  }
  const std::string mid = helpers::MessageIDfromTime(internal_date);
  Error no_letter;
  const std::string letters = flagNamesToSigns(c, rw->GetFlags(), &no_letter);
  if (no_letter) return fail(no_letter);
  auto secs = MidSeconds(mid);
  if (!secs) return fail(secs.error());
  // The file's times are the internal date; the file is on disk before its name is in cur.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(SysError("open", tmp, errno));
  struct stat st {};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(internal_date.time_since_epoch())
          .count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  int failed_errno = 0;
  const char* failed_op = nullptr;
  if (::fstat(fd, &st) != 0)
    failed_op = "stat", failed_errno = errno;
  else if (::futimens(fd, times) != 0)
    failed_op = "set times of", failed_errno = errno;
  else if (::fsync(fd) != 0)
    failed_op = "sync", failed_errno = errno;
  ::close(fd);
  if (failed_op) return fail(SysError(failed_op, tmp, failed_errno));
  const std::string cur = Join(path_, "cur");
  const std::string file = Join(cur, MsgFileName(mid, letters));
  if (mark) {
    // A queued copy: its row and its mark are committed together before the file leaves
    // tmp, so that a try killed at any point has either stored nothing that counts or left
    // a mark by which the next try finds the copy (HasDeliveryMark finishes the move). A
    // file in cur without a row would count only once the index is rebuilt, and would then
    // be a second copy.
    // The index moves the file into cur after the commit; the mark stands for that rename
    // until it is durable (Index::AddInfo), so the entry may be settled once this returns.
    MarkRow row{mark->QId, mark->Rcpt, BaseName(tmp), BaseName(file), mid};
    CurMove move{tmp, file};
    auto uid = index_->AddInfo(mid, *secs, st.st_size, tmp, &row, &move);
    if (!uid && commerr::Is(uid.error(), osteltypes::ErrAlreadyDelivered)) {
      // An earlier try's copy: its move into cur is finished now. Only a mark whose copy a
      // crash may have lost is dropped, and this copy takes its place.
      auto earlier = HasDeliveryMark(c, *mark);
      if (!earlier) return fail(earlier.error());
      if (!*earlier) uid = index_->AddInfo(mid, *secs, st.st_size, tmp, &row, &move);
    }
    // In cur but not synced: the copy stays with its mark, and the next try finds it.
    if (!uid && move.moved) return Err(uid.error());
    // Not moved, and the row and mark that name the file in tmp could not be taken out: the
    // file stays there (the caller's Destroy leaves it) for the next try, or the next open,
    // to move into cur. Removed, it would leave a mark that counts as a copy the user removed.
    if (!uid && move.stays) {
      if (copy)
        (void)copy->Close();
      else if (auto own = std::dynamic_pointer_cast<MaildirFileReaderWriter>(rw))
        own->KeepFile();
      return Err(uid.error());
    }
    // Not in cur, so not delivered (a failed rename took the row and the mark out again).
    if (!uid) return fail(uid.error());
    if (copy) (void)copy->Close();
    ReportUsage(c);  // a copy the rules filed into another folder counts in the mailbox too
    return mid;
  }
  // The file is in cur, durably, before its row is committed: a row never names a file
  // that is not there. Only cur is synced: a crash that undoes the removal from tmp leaves
  // a stray file there, never a lost message. A crash before the commit leaves the file
  // without a row, which the pending mark has the next open adopt (folder_repair.cpp).
  // The gate keeps a repair from taking the file in cur for a crash's until the row is in.
  auto gate = Lock(LockFor::kAppend);
  if (!gate) return fail(gate.error());
  auto pending = PendingMark::Make(path_);
  if (!pending) return fail(pending.error());
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(SysError("rename", tmp, errno));
  NoteName(cur, mid, BaseName(file));
  if (copy) (void)copy->Close();  // synced above: closing loses nothing
  auto unstored = [&](Error e) -> Result<std::string> {
    // Not indexed, so not stored: the file leaves cur again. One that cannot go keeps the
    // mark, and the next open adopts it rather than leave a file no row names.
    if (::unlink(file.c_str()) != 0) {
      journal::Debug(c, SysError("remove", file, errno));
      pending->Keep();
    } else {
      NoteName(cur, mid, "");
    }
    return Err(e);
  };
  if (Error e = durable::SyncDir(cur)) return unstored(e);
  // Another program may rename the file meanwhile (a mail reader marking new mail seen):
  // the index finds it under its new name. UID 0: no file of the message is left in cur;
  // another session indexed it (an empty index is rebuilt from cur) and expunged it, or
  // another program removed it. It was stored all the same, and the mark stays for the next
  // open to compare the index with cur, should the file be there after all.
  auto uid = index_->AddInfo(mid, *secs, st.st_size, file);
  if (!uid) return unstored(uid.error());
  if (*uid == 0) {
    journal::Debug(c, fmt::format("message {} added to {} left cur before it was indexed", mid,
                                  path_));
    pending->Keep();
  }
  ReportUsage(c);
  return mid;
}

Result<bool> Folder::HasDeliveryMark(const ctx::Context& c, const osteltypes::DeliveryMark& mark) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto found = index_->FindMark(mark.QId, mark.Rcpt);
  if (!found) return Err(found.error());
  if (!*found) return false;
  const MarkRow& m = **found;
  const std::string cur = Join(path_, "cur");
  const std::string tmp = Join(Join(path_, "tmp"), m.tmp_name);
  if (struct stat st{}; ::lstat(tmp.c_str(), &st) == 0) {
    if (::rename(tmp.c_str(), Join(cur, m.cur_name).c_str()) == 0) {
      NoteName(cur, m.mid, m.cur_name);
      if (Error e = durable::SyncDir(cur)) return Err(e);
      if (Error e = durable::SyncDir(durable::DirOf(tmp))) return Err(e);
      journal::Debug(
          c, fmt::format("copy {} moved into {} after an interrupted delivery", m.mid, cur));
      return true;
    }
    // Gone from tmp meanwhile: an open of the folder moved it (Index::FinishMoves).
    if (errno != ENOENT) return Err(SysError("rename", tmp, errno));
  }
  // In cur under the name it was given, or under another once its flags changed.
  auto held = CurHolds(cur, m.mid, m.cur_name);
  if (!held) return Err(held.error());
  if (*held) return true;
  // In neither place. The file leaves tmp only by its rename into cur (a failed rename takes
  // the mark out again, or keeps the file in tmp under it: Index::AddInfo). A crash can
  // lose both names only where it may not keep a rename whole, and only a crash of the
  // system, never a kill of the process (durable::BootId). Unless such a crash came after
  // the mark was made, the copy reached cur and was removed since, by an EXPUNGE or MOVE or
  // by another program: it was delivered, and the mark stays for any later try.
  bool removed = durable::RenamesSurviveWhole(cur);
  if (!removed) {
    auto now = index_->MarkOfThisBoot(m);
    if (!now) return Err(now.error());
    removed = *now;
  }
  if (removed) {
    journal::Debug(c, fmt::format("copy {} left {} before its delivery was settled", m.mid, path_));
    return true;
  }
  // Possibly lost with both names before cur was synced, when its entry was not settled yet:
  // the mark goes with its row, and the copy counts as not delivered.
  if (Error e = index_->DropMark(m)) return Err(e);
  journal::Debug(c, fmt::format("copy {} is missing from {}, and a crash of the system may have "
                                "lost it: delivered again",
                                m.mid, path_));
  return false;
}

}  // namespace plugins::modules::mailstorage::maildir
