// In-process plugins of every type for tests of the code above the plugins (facades,
// registry, queue writing). Each keeps its named actions in one table that a test fills,
// records the calls it gets, and holds its data in plain members that a test sets.
// Header-only; include it from tests only.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/values.h"

namespace osteltypes::testing {

using commerr::Error;
using commerr::Result;

// "no user with this email": what user databases answer for an unknown address.
inline const commerr::Error ErrFakeNoUser = osteltypes::ErrNoUserWithEmail;
// A failure a test makes a fake answer with.
inline const commerr::Error ErrFakeFailure = commerr::New("fake plugin failure");

// One recorded call: the operation or action, and its arguments.
struct Call {
  std::string op;
  std::vector<std::string> args;
  DoArgs do_args;
};

class FakeBase : public virtual Plugin {
 public:
  using ActionFn = std::function<Result<std::any>(const Context&, DoArgs&)>;

  FakeBase(std::string name, int ptype) : name_(std::move(name)), ptype_(ptype) {}

  // --- what a test sets ---
  std::string desc = "fake plugin";
  // The named actions; a name missing here is "action not found".
  std::map<std::string, ActionFn, std::less<>> actions;
  // The rows of the empty form; GetSettings fills their value column from `stored`.
  SettingsDescriptor empty_rows;
  // Form values stored per instance by SetSettings.
  std::map<std::string, FormValues> stored;
  // When set, SetSettings fails with it.
  Error set_settings_err;
  // When set, GetSettings of an instance with nothing stored fails with it, as a plugin
  // that keeps a list of its instances refuses an id it does not keep.
  Error unknown_instance_err;

  // --- what a test reads ---
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& op) const {
    std::vector<Call> out;
    for (auto& call : Calls())
      if (call.op == op) out.push_back(call);
    return out;
  }
  void ClearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  // --- Plugin ---
  Error DelSettings(const Context&, const std::string& instance) override {
    Note("DelSettings", {instance});
    stored.erase(instance);
    return {};
  }
  Result<std::any> Do(const Context& c, std::string_view action, DoArgs args) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back({std::string(action), {}, args});
    }
    auto it = actions.find(action);
    if (it == actions.end()) return commerr::Err(ErrDoActionNotFound);
    auto r = it->second(c, args);
    if (!r) return commerr::Err(r.error());
    return r;
  }
  Result<std::string> GetDesc(const Context&) override { return desc; }
  Result<SettingsDescriptor> GetEmptySettings(const Context&) override { return empty_rows; }
  Result<std::string> GetName(const Context&) override { return name_; }
  Result<int> GetPType(const Context&) override { return ptype_; }
  Result<SettingsDescriptor> GetSettings(const Context&, const std::string& instance) override {
    SettingsDescriptor rows = empty_rows;
    auto st = stored.find(instance);
    if (st != stored.end())
      Fill(rows, st->second);
    else if (unknown_instance_err)
      return commerr::Err(unknown_instance_err);
    return rows;
  }
  Result<std::string> GetVersion(const Context&) override { return std::string("1.0.0"); }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return false; }
  Error SetSettings(const Context&, const std::string& instance,
                    const FormValues& values) override {
    Note("SetSettings", {instance});
    if (set_settings_err) return commerr::Trace(set_settings_err);
    stored[instance] = values;
    return {};
  }
  Result<std::any> Web(const Context&, const std::string& instance, const std::string& action,
                       const FormValues&) override {
    Note("Web", {instance, action});
    return std::any(name_ + "|" + instance + "|" + action);
  }
  bool WebExists(const Context&) override { return true; }

  const std::string& name() const { return name_; }
  int ptype() const { return ptype_; }

 protected:
  // Writes stored values into the value column of the rows, nested descriptors included.
  static void Fill(SettingsDescriptor& rows, const FormValues& values) {
    for (auto& row : rows) {
      if (row.size() < 2) continue;
      if (auto* inner = std::get_if<SettingsDescriptor>(&row[1].v)) {
        Fill(*inner, values);
        continue;
      }
      const std::string* key = row[1].get<std::string>();
      if (!key || row.size() < 4) continue;
      auto v = values.find(*key);
      if (v != values.end()) row[3] = SettingsValue(v->second);
    }
  }
  void Note(std::string op, std::vector<std::string> args) {
    std::lock_guard lk(mu_);
    calls_.push_back({std::move(op), std::move(args), {}});
  }

 private:
  std::string name_;
  int ptype_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FakeUserDB final : public FakeBase, public UserDBPlugin {
 public:
  struct User {
    // What UserByEmail answers (as the plugin writes it).
    std::string user;
    std::string password;
    // A member of the provider's master users.
    bool master = false;
    int64_t quota = -1;
    // What NormalEmail answers.
    std::string normal;
  };
  explicit FakeUserDB(std::string name) : FakeBase(std::move(name), kUserDB) {}

  // Users per source id, keyed by the address exactly as asked.
  std::map<std::string, std::map<std::string, User>> users;
  // When set, every user operation fails with it.
  Error fail;
  // Addresses whose UserByEmail answers the empty text.
  std::vector<std::string> empty_answers;

  Result<bool> Auth(const Context&, const std::string& source, const std::string& user,
                    const std::string& password, bool master) override {
    Note("Auth", {source, user, master ? "master" : "plain"});
    if (fail) return commerr::Err(fail);
    const User* u = Find(source, user);
    return u && u->password == password && (!master || u->master);
  }
  // No aliases: every address stands for itself.
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string& source,
                                               const std::string& email) override {
    Note("ExpandAlias", {source, email});
    if (fail) return commerr::Err(fail);
    return std::vector<std::string>{};
  }
  Result<std::vector<GALObjectInfo>> GetGALAllObjectsInfos(const Context&,
                                                           const std::string&) override {
    return commerr::Err(ErrNotImplemented);
  }
  Result<std::optional<GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                        const std::string&) override {
    return commerr::Err(ErrNotImplemented);
  }
  Result<std::string> NormalEmail(const Context&, const std::string& source,
                                  const std::string& email) override {
    Note("NormalEmail", {source, email});
    if (fail) return commerr::Err(fail);
    const User* u = Find(source, email);
    return u ? u->normal : std::string();
  }
  Result<std::string> UserByEmail(const Context&, const std::string& source,
                                  const std::string& email) override {
    Note("UserByEmail", {source, email});
    if (fail) return commerr::Err(fail);
    for (const auto& e : empty_answers)
      if (e == email) return std::string();
    const User* u = Find(source, email);
    if (!u) return commerr::Err(ErrFakeNoUser);
    return u->user;
  }
  Result<int64_t> UserQuotaMB(const Context&, const std::string& source,
                              const std::string& email) override {
    Note("UserQuotaMB", {source, email});
    if (fail) return commerr::Err(fail);
    const User* u = Find(source, email);
    if (!u) return commerr::Err(ErrFakeNoUser);
    return u->quota;
  }

 private:
  const User* Find(const std::string& source, const std::string& email) const {
    auto s = users.find(source);
    if (s == users.end()) return nullptr;
    auto u = s->second.find(email);
    return u == s->second.end() ? nullptr : &u->second;
  }
};

class FakeStorage final : public FakeBase, public MailstoragePlugin {
 public:
  explicit FakeStorage(std::string name) : FakeBase(std::move(name), kMailstorage) {}

  // Per mail domain; a domain missing here fails with ErrFakeFailure.
  std::map<std::string, int64_t> default_quota;
  std::map<std::string, int64_t> trash_quota;
  std::map<std::string, uint64_t> mbox_count;
  std::map<std::string, std::optional<SmartHost>> smart_hosts;
  // What GetInbox answers (the call is recorded either way).
  std::shared_ptr<ImapFolder> inbox;

  Result<int64_t> GetDefaultQuota(const Context&, const std::string& domain) override {
    Note("GetDefaultQuota", {domain});
    auto it = default_quota.find(domain);
    if (it == default_quota.end()) return commerr::Err(ErrFakeFailure);
    return it->second;
  }
  Result<std::shared_ptr<ImapFolder>> GetInbox(const Context&, const std::string& domain,
                                               const std::string& local_part) override {
    Note("GetInbox", {domain, local_part});
    return inbox;
  }
  Result<uint64_t> GetMboxCount(const Context&, const std::string& domain) override {
    Note("GetMboxCount", {domain});
    auto it = mbox_count.find(domain);
    if (it == mbox_count.end()) return commerr::Err(ErrFakeFailure);
    return it->second;
  }
  Result<std::optional<SmartHost>> GetSmartHost(const Context&,
                                                const std::string& domain) override {
    Note("GetSmartHost", {domain});
    auto it = smart_hosts.find(domain);
    if (it == smart_hosts.end()) return commerr::Err(ErrFakeFailure);
    return it->second;
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context&, const std::string& domain) override {
    Note("GetTrashAdditionalQuota", {domain});
    auto it = trash_quota.find(domain);
    if (it == trash_quota.end()) return commerr::Err(ErrFakeFailure);
    return it->second;
  }
};

class FakeQueue final : public FakeBase, public SmtpQueuePlugin {
 public:
  // One stored copy of "add_message_for_rcpt(s)".
  struct Copy {
    std::string rcpt;
    std::string header;
    std::string message;
  };

  explicit FakeQueue(std::string name) : FakeBase(std::move(name), kSmtpQueue) {
    // Store the header bytes and the message read from its reader-writer from offset 0;
    // the copies of one call are stored all together or, when one fails, none is.
    actions["add_message_for_rcpt"] = [this](const Context&, DoArgs& a) -> Result<std::any> {
      auto rcpt = std::any_cast<Text>(&a["rcpt"]);
      auto header = std::any_cast<Bytes>(&a["header"]);
      if (!rcpt || !header) return commerr::Err(ErrFakeFailure);
      return AddAll(a, {{*rcpt, header->v}});
    };
    actions["add_message_for_rcpts"] = [this](const Context&, DoArgs& a) -> Result<std::any> {
      auto list = std::any_cast<osteltypes::RecordList<QueueCopy>>(&a["copies"]);
      if (!list) return commerr::Err(ErrFakeFailure);
      std::vector<QueueCopy> all;
      for (const auto& copy : *list) all.push_back(*copy);
      return AddAll(a, all);
    };
  }

  std::vector<Copy> copies;
  // Copies tried, counted over every call.
  int add_calls = 0;
  // The n-th copy tried (counted from 1) fails, and with it its call; 0: none does.
  int fail_add_at = 0;
  Error open_err;
  int opened = 0;

  Error Open(const Context&) override {
    Note("Open", {});
    if (open_err) return commerr::Trace(open_err);
    ++opened;
    return {};
  }
  Error Close(const Context&) override { return {}; }
  Result<std::vector<QueueItem>> GetQueueItems(const Context&) override {
    return std::vector<QueueItem>{};
  }
  Result<std::shared_ptr<MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context&, const std::string&) override {
    return commerr::Err(ErrNotImplemented);
  }
  Result<std::shared_ptr<MessageReaderWriter>> GetNewMsgReaderWriter(const Context&) override {
    return commerr::Err(ErrNotImplemented);
  }
  // What GetTempReaderWriter hands out; unset: ErrNotImplemented.
  std::function<std::shared_ptr<MessageReaderWriter>()> temp_store;
  Result<std::shared_ptr<MessageReaderWriter>> GetTempReaderWriter(const Context&) override {
    if (!temp_store) return commerr::Err(ErrNotImplemented);
    return temp_store();
  }
  Result<std::shared_ptr<ImapMessage>> GetAsImapMessage(
      const Context&, std::shared_ptr<ReadSeeker> source) override {
    Note("GetAsImapMessage", {});
    last_source = std::move(source);
    return std::shared_ptr<ImapMessage>();
  }
  std::shared_ptr<ReadSeeker> last_source;
  Error UpdateQueueRetry(const Context&, const std::string&, int64_t, int64_t) override {
    return {};
  }
  Error DeleteQueueItem(const Context&, const std::string&) override { return {}; }
  Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override {
    return false;
  }
  Error MarkAsSeen(const Context&, const std::string&, const std::string&) override { return {}; }

 private:
  Result<std::any> AddAll(DoArgs& a, const std::vector<QueueCopy>& all) {
    auto msg = std::any_cast<osteltypes::Record<QueueMessage>>(&a["message"]);
    if (!msg || !*msg || !(*msg)->ReaderWriter) return commerr::Err(ErrFakeFailure);
    auto& rw = *(*msg)->ReaderWriter;
    if (!rw.Seek(0, kSeekStart)) return commerr::Err(ErrFakeFailure);
    auto body = rw.ReadAll();
    if (!body) return commerr::Err(body.error());
    std::vector<Copy> added;
    for (const auto& copy : all) {
      if (++add_calls == fail_add_at) return commerr::Err(ErrFakeFailure);
      added.push_back({copy.Rcpt, copy.Header, *body});
    }
    copies.insert(copies.end(), added.begin(), added.end());
    return std::any();
  }
};

class FakeMisc final : public FakeBase, public MiscPlugin {
 public:
  explicit FakeMisc(std::string name) : FakeBase(std::move(name), kMisc) {}
};

// A plugin with only the common operations, for "unsupported plugin interface".
class FakePlain final : public FakeBase {
 public:
  FakePlain(std::string name, int ptype) : FakeBase(std::move(name), ptype) {}
};

// A pool that files anything under any type (the real pool refuses a plugin without its
// type's interface), for the tests of "unsupported plugin interface".
class LaxPool final : public PluginEngine {
 public:
  void Put(const std::string& name, int ptype, PluginPtr p) { m_[{ptype, name}] = std::move(p); }

  Result<PluginPtr> Get(const Context&, const std::string& name, int ptype) const override {
    auto it = m_.find({ptype, name});
    if (it == m_.end()) return commerr::Err(ErrPluginsNoSuchPlugin);
    return it->second;
  }
  Result<std::vector<PluginPtr>> GetAll(const Context&, int ptype) const override {
    std::vector<PluginPtr> out;
    for (const auto& [k, p] : m_)
      if (k.first == ptype) out.push_back(p);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> GetPluginNamesDesc(const Context&,
                                                                      int) const override {
    return {};
  }
  void Init(const Context&) override {}
  int MailstoragePluginCount(const Context&) const override { return 0; }
  int MiscPluginCount(const Context&) const override { return 0; }
  Error Set(const Context&, const std::string& name, int ptype, PluginPtr p) override {
    Put(name, ptype, std::move(p));
    return {};
  }
  int SettingsDbPluginCount(const Context&) const override { return 0; }
  int SmtpQueuePluginCount(const Context&) const override { return 0; }
  void Unset(const std::string& name, int ptype) override { m_.erase({ptype, name}); }
  int UserDBPluginCount(const Context&) const override { return 0; }

 private:
  std::map<std::pair<int, std::string>, PluginPtr> m_;
};

}  // namespace osteltypes::testing
