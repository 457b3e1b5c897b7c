#include "plugins/modules/mailstorage/maildir/folder.h"
#include "plugins/modules/mailstorage/maildir/fetch_eval.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "libs/durable/durable.h"
#include "libs/helpers/files.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/text.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/rules_json.h"
#include "libs/rawmessage/entity.h"
#include "plugins/modules/mailstorage/maildir/counters.h"
#include "plugins/modules/mailstorage/maildir/file_rw.h"
#include "plugins/modules/mailstorage/maildir/message_view.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;
using osteltypes::ValueAndError;

const Error ErrNotInbox = commerr::New("not inbox");
const Error ErrEmptyMessagePath = commerr::New("empty message path");
const Error ErrCantGetTempRW = commerr::New("can't get temp RW");
const Error ErrImapMailboxBusy = commerr::New("mailbox busy");
const Error ErrImapUserQuotaExceeded = commerr::New("user quota exceeded");
const Error ErrImapMailboxOsError = commerr::New("mailbox. os error");
const Error ErrMessageGone = commerr::New("message left the folder");

namespace {

// "folder is closed": an operation on a folder object after its Close.
const Error ErrFolderClosed = commerr::New("folder is closed");

Error SysError(std::string_view op, const std::string& path, int err) {
  return commerr::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathOf(const ImapMsgInfo& info) {
  auto it = info.Params.find("path");
  return it == info.Params.end() ? std::string() : it->second;
}

class Subscription final : public osteltypes::ImapSubscription {
 public:
  explicit Subscription(SubscriptionDb conn) : conn_(std::move(conn)) {}
  ~Subscription() override { (void)putSubscriptionDB(std::move(conn_)); }
  Error Close(const ctx::Context&) override {
    if (!conn_.db) return {};
    Error err = putSubscriptionDB(std::move(conn_));
    conn_ = {};
    return err ? Trace(err) : Error();
  }
  Error Subscribe(const ctx::Context&, const std::string& name) override {
    if (!conn_.db) return Trace(ErrFolderClosed);
    return subscribeFolder(*conn_.db, name);
  }
  Result<std::vector<std::string>> Subscribed(const ctx::Context&) override {
    if (!conn_.db) return Err(ErrFolderClosed);
    return getSubscribedFolders(*conn_.db);
  }
  Error Unsubscribe(const ctx::Context&, const std::string& name) override {
    if (!conn_.db) return Trace(ErrFolderClosed);
    return unsubscribeFolder(*conn_.db, name);
  }

 private:
  SubscriptionDb conn_;
};

class storeFlagsIter final : public osteltypes::ImapStoreFlagsIter {
 public:
  storeFlagsIter(std::shared_ptr<Folder> folder, std::unique_ptr<infoIter> infos,
                 std::string letters, bool uid, bool silent, char op)
      : folder_(std::move(folder)),
        infos_(std::move(infos)),
        letters_(std::move(letters)),
        uid_(uid),
        silent_(silent),
        op_(op) {}
  Error Close(const ctx::Context&) override {
    infos_->Close();
    return std::exchange(renamed_, false) ? folder_->SyncCur() : Error();
  }
  bool Next(const ctx::Context& c) override {
    return infos_->NextValue(cur_, [&](ImapMsgInfo& info) { return Change(c, info); });
  }
  Result<osteltypes::ImapNumText> Val(const ctx::Context&) override { return std::move(cur_); }

 private:
  Result<osteltypes::ImapNumText> Change(const ctx::Context& c, ImapMsgInfo& info) {
    auto r = folder_->changeMsgLetters(c, info, op_, letters_);
    if (!r) return Err(r.error());
    renamed_ |= r->first > 0;
    osteltypes::ImapNumText out{info.Num, info.Uid, ""};
    if (silent_ || r->first == 0) return out;
    out.text = fmt::format("{}FLAGS ({})", uid_ ? fmt::format("UID {} ", info.Uid) : "",
                           fmt::join(r->second, " "));
    return out;
  }

  std::shared_ptr<Folder> folder_;
  std::unique_ptr<infoIter> infos_;
  std::string letters_;
  bool uid_;
  bool silent_;
  char op_;
  bool renamed_ = false;
  Result<osteltypes::ImapNumText> cur_ = osteltypes::ImapNumText{};
};

}  // namespace

// ---- the info iterator ----

namespace {

// Rows read from the index per slice: bounds what a FETCH of a large folder holds at once.
constexpr size_t kSliceRows = 512;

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

Result<std::unique_ptr<infoIter>> infoIter::New(const ctx::Context& c, const std::string& set,
                                                Folder& folder, bool uid, bool with_envelope,
                                                bool with_search) {
  auto it = std::make_unique<infoIter>();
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
    auto uids = folder.index().Uids();
    if (!uids) return Err(uids.error());
    for (auto [a, b] : Merged(ParseMsgSet(c, set, uids->size())))
      it->ranges_.emplace_back((*uids)[a - 1], (*uids)[b - 1]);
  }
  if (it->ranges_.empty()) return it;
  it->cur_ = Join(folder.path(), "cur");
  auto files = folder.CurFiles();
  if (!files) return Err(files.error());
  it->files_ = std::move(*files);
  it->next_lo_ = it->ranges_[0].first;
  return it;
}

Error infoIter::Load() {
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
    for (auto& row : *rows) {
      last_uid_ = row.uid;
      ++last_num_;
      std::string_view name = files_->Find(row.mid);
      if (name.empty() && !relisted) {
        // Expunged meanwhile, or renamed by another session while cur was being read, which
        // can hide a name from that reading: cur is read again once per slice.
        relisted = true;
        auto files = folder_->CurFiles();
        if (!files) return files.error();
        files_ = std::move(*files);
        name = files_->Find(row.mid);
      }
      if (name.empty()) continue;
      ImapMsgInfo info;
      info.Num = last_num_;
      info.Uid = row.uid;
      info.Mid = std::move(row.mid);
      info.Date = row.time;
      info.Size = row.size;
      info.Params["path"] = Join(cur_, name);
      infoL_.push_back(std::move(info));
      envs_.push_back(std::move(row.envelope));
      search_.push_back(std::move(row.search));
    }
  }
  return {};
}

bool infoIter::Next() {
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

Result<std::shared_ptr<const CurListing>> Folder::CurFiles() {
  auto l = ListCur(Join(path_, "cur"));
  if (!l) return Err(l.error());
  return l;
}

Error Folder::SyncCur() const { return durable::SyncDir(Join(path_, "cur")); }

Error Folder::RepairIfEmpty(const ctx::Context& c) {
  if (Error e = CheckOpen()) return e;
  auto any = index_->HasMessages();
  if (!any) return Trace(any.error());
  if (*any) return {};
  if (Error e = Repair(c)) return Trace(e);
  return {};
}

// ---- opening ----

Result<std::shared_ptr<Folder>> Folder::NewFolder(const ctx::Context& c, const std::string& dir,
                                                  const std::string& name,
                                                  const std::string& domain,
                                                  const std::string& mailbox_dir) {
  std::shared_ptr<Folder> f(new Folder());
  f->name_ = name;
  f->domain_ = domain;
  f->path_ = dir;
  f->mailbox_dir_ = mailbox_dir;
  for (const char* sub : {"cur", "new", "tmp"})
    if (Error e = durable::MakeDirs(Join(dir, sub))) return Err(e);
  const std::string new_dir = Join(dir, "new");
  auto fresh = ListDir(new_dir);
  if (!fresh) return Err(fresh.error());
  for (const auto& e : *fresh) {
    if (e.is_dir) continue;
    if (Error err = durable::Rename(Join(new_dir, e.name), Join(Join(dir, "cur"), e.name)))
      return Err(err);
  }
  auto idx = Index::Open(c, dir);
  if (!idx) return Err(idx.error());
  f->index_ = std::move(*idx);
  auto count = f->index_->MsgCount();
  if (!count) return Err(count.error());
  f->msg_count_ = *count;
  f->recent_checked_at_ = std::time(nullptr);
  // An index that lost its rows is repaired at once, so that the figures read right. The
  // sequence-number map waits for the first message-set query, which validates it anyway:
  // renumbering a large folder at every open would make each delivery cost as much as the
  // folder is long.
  if (*count == 0)
    if (Error e = f->Repair(c)) return Err(e);
  return f;
}

Result<std::shared_ptr<Folder>> Folder::GetInbox(const ctx::Context& c, const std::string& root,
                                                 const std::string& inbox_dir,
                                                 const std::string& domain) {
  if (Error e = durable::MakeDirs(inbox_dir)) return Err(e);
  const std::string mailbox_dir = durable::DirOf(inbox_dir);
  auto dirs = GetDefDirs(c, root, domain);
  if (!dirs) return Err(dirs.error());
  for (const auto& [role, plain] : *dirs) {
    std::string name = helpers::ToImap4Utf7(plain);
    if (CheckName(name)) {
      journal::Debug(c, fmt::format("default folder {} of {} has no usable name", role, domain));
      continue;
    }
    auto f = NewFolder(c, Join(inbox_dir, "." + name), name, domain, mailbox_dir);
    if (!f) return Err(f.error());
    (void)(*f)->Close(c);
  }
  auto inbox = NewFolder(c, inbox_dir, "INBOX", domain, mailbox_dir);
  if (!inbox) return Err(inbox.error());
  (*inbox)->inbox_ = true;
  (*inbox)->root_ = root;
  (*inbox)->open_def_dirs_ = std::move(*dirs);
  return inbox;
}

Folder::~Folder() {
  if (index_) (void)index_->Close();
}

Error Folder::CheckOpen() const { return index_ ? Error() : Trace(ErrFolderClosed); }

Error Folder::Close(const ctx::Context&) {
  if (!index_) return {};
  Error err = index_->Close();
  index_.reset();
  return err ? Trace(err) : Error();
}

Error Folder::validateNumUidCache(const ctx::Context& c) {
  if (Error e = CheckOpen()) return e;
  auto count = index_->MsgCount();
  if (!count) return Trace(count.error());
  if (*count == 0) {
    if (Error e = Repair(c)) return Trace(e);
    count = index_->MsgCount();
    if (!count) return Trace(count.error());
  }
  auto next = index_->UidNext();
  if (!next) return Trace(next.error());
  auto valid = index_->IsNumUidMapCacheValid(*count, *next);
  if (!valid) return Trace(valid.error());
  if (*valid) return {};
  if (Error e = index_->RebuildNumUidCache(*count, *next)) return Trace(e);
  return {};
}

Error Folder::Repair(const ctx::Context& c) {
  if (Error e = CheckOpen()) return e;
  const std::string cur = Join(path_, "cur");
  auto list = ListDir(cur);
  if (!list) return Trace(list.error());
  if (list->empty()) return {};
  // One transaction: a rebuild is seen whole or not at all, and costs one sync.
  auto tx = sqlite::Tx::Begin(index_->db());
  if (!tx) return Trace(tx.error());
  for (const auto& e : *list) {
    if (e.is_dir) continue;
    std::string mid = ParseMsgName(e.name).mid;
    if (mid.empty()) continue;
    if (auto secs = MidSeconds(mid); !secs) {
      journal::Debug(c, Trace(commerr::Wrap(
                            secs.error(), fmt::format("foreign file {} in {} skipped: {}", e.name,
                                                      cur, secs.error().Text()))));
      continue;
    }
    const std::string file = Join(cur, e.name);
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      journal::Debug(c, fmt::format("entry {} of {} skipped", e.name, cur));
      continue;
    }
    auto info = index_->GetInfo(mid, file);
    if (!info) return Trace(info.error());
  }
  if (Error e = tx->Commit()) return Trace(e);
  return {};
}

// ---- folders ----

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
    std::string name = e.name.substr(e.name.find_first_not_of('.') == std::string::npos
                                         ? e.name.size()
                                         : e.name.find_first_not_of('.'));
    if (!name.empty()) out.push_back(std::move(name));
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
  return {};
}

Error Folder::RenameFolder(const ctx::Context&, const std::string& old_name,
                           const std::string& new_name) {
  auto from = SubDir(old_name);
  if (!from) return Trace(from.error());
  auto to = SubDir(new_name);
  if (!to) return Trace(to.error());
  // Never over an existing folder: its messages would go.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) != 0)
    return Trace(SysError("rename", *from, errno));
  if (Error e = durable::SyncDir(path_)) return Trace(e);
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

// ---- figures ----

Result<uint64_t> Folder::GetCurrentMsgCount(const ctx::Context&) {
  return FromIndex([](Index& i) { return i.MsgCount(); });
}

Result<uint64_t> Folder::GetUidNext(const ctx::Context&) {
  return FromIndex([](Index& i) { return i.UidNext(); });
}

Result<uint64_t> Folder::GetUidValidity(const ctx::Context&) {
  return FromIndex([](Index& i) { return i.UidValidity(); });
}

Result<int64_t> Folder::GetUsage(const ctx::Context&) {
  return FromIndex([](Index& i) { return i.MboxUsage(); });
}

Result<std::vector<std::string>> Folder::ExistingFlags(const ctx::Context&) {
  return FromIndex([](Index& i) { return i.FlagNames(); });
}

Result<std::set<uint64_t>> Folder::GetValidUidsByCondition(
    const ctx::Context&, const std::vector<uint64_t>& uids,
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  return FromIndex([&](Index& i) { return i.GetValidUidsByCondition(uids, ranges); });
}

// The letters of each counted message file of cur (a name with exactly one ":"), after
// bringing its info part to the normal form.
Result<std::vector<std::string>> Folder::CurScan(const ctx::Context& c) {
  const std::string cur = Join(path_, "cur");
  auto list = ListDir(cur);
  if (!list) return Err(list.error());
  std::vector<std::string> out;
  for (const auto& e : *list) {
    if (c.Done()) return std::vector<std::string>();
    if (e.is_dir || std::count(e.name.begin(), e.name.end(), ':') != 1) continue;
    out.push_back(NormalizeInfoPart(c, cur, e.name));
  }
  return out;
}

Result<uint64_t> Folder::GetUnseenCount(const ctx::Context& c) {
  auto scan = CurScan(c);
  if (!scan) return Err(scan.error());
  return static_cast<uint64_t>(std::count_if(scan->begin(), scan->end(), [](const auto& l) {
    return l.find('S') == std::string::npos;
  }));
}

Result<uint64_t> Folder::GetDeletedCount(const ctx::Context& c) {
  auto scan = CurScan(c);
  if (!scan) return Err(scan.error());
  return static_cast<uint64_t>(std::count_if(scan->begin(), scan->end(), [](const auto& l) {
    return l.find('T') != std::string::npos;
  }));
}

// Numbered like FETCH and SEARCH: by the rank of the UID in the index.
Result<osteltypes::ImapNumUid> Folder::GetFirstUnseenNum(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  auto files = CurFiles();
  if (!files) return Err(files.error());
  osteltypes::ImapNumUid out{};
  uint64_t num = 0;
  Error err = index_->EachUidMid([&](uint64_t uid, std::string_view mid) {
    ++num;
    if (c.Done()) return false;
    std::string_view name = (*files)->Find(mid);
    if (name.empty() || ParseMsgName(name).letters.find('S') != std::string::npos) return true;
    out = {num, uid};
    return false;
  });
  if (err) return Err(err);
  return out;
}

Result<std::vector<uint64_t>> Folder::GetUids(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  return FromIndex([](Index& i) { return i.Uids(); });
}

// The three figures from one snapshot of the index: read one by one, an append committed
// between them gives a UIDNEXT beyond a UID the list does not hold yet.
Result<osteltypes::ImapFolderState> Folder::GetState(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  auto snapshot = sqlite::Savepoint::Begin(index_->db(), "state");
  if (!snapshot) return Err(snapshot.error());
  osteltypes::ImapFolderState st;
  auto uids = index_->Uids();
  if (!uids) return Err(uids.error());
  st.Uids = std::move(*uids);
  auto validity = index_->UidValidity();
  if (!validity) return Err(validity.error());
  st.Uidvalidity = *validity;
  auto next = index_->UidNext();
  if (!next) return Err(next.error());
  st.Uidnext = *next;
  if (Error e = snapshot->Release()) return Err(e);
  return st;
}

Result<uint64_t> Folder::CheckRecent(const ctx::Context&, bool keep_recent) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto count = index_->MsgCount();
  if (!count) return Err(count.error());
  if (*count != msg_count_) {
    for (const char* sub : {"cur", "new"}) {
      const std::string dir = Join(path_, sub);
      auto list = ListDir(dir);
      if (!list) return Err(list.error());
      for (const auto& e : *list) {
        if (e.is_dir) continue;
        struct stat st{};
        if (::stat(Join(dir, e.name).c_str(), &st) != 0) {
          // Expunged or renamed by another session since the listing: a renamed file
          // is under its new name in this listing or the next one.
          if (errno == ENOENT) continue;
          return Err(SysError("stat", Join(dir, e.name), errno));
        }
        if (st.st_mtim.tv_sec <= recent_checked_at_) continue;
        std::string mid = ParseMsgName(e.name).mid;
        if (std::find(recent_.begin(), recent_.end(), mid) == recent_.end())
          recent_.push_back(std::move(mid));
      }
    }
  } else if (!keep_recent) {
    recent_.clear();
  }
  msg_count_ = *count;
  return static_cast<uint64_t>(recent_.size());
}

// ---- messages ----

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> Folder::GetReaderWriterForNewMessage(
    const ctx::Context& c) {
  std::string name = NewUuidHex();
  auto rw = fileReaderWriter::Create(Join(Join(path_, "tmp"), name), name);
  if (!rw) {
    journal::Debug(c, rw.error());
    return Err(ErrCantGetTempRW);
  }
  return std::shared_ptr<osteltypes::MessageReaderWriter>(std::move(*rw));
}

Result<std::string> Folder::AddMsg(const ctx::Context& c,
                                   const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                   osteltypes::TimePoint internal_date) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  if (!rw) return Err(commerr::New("no message"));
  const std::string tmp_dir = Join(path_, "tmp");
  std::string tmp = rw->Name();
  // A message that is not a file in this folder's tmp is copied there first.
  std::shared_ptr<osteltypes::MessageReaderWriter> copy;
  if (tmp.empty() || durable::DirOf(tmp) != tmp_dir) {
    auto fresh = GetReaderWriterForNewMessage(c);
    if (!fresh) return Err(fresh.error());
    copy = *fresh;
    auto pos = rw->Seek(0, osteltypes::kSeekStart);
    if (!pos) {
      (void)copy->Destroy();
      return Err(pos.error());
    }
    char buf[65536];
    while (true) {
      auto n = rw->Read(buf, sizeof buf);
      if (!n) {
        if (commerr::Is(n.error(), osteltypes::ErrEOF)) break;
        (void)copy->Destroy();
        return Err(n.error());
      }
      if (*n == 0) break;
      if (auto w = copy->Write(buf, *n); !w) {
        (void)copy->Destroy();
        return Err(w.error());
      }
    }
    tmp = copy->Name();
  }
  auto fail = [&](Error e) -> Result<std::string> {
    if (copy) (void)copy->Destroy();
    return Err(e);
  };
  const std::string mid = helpers::MessageIDfromTime(internal_date);
  const std::string letters = flagNamesToSigns(c, rw->GetFlags());
  auto secs = MidSeconds(mid);
  if (!secs) return fail(secs.error());
  // The file's times are the internal date; the file is on disk before its name is in cur.
  int fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(SysError("open", tmp, errno));
  struct stat st{};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      internal_date.time_since_epoch())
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
  // The file is in cur, durably, before its row is committed: a row never names a file
  // that is not there. Only cur is synced: a crash that undoes the removal from tmp leaves
  // a stray file there, never a lost message.
  const std::string cur = Join(path_, "cur");
  const std::string file = Join(cur, MsgFileName(mid, letters));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(SysError("rename", tmp, errno));
  if (copy) (void)copy->Close();
  auto unstored = [&](Error e) -> Result<std::string> {
    // Not indexed, so not stored: the file leaves cur again.
    if (::unlink(file.c_str()) != 0) journal::Debug(c, SysError("remove", file, errno));
    return Err(e);
  };
  if (Error e = durable::SyncDir(cur)) return unstored(e);
  // UID 0: another session indexed the file (an empty index is rebuilt from cur) and
  // expunged it already; it was stored all the same.
  if (auto uid = index_->AddInfo(mid, *secs, st.st_size, file); !uid) return unstored(uid.error());
  return mid;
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
  auto rw = fileReaderWriter::OpenExisting(path, BaseName(path));
  if (!rw) return Err(rw.error());
  (*rw)->SetFlags(std::move(*names));
  return std::shared_ptr<osteltypes::MessageReaderWriter>(std::move(*rw));
}

Result<std::shared_ptr<osteltypes::ImapMessage>> Folder::GetSearchImapMessage(
    const ctx::Context&, const ImapMsgInfo& info) {
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  auto rw = fileReaderWriter::OpenExisting(path, BaseName(path));
  if (!rw) return Err(rw.error());
  auto msg = rawmessage::Read(*rw);
  if (!msg) {
    (void)(*rw)->Close();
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
    (void)(*m)->Close();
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
  (void)(*m)->Close();
  return env;
}

Result<std::vector<osteltypes::ImapNumUid>> Folder::ExpungeReturnNums(const ctx::Context& c) {
  if (Error e = RepairIfEmpty(c)) return commerr::Unexpected(e);
  auto rows = index_->UidsMids();
  if (!rows) return Err(rows.error());
  const std::string cur = Join(path_, "cur");
  auto listed = CurFiles();
  if (!listed) return Err(listed.error());
  const CurListing& files = **listed;
  std::vector<osteltypes::ImapNumUid> nums;
  std::vector<std::string> mids;
  // The files go first, then their rows in one commit: a failure between them leaves rows
  // without files, which FETCH, SEARCH and the next expunge pass over, never a message
  // whose row went while its file stayed.
  for (size_t i = 0; i < rows->size() && !c.Done(); ++i) {
    const std::string& mid = (*rows)[i].second;
    std::string_view name = files.Find(mid);
    if (name.empty() || ParseMsgName(name).letters.find('T') == std::string::npos) continue;
    const std::string file = Join(cur, name);
    // A file another task removed already is gone all the same; one that cannot be removed
    // stays for a later expunge.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      journal::Debug(c, SysError("remove", file, errno));
      continue;
    }
    nums.push_back({i + 1 - mids.size(), (*rows)[i].first});
    mids.push_back(mid);
  }
  if (mids.empty()) return nums;
  if (Error e = SyncCur()) return Err(e);
  if (Error e = index_->DelInfo(mids)) return Err(e);
  return nums;
}

Error Folder::CopyTo(const ctx::Context& c, const osteltypes::ImapMsgSet& set, int64_t quota,
                     int64_t usage, int64_t trash_quota,
                     const std::shared_ptr<osteltypes::ImapFolder>& dest) {
  if (!dest) return Trace(ErrImapMailboxOsError);
  auto dirs = GetIMAPDefaultFolders(c);
  if (!dirs) return Trace(dirs.error());
  const std::string trash = helpers::ToImap4Utf7((*dirs)["Trash"]);
  const bool to_trash = !trash.empty() && dest->GetName(c) == trash;
  auto over = [&] { return quota > 0 && usage >= quota && !(to_trash && usage < trash_quota); };
  if (over()) return Trace(ErrImapUserQuotaExceeded);
  auto it = infoIter::New(c, set.text, *this, set.uids);
  if (!it) return Trace(it.error());
  while ((*it)->Next()) {
    if (Error e = (*it)->Failed()) return Trace(e);
    if (over()) return Trace(ErrImapUserQuotaExceeded);
    ImapMsgInfo& info = (*it)->Val();
    auto date = GetMsgTime(c, info);
    if (!date) return Trace(date.error());
    auto src = ReadFresh(*this, info, false, [&] { return GetMsgReaderWriter(c, info); });
    // Expunged by another session meanwhile: there is nothing left to copy.
    if (!src && commerr::Is(src.error(), ErrMessageGone)) continue;
    if (!src) return Trace(src.error());
    auto os_error = [&](Error e) {
      journal::Debug(c, Trace(e));
      (void)(*src)->Close();
      return Trace(ErrImapMailboxOsError);
    };
    auto out = dest->GetReaderWriterForNewMessage(c);
    if (!out) return os_error(out.error());
    (*out)->SetFlags((*src)->GetFlags());
    char buf[65536];
    while (true) {
      auto n = (*src)->Read(buf, sizeof buf);
      if (!n && commerr::Is(n.error(), osteltypes::ErrEOF)) break;
      Error e = !n ? n.error() : Error();
      if (!e && *n == 0) break;
      if (!e)
        if (auto w = (*out)->Write(buf, *n); !w) e = w.error();
      if (e) {
        (void)(*out)->Destroy();
        return os_error(e);
      }
    }
    if (Error e = (*src)->Close()) {
      (void)(*out)->Destroy();
      return Trace(e);
    }
    if (auto stored = dest->AddMsg(c, *out, *date); !stored) {
      (void)(*out)->Destroy();
      journal::Debug(c, Trace(stored.error()));
      return Trace(ErrImapMailboxOsError);
    }
    (void)(*out)->Close();
    usage += info.Size / 1024;
  }
  return {};
}

// ---- iterators ----

ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> Folder::GetFetchIter(
    const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& items, bool uid) {
  return NewFetchIter(c, shared_from_this(), set, items, uid);
}

ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> Folder::GetSearchIter(
    const ctx::Context& c, const std::string& criteria, bool uid) {
  return NewSearchIter(c, shared_from_this(), criteria, uid);
}

ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> Folder::GetStoreIter(
    const ctx::Context& c, const osteltypes::ImapMsgSet& set, const std::string& op,
    const std::string& flags, bool uid, bool silent) {
  std::vector<std::string> names;
  size_t start = 0;
  while (!flags.empty() && start <= flags.size()) {
    size_t sp = flags.find(' ', start);
    names.push_back(flags.substr(start, sp == std::string::npos ? sp : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  auto it = infoIter::New(c, set.text, *this, set.uids);
  if (!it) return {nullptr, Trace(it.error())};
  // The names become letters once for the whole set; a new keyword gets its letter here.
  std::string letters = flagNamesToSigns(c, names);
  const char kind = op == "+" ? '+' : op == "-" ? '-' : '=';
  return {std::make_shared<storeFlagsIter>(shared_from_this(), std::move(*it), std::move(letters),
                                           uid, silent, kind),
          {}};
}

// ---- flags of one message ----

Result<std::string> Folder::FlagNormalName(const ctx::Context&, const std::string& name) {
  auto sign = index_->FlagSign(name);
  if (!sign) return Err(sign.error());
  auto names = index_->FlagSignsNames();
  if (!names) return Err(names.error());
  return (*names)[*sign];
}

std::string Folder::flagNamesToSigns(const ctx::Context& c, const std::vector<std::string>& names) {
  std::string letters;
  if (!index_) return letters;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto sign = index_->FlagSign(name);
    if (!sign) {
      journal::Debug(c, Trace(commerr::Wrap(
                            sign.error(), fmt::format("flag {} ignored: {}", name,
                                                      sign.error().Text()))));
      continue;
    }
    if (letters.find(*sign) == std::string::npos) letters += *sign;
  }
  return letters;
}

Result<std::vector<std::string>> Folder::NamesOfLetters(std::string_view letters) {
  auto map = index_->SignNames();
  if (!map) return Err(map.error());
  for (char l : letters)
    if (!(*map)->contains(l)) {
      // A letter another connection gave meanwhile.
      map = index_->SignNames(true);
      if (!map) return Err(map.error());
      break;
    }
  std::vector<std::string> out;
  for (char l : letters)
    if (auto it = (*map)->find(l); it != (*map)->end()) out.push_back(it->second);
  return out;
}

Result<std::vector<std::string>> Folder::getMsgFlagNames(const ctx::Context&,
                                                         const ImapMsgInfo& info) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::string path = PathOf(info);
  if (path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
  return NamesOfLetters(ParseMsgName(BaseName(path)).letters);
}

Result<std::pair<int, std::vector<std::string>>> Folder::changeMsgLetters(
    const ctx::Context&, ImapMsgInfo& info, char op, std::string_view letters) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  for (int attempt = 0;; ++attempt) {
    const std::string old_path = PathOf(info);
    if (old_path.empty()) return commerr::Unexpected(ErrEmptyMessagePath);
    const std::string now = ParseMsgName(BaseName(old_path)).letters;
    std::string next;
    if (op != '=')
      for (char l : now)
        if ((op == '+' || letters.find(l) == std::string_view::npos) &&
            next.find(l) == std::string::npos)
          next += l;
    if (op != '-')
      for (char l : letters)
        if (next.find(l) == std::string::npos) next += l;
    int changes = 0;
    for (char l : now)
      if (next.find(l) == std::string::npos) ++changes;
    for (char l : next)
      if (now.find(l) == std::string::npos) ++changes;
    if (changes == 0) return std::pair{0, std::vector<std::string>()};
    std::sort(next.begin(), next.end());
    std::string mid = info.Mid.empty() ? ParseMsgName(BaseName(old_path)).mid : info.Mid;
    const std::string new_path = Join(durable::DirOf(old_path), MsgFileName(mid, next));
    if (std::rename(old_path.c_str(), new_path.c_str()) != 0) {
      const int err = errno;
      // Another session renamed the file since cur was listed (its letters now count), or
      // expunged it.
      if (err == ENOENT) {
        if (!RefreshPath(*this, info)) return Err(ErrMessageGone);
        if (attempt < 3) continue;
      }
      return Err(SysError("rename", old_path, err));
    }
    info.Params["path"] = new_path;
    auto names = NamesOfLetters(next);
    if (!names) return Err(names.error());
    return std::pair{changes, std::move(*names)};
  }
}

Result<std::pair<int, std::vector<std::string>>> Folder::setMsgFlagNames(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::vector<std::string> wanted;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto normal = FlagNormalName(c, name);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      continue;
    }
    if (std::find(wanted.begin(), wanted.end(), *normal) == wanted.end())
      wanted.push_back(*normal);
  }
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  int changes = 0;
  for (const auto& n : *current)
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) ++changes;
  for (const auto& n : wanted)
    if (std::find(current->begin(), current->end(), n) == current->end()) ++changes;
  if (changes == 0) return std::pair{0, std::move(*current)};
  std::string letters = flagNamesToSigns(c, wanted);
  std::sort(letters.begin(), letters.end());
  const std::string old_path = PathOf(info);
  std::string mid = info.Mid.empty() ? ParseMsgName(BaseName(old_path)).mid : info.Mid;
  const std::string new_path = Join(durable::DirOf(old_path), MsgFileName(mid, letters));
  if (std::rename(old_path.c_str(), new_path.c_str()) != 0)
    return Err(SysError("rename", old_path, errno));
  info.Params["path"] = new_path;
  auto now = getMsgFlagNames(c, info);
  if (!now) return Err(now.error());
  return std::pair{changes, std::move(*now)};
}

Result<std::pair<int, std::vector<std::string>>> Folder::addFlagNamesToMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  std::vector<std::string> set = *current;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto normal = FlagNormalName(c, name);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      continue;
    }
    if (std::find(set.begin(), set.end(), *normal) == set.end()) set.push_back(*normal);
  }
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

Result<std::pair<int, std::vector<std::string>>> Folder::delFlagNamesFromMsg(
    const ctx::Context& c, ImapMsgInfo& info, const std::vector<std::string>& names) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  auto current = getMsgFlagNames(c, info);
  if (!current) return Err(current.error());
  std::vector<std::string> gone;
  for (const auto& n : names) {
    std::string name(helpers::TrimSpace(n));
    if (name.empty()) continue;
    auto normal = FlagNormalName(c, name);
    if (!normal) {
      journal::Debug(c, Trace(normal.error()));
      continue;
    }
    gone.push_back(*normal);
  }
  std::vector<std::string> set;
  for (const auto& n : *current)
    if (std::find(gone.begin(), gone.end(), n) == gone.end()) set.push_back(n);
  if (set.size() == current->size()) return std::pair{0, std::move(*current)};
  return setMsgFlagNames(c, info, set);
}

// ---- rules, subscriptions, counters ----

std::string Folder::RulesPath() const { return Join(mailbox_dir_, kRulesFile); }

Result<std::vector<osteltypes::RuleStruct>> Folder::GetParsedRules(const ctx::Context&) {
  return ReadRulesFile(RulesPath());
}

Error Folder::SaveRules(const ctx::Context&, const std::vector<osteltypes::RuleStruct>& rules) {
  return WriteRulesFile(RulesPath(), rules);
}

Result<std::shared_ptr<osteltypes::ImapSubscription>> Folder::GetSubscription(
    const ctx::Context& c) {
  if (!inbox_) return Err(ErrNotInbox);
  auto db = getSubscriptionDB(c, path_);
  if (!db) return Err(db.error());
  auto names = getSubscribedFolders(*db->db);
  if (!names) return Err(names.error());
  auto has = [&](const std::string& n) {
    return std::find(names->begin(), names->end(), n) != names->end();
  };
  if (!has("INBOX"))
    if (Error e = subscribeFolder(*db->db, "INBOX")) return Err(e);
  std::optional<std::map<std::string, std::string>> handed;
  handed.swap(open_def_dirs_);
  auto dirs = handed ? Result<std::map<std::string, std::string>>(std::move(*handed))
                     : GetDefDirs(c, root_, domain_);
  if (!dirs) return Err(dirs.error());
  for (const auto& [role, plain] : *dirs) {
    std::string name = helpers::ToImap4Utf7(plain);
    if (!name.empty() && !has(name))
      if (Error e = subscribeFolder(*db->db, name)) return Err(e);
  }
  return std::shared_ptr<osteltypes::ImapSubscription>(
      std::make_shared<Subscription>(std::move(*db)));
}

Error Folder::ResetDailySentMsgCount(const ctx::Context& c) {
  if (!inbox_) return Trace(ErrNotInbox);
  auto db = getDailySentMsgCountDB(c, path_);
  if (!db) return Trace(db.error());
  return resetDSMC(**db);
}

Error Folder::IncDailySentMsgCount(const ctx::Context& c, int64_t internal_count,
                                   int64_t external_count) {
  if (!inbox_) return Trace(ErrNotInbox);
  auto db = getDailySentMsgCountDB(c, path_);
  if (!db) return Trace(db.error());
  return incDSMC(**db, internal_count, external_count);
}

Result<int64_t> Folder::GetDailySentMsgCount(const ctx::Context& c, const std::string& count_type) {
  if (!inbox_) return Err(ErrNotInbox);
  auto db = getDailySentMsgCountDB(c, path_);
  if (!db) return Err(db.error());
  return getDSMC(**db, count_type);
}

}  // namespace plugins::modules::mailstorage::maildir
