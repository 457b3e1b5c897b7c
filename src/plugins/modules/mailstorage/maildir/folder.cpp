// A folder's opening and closing, the repair of its index from cur, the figures read from
// the index, and what the INBOX keeps for the whole mailbox: rules, subscriptions and daily
// counters.
#include "plugins/modules/mailstorage/maildir/folder.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>

#include "libs/durable/durable.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "plugins/modules/mailstorage/maildir/counters.h"
#include "plugins/modules/mailstorage/maildir/cur_listing.h"
#include "plugins/modules/mailstorage/maildir/names.h"
#include "plugins/modules/mailstorage/maildir/tools.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Err;
using commerr::Trace;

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

// A session keeps its subscriptions open from its login on and seldom reads them: the
// connection keeps no page cached between calls.
class Subscription final : public osteltypes::ImapSubscription {
 public:
  explicit Subscription(SubscriptionDb conn) : conn_(std::move(conn)) { ReleaseCache(); }
  // Nobody to tell: Close first to see the error.
  ~Subscription() override { (void)putSubscriptionDB(std::move(conn_)); }
  Error Close(const ctx::Context&) override {
    if (!conn_.db) return {};
    Error err = putSubscriptionDB(std::move(conn_));
    conn_ = {};
    return err ? Trace(err) : Error();
  }
  Error Subscribe(const ctx::Context&, const std::string& name) override {
    if (!conn_.db) return Trace(ErrFolderClosed);
    return ReleaseCache(subscribeFolder(*conn_.db, name));
  }
  Result<std::vector<std::string>> Subscribed(const ctx::Context&) override {
    if (!conn_.db) return Err(ErrFolderClosed);
    return ReleaseCache(getSubscribedFolders(*conn_.db));
  }
  Error Unsubscribe(const ctx::Context&, const std::string& name) override {
    if (!conn_.db) return Trace(ErrFolderClosed);
    return ReleaseCache(unsubscribeFolder(*conn_.db, name));
  }

 private:
  template <class R>
  R ReleaseCache(R r) {
    ReleaseCache();
    return r;
  }
  void ReleaseCache() {
    if (conn_.db) sqlite3_db_release_memory(conn_.db->handle());
  }

  SubscriptionDb conn_;
};

}  // namespace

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
    NoteName(Join(dir, "cur"), ParseMsgName(e.name).mid, e.name);
  }
  auto idx = Index::Open(c, dir);
  if (!idx) return Err(idx.error());
  f->index_ = std::move(*idx);
  // A repair that fails (a full disk, or writers busy beyond its wait) keeps its marks: the
  // folder serves what it has, and a later open tries again.
  if (Error e = f->RepairAfterCrash(c))
    journal::Send(LOG_WARNING,
                  fmt::format("folder {}: repair after a crash put off: {}", dir, e.Text()));
  auto count = f->index_->MsgCount();
  if (!count) return Err(count.error());
  // An index that lost its rows is repaired at once, so that the figures read right. The
  // sequence-number map waits for the first message-set query, which validates it anyway:
  // renumbering a large folder at every open would make each delivery cost as much as the
  // folder is long.
  if (*count == 0) {
    if (Error e = f->Repair(c)) return Err(e);
    count = f->index_->MsgCount();
    if (!count) return Err(count.error());
  }
  // The first look: what is there now is not recent for this object.
  f->msg_count_ = *count;
  auto next = f->index_->UidNext();
  if (!next) return Err(next.error());
  f->recent_from_ = *next;
  // A session keeps its INBOX open from its login on.
  f->index_->ReleaseCache();
  return f;
}

namespace {

// Whether dir holds a folder as NewFolder leaves it: its three directories and its index.
bool FolderMade(const std::string& dir) {
  struct stat st {};
  for (const char* part : {"cur", "new", "tmp"})
    if (::stat(Join(dir, part).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat(Join(dir, kInfoFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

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
    // A folder made before is left to whoever opens it: opening each default folder at
    // every delivery and login cost more than the delivery's own work.
    const std::string dir = Join(inbox_dir, "." + name);
    if (FolderMade(dir)) continue;
    auto f = NewFolder(c, dir, name, domain, mailbox_dir);
    if (!f) return Err(f.error());
    if (Error e = (*f)->Close(c)) journal::Debug(c, Trace(e));
  }
  auto inbox = NewFolder(c, inbox_dir, "INBOX", domain, mailbox_dir);
  if (!inbox) return Err(inbox.error());
  (*inbox)->inbox_ = true;
  (*inbox)->root_ = root;
  (*inbox)->open_def_dirs_ = std::move(*dirs);
  return inbox;
}

Folder::~Folder() {
  if (index_) (void)index_->Close();  // nobody to tell: Close first to see the error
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

Error Folder::Repair(const ctx::Context& c, uint64_t* adopted) {
  if (Error e = CheckOpen()) return e;
  const std::string cur = Join(path_, "cur");
  auto list = ListDir(cur);
  if (!list) return Trace(list.error());
  if (list->empty()) return {};
  // One transaction: a rebuild is seen whole or not at all, and costs one sync. It reads
  // and then writes, so it takes the write lock first: a deferred one would fail at its
  // first write whenever another connection wrote meanwhile.
  auto tx = sqlite::Tx::Begin(index_->db(), sqlite::Tx::Mode::kImmediate);
  if (!tx) return Trace(tx.error());
  for (const auto& e : *list) {
    if (e.is_dir) continue;
    std::string mid = ParseMsgName(e.name).mid;
    if (mid.empty()) continue;
    if (auto secs = MidSeconds(mid); !secs) {
      journal::Debug(
          c, Trace(commerr::Wrap(secs.error(), fmt::format("foreign file {} in {} skipped: {}",
                                                           e.name, cur, secs.error().Text()))));
      continue;
    }
    const std::string file = Join(cur, e.name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      journal::Debug(c, fmt::format("entry {} of {} skipped", e.name, cur));
      continue;
    }
    auto info = index_->GetInfo(mid, file);
    if (!info) return Trace(info.error());
    if (adopted && info->added) ++*adopted;
  }
  if (Error e = tx->Commit()) return Trace(e);
  ReportUsage(c);
  return {};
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

Result<int64_t> Folder::GetMailboxUsage(const ctx::Context& c) {
  if (!inbox_) return Err(ErrNotInbox);
  auto kept = FromIndex([](Index& i) { return i.MailboxBytes(); });
  if (!kept) return Err(kept.error());
  if (*kept) return **kept;
  auto names = ListFolders(c);
  if (!names) return Err(names.error());
  // Filled under the INBOX's write lock, so that two fillings never meet and a reader sees
  // the ledger whole. The folders' indexes are only read: opening a folder could repair it,
  // and its report would wait for this lock.
  auto tx = sqlite::Tx::Begin(index_->db(), sqlite::Tx::Mode::kImmediate);
  if (!tx) return Err(tx.error());
  if (Error e = index_->ClearFolderUsage()) return Err(e);
  for (const auto& name : *names) {
    auto dir = SubDir(name);
    if (!dir) return Err(dir.error());
    auto idx = Index::Open(c, *dir);
    if (!idx) return Err(idx.error());
    auto u = (*idx)->Usage();
    Error close_err = (*idx)->Close();
    if (!u) return Err(u.error());
    if (close_err) return Err(close_err);
    if (Error e = index_->SetFolderUsage(name, *u)) return Err(e);
  }
  if (Error e = index_->SetLedgerComplete()) return Err(e);
  if (Error e = tx->Commit()) return Err(e);
  kept = index_->MailboxBytes();
  if (!kept) return Err(kept.error());
  if (!*kept) return Err(commerr::New("usage ledger left incomplete"));
  return **kept;
}

void Folder::ReportUsage(const ctx::Context& c) {
  const std::string base = BaseName(path_);
  const std::string folder = FolderOfDir(base);
  if (inbox_ || ::strcasecmp(name_.c_str(), "INBOX") == 0 || base.empty() || base[0] != '.' ||
      folder.empty() || !index_)
    return;
  const std::string inbox_dir = durable::DirOf(path_);
  struct stat st {};
  if (::stat(Join(inbox_dir, kInfoFile).c_str(), &st) != 0) return;
  Error err = [&]() -> Error {
    auto u = index_->Usage();
    if (!u) return Trace(u.error());
    auto inbox = Index::Open(c, inbox_dir);
    if (!inbox) return Trace(inbox.error());
    Error set = (*inbox)->SetFolderUsage(folder, *u);
    Error closed = (*inbox)->Close();
    return set ? Trace(set) : closed ? Trace(closed) : Error();
  }();
  if (err)
    journal::Debug(c, Trace(commerr::Wrap(
                          err, fmt::format("usage of {} not entered: {}", path_, err.Text()))));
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
  return static_cast<uint64_t>(std::count_if(
      scan->begin(), scan->end(), [](const auto& l) { return l.find('S') == std::string::npos; }));
}

Result<uint64_t> Folder::GetDeletedCount(const ctx::Context& c) {
  auto scan = CurScan(c);
  if (!scan) return Err(scan.error());
  return static_cast<uint64_t>(std::count_if(
      scan->begin(), scan->end(), [](const auto& l) { return l.find('T') != std::string::npos; }));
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
  auto uids = index_->UidRuns();
  if (!uids) return Err(uids.error());
  st.Uids = std::move(*uids);
  auto validity = index_->UidValidity();
  if (!validity) return Err(validity.error());
  st.Uidvalidity = *validity;
  auto next = index_->UidNext();
  if (!next) return Err(next.error());
  st.Uidnext = *next;
  if (Error e = snapshot->Release()) return Err(e);
  state_uids_ = st.Uids;
  state_uid_next_ = *next;
  // The reading every command of a selected session ends with.
  index_->ReleaseCache();
  return st;
}

// Counted from UIDs, which the index gives in order: what came since the last count lies at
// or above the UIDNEXT of that count, so a count costs as much as what changed since.
Result<uint64_t> Folder::CheckRecent(const ctx::Context& c, bool keep_recent) {
  if (Error e = CheckOpen()) return commerr::Unexpected(e);
  std::shared_ptr<const osteltypes::UidRuns> uids = std::move(state_uids_);
  state_uids_ = nullptr;
  uint64_t next = state_uid_next_;
  if (!uids) {
    // No state read since the last count (STATUS): one is read when the folder changed.
    auto now_next = index_->UidNext();
    if (!now_next) return Err(now_next.error());
    auto count = index_->MsgCount();
    if (!count) return Err(count.error());
    if (*now_next != recent_from_ || *count != msg_count_) {
      auto st = GetState(c);
      if (!st) return Err(st.error());
      uids = std::move(state_uids_);
      state_uids_ = nullptr;
      next = st->Uidnext;
    }
  }
  if (uids && (next != recent_from_ || uids->size() != msg_count_)) {
    // Expunged messages leave the recent ones (RFC 3501 section 7.3.2); the messages of the
    // state at or above the last count's UIDNEXT join them. Both go run by run.
    std::vector<std::pair<uint64_t, uint64_t>> mine, kept;
    recent_.Within(0, UINT64_MAX, mine);
    for (const auto& [a, b] : mine) uids->Within(a, b, kept);
    if (next > recent_from_) uids->Within(recent_from_, next - 1, kept);
    osteltypes::UidRuns now;
    for (const auto& [a, b] : kept) now.AppendRun(a, b);
    recent_ = std::move(now);
    recent_from_ = next;
    msg_count_ = uids->size();
  } else if (!keep_recent) {
    recent_ = {};
  }
  // With GetState, the reading every command of a selected session ends with.
  index_->ReleaseCache();
  return static_cast<uint64_t>(recent_.size());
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
