// Reading the messages of a folder: the iterator over a message set, which joins index rows
// with the listing of cur, and each message's file, view and cached texts.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "libs/journal/journal.h"
#include "libs/rawmessage/entity.h"
#include "plugins/modules/mailstorage/maildir/cached_texts.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/file_rw.h"
#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/message_view.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

std::string PathOf(const ImapMsgInfo& info) {
  auto it = info.Params.find("path");
  return it == info.Params.end() ? std::string() : it->second;
}

bool RefreshPath(Folder& folder, osteltypes::ImapMsgInfo& info) {
  auto it = info.Params.find("path");
  struct stat st {};
  if (it != info.Params.end() && ::stat(it->second.c_str(), &st) == 0) return true;
  const std::string cur = Join(folder.path(), "cur");
  // Most often another session of this process renamed the file, and noted its new name.
  NameHint hint = HintOf(cur, info.Mid);
  if (hint.kind == NameHint::kRemoved) return false;
  if (hint.kind == NameHint::kName) {
    std::string path = Join(cur, hint.name);
    if (::stat(path.c_str(), &st) == 0) {
      info.Params["path"] = std::move(path);
      return true;
    }
  }
  // Else the directory is listed afresh; a file renamed while it was read may be missing
  // from that reading, and only a reading with renames held off tells that it is gone.
  std::string_view name;
  auto files = folder.CurFiles();
  if (files) name = (*files)->Find(info.Mid);
  if (name.empty()) {
    files = folder.ExactCurFiles();
    if (!files) return false;
    name = (*files)->Find(info.Mid);
  }
  if (name.empty()) return false;
  info.Params["path"] = Join(cur, name);
  return true;
}

namespace {

// Rows read from the index per slice: bounds what a FETCH of a large folder holds at once.
constexpr size_t kSliceRows = 512;
// A set of at most this many UIDs, or an eighth of the folder, finds its files by name.
constexpr uint64_t kByNameRows = 1024;

// The set's numbers and ranges as ascending, disjoint ranges.
std::vector<std::pair<uint64_t, uint64_t>> Merged(const MsgSet& set) {
  std::vector<std::pair<uint64_t, uint64_t>> r = set.ranges;
  for (uint64_t n : set.nums) r.emplace_back(n, n);
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [a, b] : r) {
    // A range whose start lies above the highest number names nothing.
    if (b == 0 || a > b) continue;
    if (!out.empty() && a <= out.back().second + 1)
      out.back().second = std::max(out.back().second, b);
    else
      out.emplace_back(std::max<uint64_t>(a, 1), b);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<InfoIter>> InfoIter::New(const ctx::Context& c, const std::string& set,
                                                Folder& folder, bool uid, bool with_envelope,
                                                bool with_search) {
  auto it = std::make_unique<InfoIter>();
  it->folder_ = &folder;
  it->with_envelope_ = with_envelope;
  it->with_search_ = with_search;
  if (Error e = folder.RepairIfEmpty(c)) return Err(e);
  if (uid) {
    auto next = folder.GetUidNext(c);
    if (!next) return Err(next.error());
    it->ranges_ = Merged(ParseMsgSet(c, set, *next > 0 ? *next - 1 : 0));
  } else {
    // Sequence numbers are ranks in the index: each range of them is a range of UIDs.
    auto uids = folder.index().UidRuns();
    if (!uids) return Err(uids.error());
    for (auto [a, b] : Merged(ParseMsgSet(c, set, (*uids)->size())))
      it->ranges_.emplace_back((*uids)->At(a), (*uids)->At(b));
  }
  if (it->ranges_.empty()) return it;
  it->cur_ = Join(folder.path(), "cur");
  it->next_lo_ = it->ranges_[0].first;
  // Reading cur costs as much as the folder is long; a few messages are looked up by the
  // names this process knows instead, each proved by a stat.
  uint64_t span = 0;
  for (const auto& [a, b] : it->ranges_)
    span = std::min<uint64_t>(UINT64_MAX / 2, span + (b - a + 1));
  auto count = folder.index().MsgCount();
  if (!count) return Err(count.error());
  if (span <= std::max<uint64_t>(kByNameRows, *count / 8)) return it;
  auto files = folder.CurFiles();
  if (!files) return Err(files.error());
  it->files_ = std::move(*files);
  return it;
}

InfoIter::Look InfoIter::ByName(const std::string& mid, std::string& name) {
  std::string tried;
  while (true) {
    NameHint hint = HintOf(cur_, mid);
    if (hint.kind == NameHint::kRemoved) return Look::kGone;
    if (hint.kind == NameHint::kUnknown || hint.name == tried) break;
    struct stat st {};
    if (::stat(Join(cur_, hint.name).c_str(), &st) == 0) {
      name = std::move(hint.name);
      return Look::kFound;
    }
    if (errno != ENOENT) break;
    // Renamed by another session after this look: its note may be there by now.
    tried = std::move(hint.name);
  }
  // A queued copy's row comes before its file's move from tmp into cur.
  if (folder_->index().CopyInTmp(mid)) return Look::kGone;
  return Look::kUnsure;
}

Error InfoIter::Load() {
  infoL_.clear();
  envs_.clear();
  search_.clear();
  cursor_ = 0;
  while (infoL_.empty() && range_ < ranges_.size()) {
    const uint64_t hi = ranges_[range_].second;
    // The rows between the last one read and this slice count for the numbers.
    auto gap = folder_->index().CountBetween(last_uid_, next_lo_);
    if (!gap) return gap.error();
    last_num_ += *gap;
    last_uid_ = std::max(last_uid_, next_lo_ - 1);
    auto rows = folder_->index().Rows(next_lo_, hi, kSliceRows, with_envelope_, with_search_);
    if (!rows) return rows.error();
    if (rows->size() < kSliceRows || rows->back().uid >= hi) {
      // The range is done: no row lies between its last row and its end.
      if (++range_ < ranges_.size()) next_lo_ = ranges_[range_].first;
      if (rows->empty()) {
        last_uid_ = std::max(last_uid_, hi);
        continue;
      }
    } else {
      next_lo_ = rows->back().uid + 1;
    }
    bool relisted = false;
    std::string by_name;
    for (auto& row : *rows) {
      last_uid_ = row.uid;
      ++last_num_;
      std::string_view name;
      if (!files_) {
        const Look look = ByName(row.mid, by_name);
        if (look == Look::kGone) {
          missed_.push_back(row.uid);
          continue;
        }
        if (look == Look::kFound) {
          name = by_name;
        } else {
          // A name this process does not know (a file another program put or renamed):
          // cur is read, with renames held off, and serves the rest of the set.
          relisted = true;
          auto files = folder_->ExactCurFiles();
          if (!files) return files.error();
          files_ = std::move(*files);
        }
      }
      if (files_) name = files_->Find(row.mid);
      if (name.empty() && !relisted) {
        // Expunged meanwhile, or renamed by another session while cur was being read, which
        // can hide a name from that reading: cur is read again once per slice, with renames
        // held off.
        relisted = true;
        auto files = folder_->ExactCurFiles();
        if (!files) return files.error();
        files_ = std::move(*files);
        name = files_->Find(row.mid);
      }
      if (name.empty()) {
        missed_.push_back(row.uid);
        continue;
      }
      ImapMsgInfo info;
      info.Num = last_num_;
      info.Uid = row.uid;
      info.Mid = std::move(row.mid);
      info.Date = row.time;
      info.Size = row.size;
      std::string path;
      // Room for the letters a STORE adds: its renames then keep the path where it is.
      path.reserve(cur_.size() + name.size() + 8);
      path.append(cur_).append("/").append(name);
      info.Params.emplace("path", std::move(path));
      infoL_.push_back(std::move(info));
      envs_.push_back(std::move(row.envelope));
      search_.push_back(std::move(row.search));
    }
  }
  return {};
}

Error InfoIter::CheckMissedFiles() {
  if (!folder_->IsOpen() || missed_.empty()) return {};
  // Looked at again with renames and expunges held off: a row gone now was being expunged,
  // a file there now was being renamed, and a queued copy's file may still be in tmp.
  auto lock = folder_->Lock(LockFor::kNames);
  if (!lock) return lock.error();
  std::shared_ptr<const CurListing> files;  // read once, when a look by name is not enough
  for (uint64_t uid : std::exchange(missed_, {})) {
    auto rows = folder_->index().Rows(uid, uid, 1, false);
    if (!rows) return rows.error();
    if (rows->empty()) continue;
    const std::string& mid = rows->front().mid;
    // tmp before cur: a queued copy moves from the one into the other at any moment, and is
    // found in one of them only when they are looked at in that order.
    if (folder_->index().CopyInTmp(mid)) continue;
    if (NameHint hint = HintOf(cur_, mid); hint.kind == NameHint::kName) {
      struct stat st {};
      if (::stat(Join(cur_, hint.name).c_str(), &st) == 0) continue;
    }
    if (!files) {
      auto read = folder_->ExactCurFiles();
      if (!read) return read.error();
      files = std::move(*read);
    }
    if (!files->Find(mid).empty()) continue;
    return folder_->index().ArmFullCheck("a read missed a file");
  }
  return {};
}

bool InfoIter::Next() {
  if (err_) return false;
  if (started_ && cursor_ + 1 < infoL_.size()) {
    ++cursor_;
    return true;
  }
  started_ = true;
  if (Error e = Load()) {
    err_ = Trace(e);
    return true;
  }
  return !infoL_.empty();
}

Result<osteltypes::TimePoint> Folder::GetMsgTime(const ctx::Context&, const ImapMsgInfo& info) {
  auto secs = MidSeconds(info.Mid);
  if (!secs) return Err(secs.error());
  return osteltypes::TimePoint(std::chrono::seconds(*secs));
}

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> Folder::GetMsgReaderWriter(
    const ctx::Context& c, const ImapMsgInfo& info) {
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  auto names = getMsgFlagNames(c, info);
  if (!names) return Err(names.error());
  auto rw = MaildirFileReaderWriter::OpenExisting(path, BaseName(path));
  if (!rw) return Err(rw.error());
  (*rw)->SetFlags(std::move(*names));
  return std::shared_ptr<osteltypes::MessageReaderWriter>(std::move(*rw));
}

Result<std::shared_ptr<osteltypes::ImapMessage>> Folder::GetSearchImapMessage(
    const ctx::Context&, const ImapMsgInfo& info) {
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  auto rw = MaildirFileReaderWriter::OpenExisting(path, BaseName(path));
  if (!rw) return Err(rw.error());
  auto msg = rawmessage::Read(*rw);
  if (!msg) {
    (void)(*rw)->Close();  // read only: closing loses nothing
    return Err(msg.error());
  }
  return NewMessageView(info, std::make_shared<rawmessage::RawEntity>(std::move(*msg)), *rw);
}

std::shared_ptr<osteltypes::ImapMessage> Folder::GetFetchImapMessage(const ctx::Context& c,
                                                                     const ImapMsgInfo& info) {
  if (PathOf(info).empty()) return nullptr;
  auto m = GetSearchImapMessage(c, info);
  if (!m) {
    journal::Debug(c, m.error());
    return nullptr;
  }
  return *m;
}

Result<osteltypes::ImapBodyTexts> Folder::GetMsgBodystructure(const ctx::Context& c,
                                                              const ImapMsgInfo& info) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto cached = index_->GetMsgStruct(info.Uid);
  if (!cached) return Err(cached.error());
  if (*cached) return std::move(**cached);
  if (PathOf(info).empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  osteltypes::ImapBodyTexts texts;
  for (bool extended : {false, true}) {
    auto m = GetSearchImapMessage(c, info);
    if (!m) return Err(m.error());
    (extended ? texts.bodystructure : texts.body) = BodyStructText(c, **m, extended);
    (void)(*m)->Close();  // read only: closing loses nothing
  }
  if (Error e = index_->SetMsgStruct(info.Uid, texts.body, texts.bodystructure))
    journal::Debug(c, Trace(e));
  return texts;
}

Result<std::string> Folder::GetMsgEnvelopeFields(const ctx::Context& c, const ImapMsgInfo& info) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto cached = index_->GetMsgEnvelope(info.Uid);
  if (!cached) return Err(cached.error());
  if (*cached) return std::move(**cached);
  auto env = ParseEnvelope(c, info);
  if (!env) return Err(env.error());
  if (Error e = index_->SetMsgEnvelope(info.Uid, *env)) journal::Debug(c, Trace(e));
  return env;
}

Result<std::string> Folder::ParseEnvelope(const ctx::Context& c, const ImapMsgInfo& info,
                                          std::string* search) {
  if (PathOf(info).empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  auto m = GetSearchImapMessage(c, info);
  if (!m) return Err(m.error());
  std::string env = EnvelopeText(c, *(*m)->GetHeader());
  if (search) *search = SearchFieldsOf(*(*m)->GetHeader());
  (void)(*m)->Close();  // read only: closing loses nothing
  return env;
}

}  // namespace plugins::modules::mailstorage::maildir
