// An in-memory mail storage for tests of the mailbox engine and of the IMAP layers above it:
// a storage plugin whose every GetInbox opens a new folder object over one shared mailbox
// per address, so several engine sessions of one user meet in the same data as they would
// over a real storage. It keeps what a real storage keeps (folders in creation order, UIDs
// that never repeat, flags, recent, subscriptions, rules, shared folders, the role map) and
// answers the few named actions the engine's facades make. Failures are injected per
// operation name. Header-only; include it from tests only.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/imap_errors.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/testing/fake_plugins.h"
#include "libs/osteltypes/testing/memory_folder.h"
#include "libs/osteltypes/values.h"

namespace mailengine::mbox::testing {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using namespace osteltypes;

// A message as a test reads it back.
struct MemMsg {
  uint64_t uid = 0;
  std::string bytes;
  std::set<std::string> flags;
  TimePoint date{};
  bool recent = true;
};

// One folder: UIDs and flags in the in-memory folder's mailbox, content beside them.
struct MemFolderData {
  struct Content {
    std::string bytes;
    TimePoint date{};
    bool recent = true;
  };
  std::shared_ptr<osteltypes::testing::MemoryMailbox> box =
      std::make_shared<osteltypes::testing::MemoryMailbox>();
  std::map<uint64_t, Content> content;
  bool shared = false;

  uint64_t Add(std::string bytes, std::set<std::string> flags, TimePoint date = {}) {
    uint64_t uid = box->Add(std::move(flags));
    content[uid] = {std::move(bytes), date, true};
    return uid;
  }
  std::vector<MemMsg> Msgs() {
    std::lock_guard lk(box->mu);
    std::vector<MemMsg> out;
    for (const auto& m : box->msgs) {
      const Content& ct = content[m.uid];
      out.push_back({m.uid, ct.bytes, m.flags, ct.date, ct.recent});
    }
    return out;
  }
  void Clear() {
    std::lock_guard lk(box->mu);
    box->msgs.clear();
    content.clear();
  }
};

// One user's mailbox, shared by every folder object opened on it.
struct MemMailbox {
  // Folder data outlives removal for objects still open on it, as open files do.
  std::shared_ptr<MemFolderData> inbox = std::make_shared<MemFolderData>();
  // Folder names in creation order, INBOX not among them.
  std::vector<std::string> order;
  std::map<std::string, std::shared_ptr<MemFolderData>> folders;
  std::vector<std::string> subscribed;
  std::vector<RuleStruct> rules;
  int rules_saved = 0;
  TextMap roles;
  // Operation name ("ListFolders", "GetFolder", "AddMsg", ...) to the failure it gives.
  std::map<std::string, Error> fail;
  // Folder objects still open.
  int open_objects = 0;
  // Closes of the fetch results that "FetchVal" makes unreadable.
  int unreadable_fetch_closes = 0;

  std::shared_ptr<MemFolderData> Find(const std::string& name) {
    if (name == "INBOX") return inbox;
    auto it = folders.find(name);
    return it == folders.end() ? nullptr : it->second;
  }
  void Add(const std::string& name) {
    if (name == "INBOX" || folders.count(name)) return;
    auto& f = folders[name];
    f = std::make_shared<MemFolderData>();
    f->box->uid_validity = 1000 + order.size();
    order.push_back(name);
  }
  Error Failure(const std::string& op) const {
    auto it = fail.find(op);
    return it == fail.end() ? Error() : it->second;
  }
  // A message as delivery would leave it, for setting a test up.
  uint64_t Put(const std::string& folder, std::string bytes, std::set<std::string> flags = {}) {
    Add(folder);
    return Find(folder)->Add(std::move(bytes), std::move(flags));
  }
};

// A fetch result that finds messages but cannot read them, as a storage whose files went
// away under it; it counts its closes on the mailbox.
class UnreadableFetch final : public ImapFetchIter {
 public:
  UnreadableFetch(std::shared_ptr<MemMailbox> box, Error e) : box_(std::move(box)), e_(e) {}
  Error Close(const Context&) override {
    ++box_->unreadable_fetch_closes;
    return {};
  }
  bool Next(const Context&) override { return ++steps_ <= 2; }
  Result<ImapNumText> Val(const Context&) override { return commerr::Err(e_); }

 private:
  std::shared_ptr<MemMailbox> box_;
  Error e_;
  int steps_ = 0;
};

// A STORE whose change is not committed at its Close, as a storage that goes away then.
class UncommittedStore final : public ImapStoreFlagsIter {
 public:
  UncommittedStore(std::shared_ptr<ImapStoreFlagsIter> inner, Error e)
      : inner_(std::move(inner)), e_(std::move(e)) {}
  Error Close(const Context& c) override {
    (void)inner_->Close(c);
    return e_;
  }
  bool Next(const Context& c) override { return inner_->Next(c); }
  Result<ImapNumText> Val(const Context& c) override { return inner_->Val(c); }

 private:
  std::shared_ptr<ImapStoreFlagsIter> inner_;
  Error e_;
};

// Message operations go to the in-memory folder over the same data; the folder tree,
// content, recent, usage, quota and failures are kept here.
class MemFolder final : public ImapFolder {
 public:
  MemFolder(std::shared_ptr<MemMailbox> box, std::string name)
      : box_(std::move(box)),
        name_(std::move(name)),
        data_(box_->Find(name_)),
        msgs_(data_->box, name_) {
    ++box_->open_objects;
  }

  Error AddFolder(const Context&, const std::string& name) override {
    if (Error e = box_->Failure("AddFolder")) return e;
    box_->Add(name);
    return {};
  }
  Result<std::string> AddMsg(const Context&, const std::shared_ptr<MessageReaderWriter>& rw,
                             TimePoint date) override {
    if (Error e = box_->Failure("AddMsg")) return commerr::Err(e);
    if (!rw->Seek(0, kSeekStart)) return commerr::Err(ErrImapMailboxOsError);
    auto bytes = rw->ReadAll();
    if (!bytes) return commerr::Err(bytes.error());
    auto flags = rw->GetFlags();
    data_->Add(*bytes, {flags.begin(), flags.end()}, date);
    return std::string();
  }
  Result<uint64_t> CheckRecent(const Context& c, bool keep) override {
    if (Error e = box_->Failure("CheckRecent")) return commerr::Err(e);
    auto uids = msgs_.GetUids(c);
    uint64_t n = 0;
    for (uint64_t uid : *uids) {
      auto& ct = data_->content[uid];
      if (!ct.recent) continue;
      ++n;
      if (!keep) ct.recent = false;
    }
    return n;
  }
  Error Close(const Context&) override {
    ++closed;
    --box_->open_objects;
    return box_->Failure("Close");
  }
  // A copy into Trash is held against the quota with the Trash allowance; a shared
  // destination is not limited.
  Error CopyTo(const Context&, const ImapMsgSet& set, int64_t quota, int64_t usage,
               int64_t trash_quota, const std::shared_ptr<ImapFolder>& dest) override {
    auto* to = dynamic_cast<MemFolder*>(dest.get());
    if (!to) return commerr::Trace(ErrImapMailboxOsError);
    bool trash = box_->roles.count("Trash") && box_->roles["Trash"] == to->name_;
    int64_t limit = trash ? trash_quota : quota;
    std::vector<MemMsg> all = data_->Msgs(), copies;
    {
      std::lock_guard lk(data_->box->mu);
      auto sel = osteltypes::testing::memory_detail::Select(data_->box->msgs, set);
      if (!sel) return commerr::Trace(sel.error());
      for (size_t i : *sel) copies.push_back(all[i]);
    }
    int64_t bytes = 0;
    for (const auto& m : copies) bytes += static_cast<int64_t>(m.bytes.size());
    if (limit > 0 && !to->data_->shared && usage * 1024 + bytes > limit * 1024)
      return commerr::Trace(ErrImapUserQuotaExceeded);
    for (auto& m : copies) to->data_->Add(std::move(m.bytes), std::move(m.flags), m.date);
    return {};
  }
  Result<std::vector<std::string>> ExistingFlags(const Context& c) override {
    return msgs_.ExistingFlags(c);
  }
  Result<std::vector<ImapNumUid>> ExpungeReturnNums(const Context& c) override {
    if (Error e = box_->Failure("ExpungeReturnNums")) return commerr::Err(e);
    auto gone = msgs_.ExpungeReturnNums(c);
    if (gone)
      for (const auto& g : *gone) data_->content.erase(g.uid);
    return gone;
  }
  Result<uint64_t> GetCurrentMsgCount(const Context& c) override {
    if (Error e = box_->Failure("GetCurrentMsgCount")) return commerr::Err(e);
    return msgs_.GetCurrentMsgCount(c);
  }
  ValueAndError<std::shared_ptr<ImapFetchIter>> GetFetchIter(const Context& c,
                                                             const ImapMsgSet& set,
                                                             const std::string& items,
                                                             bool uid) override {
    if (Error e = box_->Failure("GetFetchIter")) return {nullptr, e};
    // As a storage whose iterator comes back empty beside its failure.
    if (Error e = box_->Failure("GetFetchIterEmpty"))
      return {std::make_shared<ListIter<ImapFetchIter, ImapNumText>>(std::vector<ImapNumText>{}),
              e};
    if (Error e = box_->Failure("FetchVal")) return {std::make_shared<UnreadableFetch>(box_, e), {}};
    return msgs_.GetFetchIter(c, set, items, uid);
  }
  Result<ImapNumUid> GetFirstUnseenNum(const Context& c) override {
    return msgs_.GetFirstUnseenNum(c);
  }
  Result<std::shared_ptr<ImapFolder>> GetFolder(const Context&, const std::string& name) override {
    if (Error e = box_->Failure("GetFolder")) return commerr::Err(e);
    box_->Add(name);
    return std::shared_ptr<ImapFolder>(std::make_shared<MemFolder>(box_, name));
  }
  Result<TextMap> GetIMAPDefaultFolders(const Context&) override { return box_->roles; }
  Result<ImapBodyTexts> GetMsgBodystructure(const Context&, const ImapMsgInfo&) override {
    return commerr::Err(ErrNotImplemented);
  }
  Result<std::string> GetMsgEnvelopeFields(const Context&, const ImapMsgInfo&) override {
    return commerr::Err(ErrNotImplemented);
  }
  Result<TimePoint> GetMsgTime(const Context&, const ImapMsgInfo&) override {
    return commerr::Err(ErrNotImplemented);
  }
  std::string GetName(const Context&) override { return name_; }
  // Fresh objects on every read, as a storage that parses its stored text gives them.
  Result<std::vector<RuleStruct>> GetParsedRules(const Context&) override {
    std::vector<RuleStruct> out = box_->rules;
    for (auto& r : out) {
      if (r.Condition) r.Condition = std::make_shared<RuleConditionStruct>(*r.Condition);
      if (r.Action) r.Action = std::make_shared<RuleActionStruct>(*r.Action);
    }
    return out;
  }
  Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context& c) override {
    if (Error e = box_->Failure("GetReaderWriterForNewMessage")) return commerr::Err(e);
    return helpers::NewBytesReaderWriter(c);
  }
  // "TEXT <word>" is searched in the content here; other keys by the in-memory folder.
  ValueAndError<std::shared_ptr<ImapSearchIter>> GetSearchIter(const Context& c,
                                                               const std::string& criteria,
                                                               bool uid) override {
    last_criteria = criteria;
    if (criteria.rfind("TEXT ", 0) != 0) return msgs_.GetSearchIter(c, criteria, uid);
    std::vector<ImapNumUid> vals;
    std::vector<MemMsg> all = data_->Msgs();
    for (size_t i = 0; i < all.size(); ++i) {
      bool match = all[i].bytes.find(criteria.substr(5)) != std::string::npos;
      vals.push_back({match ? (uid ? all[i].uid : i + 1) : 0, all[i].uid});
    }
    return {std::make_shared<ListIter<ImapSearchIter, ImapNumUid>>(std::move(vals)), {}};
  }
  ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> GetStoreIter(const Context& c,
                                                                  const ImapMsgSet& set,
                                                                  const std::string& op,
                                                                  const std::string& flags,
                                                                  bool uid, bool silent) override {
    auto it = msgs_.GetStoreIter(c, set, op, flags, uid, silent);
    if (Error e = box_->Failure("StoreCommit"); e && it.value)
      it.value = std::make_shared<UncommittedStore>(std::move(it.value), e);
    return it;
  }
  Result<std::shared_ptr<ImapSubscription>> GetSubscription(const Context&) override;
  Result<std::vector<std::string>> GetSystemFolders(const Context&) override {
    std::vector<std::string> out{"INBOX"};
    for (const auto& [role, name] : box_->roles)
      if (box_->folders.count(name)) out.push_back(name);
    return out;
  }
  Result<std::vector<uint64_t>> GetUids(const Context& c) override {
    if (Error e = box_->Failure("GetUids")) return commerr::Err(e);
    return msgs_.GetUids(c);
  }
  Result<uint64_t> GetUidNext(const Context& c) override { return msgs_.GetUidNext(c); }
  Result<uint64_t> GetUidValidity(const Context& c) override { return msgs_.GetUidValidity(c); }
  Result<uint64_t> GetUnseenCount(const Context& c) override { return msgs_.GetUnseenCount(c); }
  Result<int64_t> GetUsage(const Context&) override {
    if (Error e = box_->Failure("GetUsage")) return commerr::Err(e);
    int64_t n = 0;
    for (const auto& m : data_->Msgs()) n += static_cast<int64_t>(m.bytes.size());
    return n;
  }
  bool IsReadOnly(const Context& c) override { return msgs_.IsReadOnly(c); }
  bool IsRecovery(const Context&) override { return false; }
  Result<std::vector<std::string>> ListFolders(const Context&) override {
    if (Error e = box_->Failure("ListFolders")) return commerr::Err(e);
    return box_->order;
  }
  Error RemoveFolder(const Context&, const std::string& name) override {
    box_->folders.erase(name);
    std::erase(box_->order, name);
    return {};
  }
  Error RenameFolder(const Context&, const std::string& from, const std::string& to) override {
    if (Error e = box_->Failure("RenameFolder")) return e;
    auto it = box_->folders.find(from);
    if (it == box_->folders.end()) return commerr::Trace(ErrImapMailboxNameDoesNotExists);
    auto data = it->second;
    box_->folders.erase(it);
    box_->folders[to] = std::move(data);
    std::replace(box_->order.begin(), box_->order.end(), from, to);
    return {};
  }
  Error SaveRules(const Context&, const std::vector<RuleStruct>& rules) override {
    box_->rules = rules;
    ++box_->rules_saved;
    return {};
  }
  Error SetReadOnly(const Context& c, bool ro) override { return msgs_.SetReadOnly(c, ro); }
  bool Shared(const Context&) override { return data_->shared; }

  int closed = 0;
  std::string last_criteria;

 private:
  template <class I, class V>
  using ListIter = osteltypes::testing::memory_detail::ListIter<I, V>;

  std::shared_ptr<MemMailbox> box_;
  std::string name_;
  std::shared_ptr<MemFolderData> data_;
  osteltypes::testing::MemoryFolder msgs_;
};

class MemSubscription final : public ImapSubscription {
 public:
  explicit MemSubscription(std::shared_ptr<MemMailbox> box) : box_(std::move(box)) {}
  Error Close(const Context&) override {
    ++closed;
    return {};
  }
  Error Subscribe(const Context&, const std::string& name) override {
    box_->subscribed.push_back(name);
    return {};
  }
  Result<std::vector<std::string>> Subscribed(const Context&) override { return box_->subscribed; }
  Error Unsubscribe(const Context&, const std::string& name) override {
    std::erase(box_->subscribed, name);
    return {};
  }
  int closed = 0;

 private:
  std::shared_ptr<MemMailbox> box_;
};

inline Result<std::shared_ptr<ImapSubscription>> MemFolder::GetSubscription(const Context&) {
  return std::shared_ptr<ImapSubscription>(std::make_shared<MemSubscription>(box_));
}

// The storage plugin over the mailboxes, keyed "local@domain".
class MemStorage final : public osteltypes::testing::FakeBase, public MailstoragePlugin {
 public:
  explicit MemStorage(std::string name) : FakeBase(std::move(name), kMailstorage) {
    actions["have_shared_folders"] = [this](const Context&, DoArgs&) -> Result<std::any> {
      return std::any(Flag(!shared_root.empty()));
    };
    actions["get_shared_folder_root"] = [this](const Context&, DoArgs&) -> Result<std::any> {
      return std::any(Text(shared_root));
    };
    actions["get_quota_threshold_percents"] = [this](const Context&, DoArgs&) -> Result<std::any> {
      return std::any(Integer(threshold));
    };
    actions["get_deleted_msg_count"] = [this](const Context&, DoArgs&) -> Result<std::any> {
      return std::any(Count(deleted_count));
    };
  }

  // Default quota and Trash allowance in MB, the warning threshold in percent.
  int64_t default_quota = 0;
  int64_t trash_quota = 0;
  int64_t threshold = 90;
  uint64_t deleted_count = 0;
  // Shared-folder root of every domain (UTF-8); empty: none.
  std::string shared_root;
  std::map<std::string, std::shared_ptr<MemMailbox>> boxes;

  std::shared_ptr<MemMailbox> Box(const std::string& address) {
    auto& b = boxes[address];
    if (!b) b = std::make_shared<MemMailbox>();
    return b;
  }

  Result<int64_t> GetDefaultQuota(const Context&, const std::string&) override {
    return default_quota;
  }
  Result<std::shared_ptr<ImapFolder>> GetInbox(const Context&, const std::string& domain,
                                               const std::string& local_part) override {
    return std::shared_ptr<ImapFolder>(
        std::make_shared<MemFolder>(Box(local_part + "@" + domain), "INBOX"));
  }
  Result<uint64_t> GetMboxCount(const Context&, const std::string&) override {
    return static_cast<uint64_t>(boxes.size());
  }
  Result<std::optional<SmartHost>> GetSmartHost(const Context&, const std::string&) override {
    return std::optional<SmartHost>();
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context&, const std::string&) override {
    return trash_quota;
  }
};

}  // namespace mailengine::mbox::testing
