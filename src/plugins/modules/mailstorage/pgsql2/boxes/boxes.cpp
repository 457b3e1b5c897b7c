#include "plugins/modules/mailstorage/pgsql2/boxes/boxes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/osteltypes/delivery_lookups.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/imap_errors.h"
#include "libs/osteltypes/mailbox_usage.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/boxes/messages.h"
#include "plugins/modules/mailstorage/pgsql2/fetch/fetch.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/search/search.h"
#include "plugins/modules/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/internal.h"
#include "plugins/modules/mailstorage/pgsql2/sql/shared_folders.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/store/store.h"
#include "plugins/modules/mailstorage/pgsql2/subscription/subscription.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::boxes {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::ImapFolder;
using osteltypes::ValueAndError;

const Error errInvalidMailBox = commerr::New("invalid mailbox");
const Error ErrNotInbox = commerr::New("current folder is not inbox");

namespace {
// The server's runs of a folder's UIDs did not read as ascending pairs.
const Error errBadRuns = commerr::New("folder UIDs read as malformed runs");
}  // namespace

namespace {

constexpr const char* kSharedPrefix = "sh_fol";
constexpr const char* kCalendarName = "Персональный";
constexpr const char* kBookName = "Персональная";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reading of a folder that a session makes after every command, in one round trip:
// whether the mailbox is still registered, the folder row with its change counter, and the
// UIDs only when the row or its counter differ from the caller's last reading ($3, $4).
// The counter moves with every committed insert, delete or move of the folder's messages
// (per-mailbox migration 7, general 37 for the shared folders), so an unchanged counter means
// the remembered UIDs are still the folder's.
constexpr const char* kFolderRead =
    "select exists(select 1 from mailboxes where email = $2), f.id, f.uidvalidity, f.version, "
    "case when f.id is distinct from $3::bigint or f.version is distinct from $4::bigint "
    // The UIDs as runs of consecutive numbers, flat: first, last, first, last...
    "then (select coalesce(array_agg(v.b order by r.lo, v.k), '{}') from (select min(id) as lo, "
    "max(id) as hi from (select m.id, m.id - row_number() over (order by m.id) as g from "
    "\"{p}_message\" m where m.folder_id = f.id) s group by g) r cross join lateral "
    "(values (1, r.lo), (2, r.hi)) v(k, b)) end "
    "from (select 1) as one left join \"{p}_folder\" f on f.name = $1";

// "INBOX" in any letter case (ASCII only: no other spelling means the inbox).
bool IsInboxName(std::string_view n) {
  static constexpr std::string_view kInbox = "inbox";
  if (n.size() != kInbox.size()) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if ((n[i] >= 'A' && n[i] <= 'Z' ? n[i] + 32 : n[i]) != kInbox[i]) return false;
  return true;
}

class Folder final : public ImapFolder,
                     public MessageFolder,
                     public osteltypes::MailboxUsage,
                     public osteltypes::DeliveryLookupsReader {
 public:
  struct Init {
    std::string name, email, prefix, domain, sdbPluginRoot;
    std::shared_ptr<pool::Pool> pools;
  };

  // Makes the object for name, creating the folder row when missing (the recovery folder
  // hidden).
  static Result<std::shared_ptr<Folder>> New(const Context& c, Init in) {
    auto recoveryName = tools::GetRecoveryName(c, in.sdbPluginRoot, in.domain);
    if (!recoveryName) return Err(recoveryName.error());
    auto f = std::shared_ptr<Folder>(new Folder(std::move(in)));
    f->recovery_ = f->name_ == *recoveryName;
    if (IsInboxName(f->name_)) {
      f->name_ = "INBOX";
    } else {
      auto sh = shared_folders::NameIsSharedSubfolder(c, f->sdbPluginRoot_, f->domain_, f->name_);
      if (!sh) return Err(sh.error());
      if (sh->first) {
        f->name_ = sh->second;
        f->prefix_ = kSharedPrefix;
      }
    }
    // A count, not a full reading: most objects (provisioning, delivery, STATUS) never ask
    // for the UIDs.
    auto opened =
        sql::OpenFolder(c, *f->pools_, f->domain_, f->prefix_, f->name_, f->recovery_, f->email_);
    if (!opened) return Err(opened.error());
    if (!opened->registered) return Err(Trace(errInvalidMailBox));
    f->msgCount_ = opened->count;
    f->recentCheckedAt_ = NowUnix();
    return f;
  }

  void MarkInbox() { inbox_ = true; }
  const std::string& email() const { return email_; }
  const std::string& domain() const { return domain_; }
  pool::Pool& pools() { return *pools_; }

  // --- folder tree ---

  Error AddFolder(const Context& c, const std::string& name) override {
    if (Error err = Registered(c)) return err;
    auto sh = Shared(c, name);
    if (!sh) return Trace(sh.error());
    if (*sh) return {};
    auto f = New(c, Child(name));
    return f ? Error() : Trace(f.error());
  }

  Error RemoveFolder(const Context& c, const std::string& name) override {
    if (Error err = Registered(c)) return err;
    auto sh = Shared(c, name);
    if (!sh) return Trace(sh.error());
    if (*sh) return {};
    return Trace(sql::DeleteFolder(c, *pools_, domain_, ownPrefix(), name));
  }

  Error RenameFolder(const Context& c, const std::string& from, const std::string& to) override {
    if (Error err = Registered(c)) return err;
    for (const auto* n : {&from, &to}) {
      auto sh = Shared(c, *n);
      if (!sh) return Trace(sh.error());
      if (*sh) return {};
    }
    return Trace(sql::RenameFolder(c, *pools_, domain_, ownPrefix(), from, to));
  }

  Result<std::shared_ptr<ImapFolder>> GetFolder(const Context& c,
                                                const std::string& name) override {
    auto sh = shared_folders::NameIsSharedSubfolder(c, sdbPluginRoot_, domain_, name);
    if (!sh) return Err(sh.error());
    // The folder's opening checks the registration of the mailbox; a shared folder's access
    // is asked only of a registered one.
    if (sh->first) {
      if (Error err = Registered(c)) return Err(err);
      auto ok = shared_folders::HasSharedFolderAccess(c, *pools_, domain_, sh->second, email_);
      if (!ok) return Err(ok.error());
      if (!*ok) return Err(osteltypes::ErrImapMailboxNameDoesNotExists);
    }
    auto f = New(c, Child(name));
    if (!f) return Err(f.error());
    return std::shared_ptr<ImapFolder>(std::move(*f));
  }

  Result<std::vector<std::string>> ListFolders(const Context& c) override {
    if (Error err = Registered(c)) return Err(err);
    auto root = tools::GetUtf7SharedRoot(c, sdbPluginRoot_, domain_);
    if (!root) return Err(root.error());
    // A failing question counts as "not enabled": the folder stays hidden.
    auto enabled = tools::IsRecoveryEnabled(c, sdbPluginRoot_, domain_);
    std::string exclude;
    if (!enabled || !*enabled) {
      auto rec = tools::GetRecoveryName(c, sdbPluginRoot_, domain_);
      if (!rec) return Err(rec.error());
      exclude = *rec;
    }
    auto names = sql::GetFolderNames(c, *pools_, domain_, ownPrefix(), exclude);
    if (!names) return Err(names.error());
    if (auto it = std::find(names->begin(), names->end(), *root); it != names->end())
      names->erase(it);
    auto shared = shared_folders::List(c, *pools_, sdbPluginRoot_, domain_, email_);
    if (!shared) return Err(shared.error());
    names->insert(names->end(), shared->begin(), shared->end());
    return names;
  }

  Result<osteltypes::TextMap> GetIMAPDefaultFolders(const Context& c) override {
    auto dirs = tools::GetDefDirs(c, sdbPluginRoot_, domain_);
    if (!dirs) return Err(dirs.error());
    return osteltypes::TextMap(dirs->begin(), dirs->end());
  }

  Result<std::vector<std::string>> GetSystemFolders(const Context& c) override {
    auto list = ListFolders(c);
    if (!list) return Err(list.error());
    auto dirs = tools::GetDefDirs(c, sdbPluginRoot_, domain_);
    if (!dirs) return Err(dirs.error());
    std::vector<std::string> out{"INBOX"};
    for (const auto& [role, name] : *dirs) {
      std::string imap = helpers::ToImap4Utf7(name);
      if (std::find(list->begin(), list->end(), imap) != list->end()) out.push_back(imap);
    }
    return out;
  }

  // --- counts, UIDs, usage ---

  Result<uint64_t> GetCurrentMsgCount(const Context& c) override {
    if (Error err = refresh(c)) return Err(err);
    return state_.count;
  }

  Result<uint64_t> GetUidValidity(const Context& c) override {
    if (Error err = refresh(c)) return Err(err);
    if (!state_.exists) return Err(::pgsql::ErrNoRows);
    return state_.uidvalidity;
  }

  Result<uint64_t> GetUidNext(const Context& c) override {
    if (Error err = refresh(c)) return Err(err);
    return uidNext();
  }

  Result<std::vector<uint64_t>> GetUids(const Context& c) override {
    if (Error err = refresh(c)) return Err(err);
    return uids();
  }

  Result<osteltypes::ImapFolderState> GetState(const Context& c) override {
    if (Error err = refresh(c)) return Err(err);
    if (!state_.exists) return Err(::pgsql::ErrNoRows);
    auto runs = std::make_shared<osteltypes::UidRuns>();
    for (const auto& [lo, hi] : state_.runs) runs->AppendRun(lo, hi);
    return osteltypes::ImapFolderState{std::move(runs), state_.uidvalidity, uidNext()};
  }

  Result<osteltypes::ImapNumUid> GetFirstUnseenNum(const Context& c) override {
    if (Error err = Registered(c)) return Err(err);
    auto num = sql::GetFirstUnseenNum(c, *pools_, domain_, prefix_, name_);
    if (!num) return Err(num.error());
    if (*num == 0) return osteltypes::ImapNumUid{};
    auto uids = GetUids(c);
    if (!uids) return Err(uids.error());
    // A message removed between the two questions leaves no first unseen to report.
    if (*num > uids->size()) return osteltypes::ImapNumUid{};
    return osteltypes::ImapNumUid{*num, (*uids)[*num - 1]};
  }

  Result<uint64_t> GetUnseenCount(const Context& c) override {
    if (Error err = Registered(c)) return Err(err);
    auto n = sql::GetUnseenCount(c, *pools_, domain_, prefix_, name_);
    if (!n) return Err(n.error());
    return n;
  }

  Result<int64_t> GetUsage(const Context& c) override {
    // The recovery folder never counts towards a quota.
    if (recovery_) {
      if (Error err = Registered(c)) return Err(err);
      return int64_t{0};
    }
    auto n = sql::GetRegisteredUsage(c, *pools_, domain_, prefix_, name_, email_);
    if (!n) return Err(n.error());
    if (!n->registered) return Err(Trace(errInvalidMailBox));
    return n->bytes;
  }

  // The folders the mailbox owns, as the folder list shows them, read from their kept totals
  // in one statement.
  Result<int64_t> GetMailboxUsage(const Context& c) override {
    auto rec = tools::GetRecoveryName(c, sdbPluginRoot_, domain_);
    if (!rec) return Err(rec.error());
    auto n = sql::GetMailboxUsage(c, *pools_, domain_, ownPrefix(), *rec, email_);
    if (!n) return Err(n.error());
    if (!n->registered) return Err(Trace(errInvalidMailBox));
    return n->bytes;
  }

  // GetMailboxUsage, GetParsedRules and the domain's incoming rules in one statement.
  Result<osteltypes::DeliveryLookups> ReadDeliveryLookups(const Context& c,
                                                          const std::string& domain) override {
    auto rec = tools::GetRecoveryName(c, sdbPluginRoot_, domain_);
    if (!rec) return Err(rec.error());
    auto n = sql::GetDeliveryLookups(c, *pools_, domain_, ownPrefix(), *rec, email_, domain);
    if (!n) return Err(n.error());
    if (!n->registered) return Err(Trace(errInvalidMailBox));
    return osteltypes::DeliveryLookups{n->bytes, std::move(n->rules), std::move(n->domainRules)};
  }

  Result<uint64_t> CheckRecent(const Context& c, bool keep) override {
    auto n = GetCurrentMsgCount(c);  // with the registration check
    if (!n) return Err(n.error());
    if (*n != msgCount_) {
      // Expunged messages leave the recent ones (RFC 3501 section 7.3.2).
      auto now = sql::GetRecentUIDs(c, *pools_, domain_, prefix_, name_, recentCheckedAt_, recent_);
      if (!now) return Err(now.error());
      recent_ = std::move(*now);
      recentCheckedAt_ = NowUnix();
    } else if (!keep) {
      recent_.clear();
    }
    msgCount_ = *n;
    return uint64_t(recent_.size());
  }

  // --- state ---

  Error Close(const Context&) override { return {}; }
  std::string GetName(const Context&) override { return name_; }
  bool IsReadOnly(const Context&) override { return readOnly_; }
  Error SetReadOnly(const Context&, bool ro) override {
    readOnly_ = ro;
    return {};
  }
  bool IsRecovery(const Context&) override { return recovery_; }
  bool Shared(const Context&) override { return prefix_ == kSharedPrefix; }

  // --- rules and subscription ---

  Result<std::vector<osteltypes::RuleStruct>> GetParsedRules(const Context& c) override {
    auto r = sql::GetRegisteredRules(c, *pools_, domain_, ownPrefix(), email_);
    if (!r) return Err(r.error());
    if (!r->registered) return Err(Trace(errInvalidMailBox));
    return std::move(r->rules);
  }

  Error SaveRules(const Context& c, const std::vector<osteltypes::RuleStruct>& rules) override {
    if (Error err = Registered(c)) return err;
    return Trace(sql::SaveRules(c, *pools_, domain_, ownPrefix(), rules));
  }

  Result<std::shared_ptr<osteltypes::ImapSubscription>> GetSubscription(
      const Context& c) override {
    if (!inbox_) return Err(ErrNotInbox);
    if (Error err = Registered(c)) return Err(err);
    auto s = subscription::NewSubscription(c, sdbPluginRoot_, domain_, prefix_, email_, pools_);
    if (!s) return Err(s.error());
    return s;
  }

  // The flags of the folder's table set (SELECT announces them).
  Result<std::vector<std::string>> ExistingFlags(const Context& c) override {
    if (Error err = Registered(c)) return Err(err);
    auto f = sql::GetFlags(c, *pools_, domain_, prefix_);
    if (!f) return Err(f.error());
    return f;
  }

  // --- message operations (messages.cpp, fetch/, search/, store/) ---

  FolderData Data() const override {
    return {name_, email_, prefix_, domain_, sdbPluginRoot_, pools_.get(), prefix_ == kSharedPrefix,
            recovery_};
  }
  Result<std::shared_ptr<ImapFolder>> RecoveryFolder(const Context& c) override {
    auto rec = tools::GetRecoveryName(c, sdbPluginRoot_, domain_);
    if (!rec) return Err(rec.error());
    // Within this folder's table set: the shared folders keep their own recovery folder.
    auto f = New(c, {*rec, email_, prefix_, domain_, sdbPluginRoot_, pools_});
    if (!f) return Err(f.error());
    return std::shared_ptr<ImapFolder>(std::move(*f));
  }
  Result<std::string> AddMsg(const Context& c,
                             const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                             osteltypes::TimePoint date) override {
    return Stored(c, messages::AddMsg(c, Data(), rw, date));
  }
  // The shared folders keep no marks: a copy filed there is settled as one without.
  Result<std::string> AddDeliveredMsg(const Context& c,
                                      const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                      osteltypes::TimePoint date,
                                      const osteltypes::DeliveryMark& mark) override {
    return Stored(c,
                  messages::AddMsg(c, Data(), rw, date, KeepsDeliveryMarks(c) ? &mark : nullptr));
  }
  bool KeepsDeliveryMarks(const Context&) override { return prefix_ != kSharedPrefix; }
  Result<bool> HasDeliveryMark(const Context& c, const osteltypes::DeliveryMark& mark) override {
    if (!KeepsDeliveryMarks(c)) return false;
    return sql::HasDeliveryMark(c, *pools_, domain_, prefix_, name_, mark);
  }
  Error CopyTo(const Context& c, const osteltypes::ImapMsgSet& set, int64_t quota, int64_t usage,
               int64_t trashQuota, const std::shared_ptr<ImapFolder>& dest) override {
    if (Error err = Registered(c)) return err;
    return messages::CopyTo(c, *this, Data(), set, quota, usage, trashQuota, dest);
  }
  Result<std::vector<osteltypes::ImapNumUid>> ExpungeReturnNums(const Context& c) override {
    if (Error err = Registered(c)) return Err(err);
    return messages::Expunge(c, *this, *this);
  }
  ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> GetFetchIter(
      const Context& c, const osteltypes::ImapMsgSet& set, const std::string& items,
      bool uid) override {
    if (Error err = Registered(c)) return {nullptr, err};
    return fetch::NewFetchResIter(c, {name_, prefix_, domain_, pools_.get(), readOnly_}, set,
                                  items, uid);
  }
  ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> GetSearchIter(
      const Context& c, const std::string& criteria, bool uid) override {
    if (Error err = Registered(c)) return {nullptr, err};
    return search::NewSearchIter(c, {name_, prefix_, domain_, pools_.get(), recent_}, criteria,
                                 uid);
  }
  ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> GetStoreIter(
      const Context& c, const osteltypes::ImapMsgSet& set, const std::string& op,
      const std::string& flags, bool uid, bool silent) override {
    if (Error err = Registered(c)) return {nullptr, err};
    return store::NewStoreFlagsIter(c, {name_, prefix_, domain_, pools_.get()}, set, op, flags,
                                    uid, silent);
  }
  Result<osteltypes::ImapBodyTexts> GetMsgBodystructure(
      const Context& c, const osteltypes::ImapMsgInfo& info) override {
    if (Error err = Registered(c)) return Err(err);
    return messages::BodyTexts(c, Data(), info);
  }
  Result<std::string> GetMsgEnvelopeFields(const Context& c,
                                           const osteltypes::ImapMsgInfo& info) override {
    if (Error err = Registered(c)) return Err(err);
    return messages::Envelope(c, Data(), info);
  }
  Result<osteltypes::TimePoint> GetMsgTime(const Context& c,
                                           const osteltypes::ImapMsgInfo& info) override {
    if (Error err = Registered(c)) return Err(err);
    return messages::Time(c, Data(), info);
  }
  // The store that follows asks for the registration in its own transaction.
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context& c) override {
    return messages::NewReaderWriter(c);
  }

 private:
  explicit Folder(Init in)
      : name_(std::move(in.name)), email_(std::move(in.email)), prefix_(std::move(in.prefix)),
        domain_(std::move(in.domain)), sdbPluginRoot_(std::move(in.sdbPluginRoot)),
        pools_(std::move(in.pools)), ownPrefix_(prefix_) {}

  // The last reading of the folder (kFolderRead); folderId and version -1 before the first.
  struct State {
    bool exists = false;
    int64_t folderId = -1;
    int64_t version = -1;
    uint64_t uidvalidity = 0;
    // The UIDs as ascending runs of consecutive numbers (first, last): a folder's messages
    // mostly came one after the other, so a session keeps a few pairs, not every UID.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t count = 0;
  };

  // Brings state_ up to date in one round trip, reading the UIDs again only when the folder
  // changed since the last reading.
  Error refresh(const Context& c) {
    auto q = sql::Stmt(kFolderRead, prefix_);
    if (!q) return Trace(q.error());
    auto l = sql::internal::Lease(c, *pools_, domain_);
    if (!l) return Trace(l.error());
    // Prepared once per connection: planning the statement cost as much as running it.
    auto r = (*l)->ExecPrepared(c, *q, {name_, email_, state_.folderId, state_.version});
    if (!r) return Trace(r.error());
    if (r->Rows() != 1) return Trace(::pgsql::ErrNoRows);
    auto registered = r->Bool(0, 0);
    if (!registered) return Trace(registered.error());
    if (!*registered) return Trace(errInvalidMailBox);
    if (r->IsNull(0, 1)) {
      state_ = State{};
      return {};
    }
    auto id = r->Int(0, 1);
    if (!id) return Trace(id.error());
    auto validity = r->Int(0, 2);
    if (!validity) return Trace(validity.error());
    auto version = r->Int(0, 3);
    if (!version) return Trace(version.error());
    if (!r->IsNull(0, 4)) {
      auto flat = r->IntArray(0, 4);
      if (!flat) return Trace(flat.error());
      if (flat->size() % 2) return Trace(errBadRuns);
      std::vector<std::pair<uint64_t, uint64_t>> runs;
      uint64_t count = 0;
      for (size_t i = 0; i < flat->size(); i += 2) {
        const int64_t lo = (*flat)[i], hi = (*flat)[i + 1];
        if (lo < 1 || hi < lo || (!runs.empty() && uint64_t(lo) <= runs.back().second))
          return Trace(errBadRuns);
        runs.emplace_back(lo, hi);
        count += uint64_t(hi - lo) + 1;
      }
      state_.runs = std::move(runs);
      state_.count = count;
    } else if (*id != state_.folderId || *version != state_.version) {
      // The statement reads the UIDs whenever these differ; nothing else may stand here.
      return Trace(::pgsql::ErrNoRows);
    }
    state_.exists = true;
    state_.folderId = *id;
    state_.version = *version;
    state_.uidvalidity = uint64_t(*validity);
    return {};
  }
  // As the folder's highest UID + 1 has always been given here.
  uint64_t uidNext() const { return state_.runs.empty() ? 1 : state_.runs.back().second + 1; }
  std::vector<uint64_t> uids() const {
    std::vector<uint64_t> out;
    out.reserve(state_.count);
    for (const auto& [lo, hi] : state_.runs)
      for (uint64_t u = lo; u <= hi; ++u) out.push_back(u);
    return out;
  }

  Error Registered(const Context& c) {
    if (!sql::MboxExists(c, *pools_, domain_, email_)) return Trace(errInvalidMailBox);
    return {};
  }
  // A message is stored only while its mailbox is registered, checked by the storing
  // transaction itself; told apart from a missing folder on the failure's path only.
  Result<std::string> Stored(const Context& c, Result<std::string> added) {
    if (!added && commerr::Is(added.error(), ::pgsql::ErrNoRows))
      if (Error err = Registered(c)) return Err(err);
    return added;
  }
  Result<bool> Shared(const Context& c, const std::string& name) {
    auto sh = shared_folders::NameIsSharedSubfolder(c, sdbPluginRoot_, domain_, name);
    if (!sh) return Err(sh.error());
    return sh->first;
  }
  // The mailbox's own table set, also from a shared folder's object.
  const std::string& ownPrefix() const { return ownPrefix_; }
  Init Child(const std::string& name) const {
    return {name, email_, ownPrefix_, domain_, sdbPluginRoot_, pools_};
  }

  std::string name_, email_, prefix_, domain_, sdbPluginRoot_;
  std::shared_ptr<pool::Pool> pools_;
  std::string ownPrefix_;
  bool inbox_ = false;
  std::vector<uint64_t> recent_;
  uint64_t msgCount_ = 0;
  int64_t recentCheckedAt_ = 0;
  bool readOnly_ = false;
  bool recovery_ = false;
  State state_;
};

Error addDefaultCalendar(const Context& c, Folder& inbox) {
  auto have = sql::CalsUserCalendarExist(c, inbox.pools(), inbox.domain(), inbox.email(),
                                         kCalendarName);
  if (!have) return Trace(have.error());
  if (*have) return {};
  osteltypes::Calendar cal;
  cal.Name = kCalendarName;
  cal.AllowFreebusy = true;
  osteltypes::CalendarAccess access{0, inbox.domain(), inbox.email(), true, "all", false};
  return Trace(sql::CalsAddCalendarOnce(c, inbox.pools(), cal, access));
}

Error addDefaultBook(const Context& c, Folder& inbox) {
  auto have =
      sql::BooksUserBookExist(c, inbox.pools(), inbox.domain(), inbox.email(), kBookName);
  if (!have) return Trace(have.error());
  if (*have) return {};
  osteltypes::Book book;
  book.Name = kBookName;
  osteltypes::BookAccess access{0, inbox.domain(), inbox.email(), true, "all", false};
  return Trace(sql::BooksAddBookOnce(c, inbox.pools(), book, access));
}

// Whether the table set's version row says that nothing is pending, read on a pooled
// connection. Any other answer (no table yet, an older or dirty version, a failure) leaves
// the decision to the migration runner, which takes its lock and a connection of its own.
bool SchemaCurrent(const Context& c, pool::Pool& p, const std::string& domain,
                   const std::string& prefix) {
  auto q = sql::Stmt("select version from \"{p}_schema_migrations\" where not dirty", prefix);
  if (!q) return false;
  auto v = sql::getSliceI64(c, p, domain, *q);
  return v && v->size() == 1 && (*v)[0] == migrate::MboxLatestVersion();
}

}  // namespace

Result<std::shared_ptr<ImapFolder>> GetInbox(const Context& c, std::shared_ptr<pool::Pool> pools,
                                             const std::string& sdbPluginRoot,
                                             const std::string& mailDomain,
                                             const std::string& localPart) {
  if (!pools) return Err(pool::ErrRegistryClosed);
  // Settings and the registry know a domain in lower case, as the console stores it.
  const std::string domain = helpers::utf8::ToLower(mailDomain);
  const std::string email = helpers::utf8::ToLower(fmt::format("{}@{}", localPart, domain));
  const std::string prefix = tools::GetPrefix(email);
  auto conn = pools->Get(c, domain);
  if (!conn) return Err(conn.error());
  if (!SchemaCurrent(c, *pools, domain, prefix)) {
    auto url = tools::ConnStr(c, sdbPluginRoot, domain);
    if (!url) return Err(url.error());
    if (Error err = migrate::MboxMigrate(c, tools::StripPoolParams(*url), prefix))
      return Err(err);
  }
  if (Error err = sql::CreateDefaultFlags(c, *pools, domain, prefix)) return Err(err);
  if (Error err = sql::RegisterMbox(c, **conn, domain, email, prefix)) return Err(err);
  auto dirs = tools::GetDefDirs(c, sdbPluginRoot, domain);
  if (!dirs) return Err(dirs.error());
  Folder::Init base{"", email, prefix, domain, sdbPluginRoot, pools};
  for (const auto& [role, name] : *dirs) {
    // A role without a folder name has no folder.
    if (name.empty()) continue;
    Folder::Init in = base;
    in.name = helpers::ToImap4Utf7(name);
    auto f = Folder::New(c, std::move(in));
    if (!f) return Err(f.error());
  }
  base.name = "INBOX";
  auto inbox = Folder::New(c, std::move(base));
  if (!inbox) return Err(inbox.error());
  (*inbox)->MarkInbox();
  for (auto hook : {addDefaultCalendar, addDefaultBook})
    if (Error err = hook(c, **inbox)) return Err(err);
  return std::shared_ptr<ImapFolder>(std::move(*inbox));
}

}  // namespace plugins::modules::mailstorage::pgsql2::boxes
