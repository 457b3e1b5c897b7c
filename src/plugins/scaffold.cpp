#include "plugins/scaffold.h"

#include "libs/osteltypes/errors.h"

namespace plugins {
namespace {

using namespace osteltypes;
using commerr::Error;
using commerr::Result;

// NotYet<T> puts ErrNotImplemented in a Result of any type. NotYetErr traces it as a bare Error
// for methods that return only an error.
template <class T>
Result<T> NotYet() {
  return commerr::Err(ErrNotImplemented);
}
Error NotYetErr() { return commerr::Trace(ErrNotImplemented); }

// Plugin is a virtual base here. The Plugin overrides below serve the common part of every
// concrete class, which adds only its own type's operations.
class ScaffoldBase : public virtual Plugin {
 public:
  explicit ScaffoldBase(Identity id) : id_(std::move(id)) {}
  Error DelSettings(const Context&, const std::string&) override { return NotYetErr(); }
  // Do answers ErrDoActionNotFound, not ErrNotImplemented, so callers see the same error as for
  // any unknown action.
  Result<std::any> Do(const Context&, std::string_view, DoArgs) override {
    return commerr::Err(ErrDoActionNotFound);
  }
  // Every identity getter returns its value directly and never fails.
  Result<std::string> GetDesc(const Context&) override { return id_.desc; }
  Result<SettingsDescriptor> GetEmptySettings(const Context&) override {
    return NotYet<SettingsDescriptor>();
  }
  Result<std::string> GetName(const Context&) override { return id_.name; }
  Result<int> GetPType(const Context&) override { return id_.ptype; }
  Result<SettingsDescriptor> GetSettings(const Context&, const std::string&) override {
    return NotYet<SettingsDescriptor>();
  }
  Result<std::string> GetVersion(const Context&) override { return id_.version; }
  bool Init(const Context&) override { return true; }
  bool IsShared(const Context&) override { return id_.shared; }
  Error SetSettings(const Context&, const std::string&, const FormValues&) override {
    return NotYetErr();
  }
  Result<std::any> Web(const Context&, const std::string&, const std::string&,
                       const FormValues&) override {
    return NotYet<std::any>();
  }
  bool WebExists(const Context&) override { return id_.web_exists; }

 private:
  Identity id_;
};

// Authentication, alias expansion, address-book queries and the address and quota lookups all
// return ErrNotImplemented.
class UserDB final : public ScaffoldBase, public UserDBPlugin {
 public:
  using ScaffoldBase::ScaffoldBase;
  Result<bool> Auth(const Context&, const std::string&, const std::string&, const std::string&,
                    bool) override {
    return NotYet<bool>();
  }
  Result<std::vector<std::string>> ExpandAlias(const Context&, const std::string&,
                                               const std::string&) override {
    return NotYet<std::vector<std::string>>();
  }
  Result<std::vector<GALObjectInfo>> GetGALAllObjectsInfos(const Context&,
                                                           const std::string&) override {
    return NotYet<std::vector<GALObjectInfo>>();
  }
  Result<std::optional<GALObjectInfo>> GetGALObjectInfo(const Context&, const std::string&,
                                                        const std::string&) override {
    return NotYet<std::optional<GALObjectInfo>>();
  }
  Result<std::string> NormalEmail(const Context&, const std::string&, const std::string&) override {
    return NotYet<std::string>();
  }
  Result<std::string> UserByEmail(const Context&, const std::string&, const std::string&) override {
    return NotYet<std::string>();
  }
  Result<int64_t> UserQuotaMB(const Context&, const std::string&, const std::string&) override {
    return NotYet<int64_t>();
  }
};

// The quota, inbox, mailbox count and smart-host queries all return ErrNotImplemented.
class Mailstorage final : public ScaffoldBase, public MailstoragePlugin {
 public:
  using ScaffoldBase::ScaffoldBase;
  Result<int64_t> GetDefaultQuota(const Context&, const std::string&) override {
    return NotYet<int64_t>();
  }
  Result<std::shared_ptr<ImapFolder>> GetInbox(const Context&, const std::string&,
                                               const std::string&) override {
    return NotYet<std::shared_ptr<ImapFolder>>();
  }
  Result<uint64_t> GetMboxCount(const Context&, const std::string&) override {
    return NotYet<uint64_t>();
  }
  Result<std::optional<SmartHost>> GetSmartHost(const Context&, const std::string&) override {
    return NotYet<std::optional<SmartHost>>();
  }
  Result<int64_t> GetTrashAdditionalQuota(const Context&, const std::string&) override {
    return NotYet<int64_t>();
  }
};

// Open fails but Close succeeds, so closing a queue that never opened does not report an error.
class SmtpQueue final : public ScaffoldBase, public SmtpQueuePlugin {
 public:
  using ScaffoldBase::ScaffoldBase;
  using RW = std::shared_ptr<MessageReaderWriter>;
  Error Open(const Context&) override { return NotYetErr(); }
  Error Close(const Context&) override { return {}; }
  Result<std::vector<QueueItem>> GetQueueItems(const Context&) override {
    return NotYet<std::vector<QueueItem>>();
  }
  Result<RW> GetQueueItemReaderWriter(const Context&, const std::string&) override {
    return NotYet<RW>();
  }
  // The reader-writer getters share the RW alias and all return ErrNotImplemented.
  Result<RW> GetNewMsgReaderWriter(const Context&) override { return NotYet<RW>(); }
  Result<RW> GetTempReaderWriter(const Context&) override { return NotYet<RW>(); }
  Result<std::shared_ptr<ImapMessage>> GetAsImapMessage(const Context&,
                                                        std::shared_ptr<ReadSeeker>) override {
    return NotYet<std::shared_ptr<ImapMessage>>();
  }
  Error UpdateQueueRetry(const Context&, const std::string&, int64_t, int64_t) override {
    return NotYetErr();
  }
  Error DeleteQueueItem(const Context&, const std::string&) override { return NotYetErr(); }
  Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override {
    return NotYet<bool>();
  }
  Error MarkAsSeen(const Context&, const std::string&, const std::string&) override {
    return NotYetErr();
  }
};

// Every read, write, append and exclude method returns ErrNotImplemented.
class SettingsDb final : public ScaffoldBase, public SettingsDbPlugin {
 public:
  using ScaffoldBase::ScaffoldBase;
  using S = const std::string&;
  Error Open(const Context&, const std::map<std::string, std::string>&) override {
    return NotYetErr();
  }
  // Close succeeds, as for the queue, while Open fails.
  Error Close(const Context&) override { return {}; }
  Error Del(const Context&, S) override { return NotYetErr(); }
  Result<bool> GetBool(const Context&, S) override { return NotYet<bool>(); }
  Result<int64_t> GetInt(const Context&, S) override { return NotYet<int64_t>(); }
  Result<double> GetFloat(const Context&, S) override { return NotYet<double>(); }
  Result<std::string> GetString(const Context&, S) override { return NotYet<std::string>(); }
  Result<std::vector<int64_t>> GetIntList(const Context&, S) override {
    return NotYet<std::vector<int64_t>>();
  }
  Result<std::vector<double>> GetFloatList(const Context&, S) override {
    return NotYet<std::vector<double>>();
  }
  Result<std::vector<std::string>> GetStringList(const Context&, S) override {
    return NotYet<std::vector<std::string>>();
  }
  Error SetBool(const Context&, S, bool) override { return NotYetErr(); }
  Error SetInt(const Context&, S, int64_t) override { return NotYetErr(); }
  Error SetFloat(const Context&, S, double) override { return NotYetErr(); }
  Error SetString(const Context&, S, S) override { return NotYetErr(); }
  Error SetIntList(const Context&, S, const std::vector<int64_t>&) override { return NotYetErr(); }
  Error SetFloatList(const Context&, S, const std::vector<double>&) override { return NotYetErr(); }
  Error SetStringList(const Context&, S, const std::vector<std::string>&) override {
    return NotYetErr();
  }
  Error IntListAppend(const Context&, S, int64_t) override { return NotYetErr(); }
  Error FloatListAppend(const Context&, S, double) override { return NotYetErr(); }
  Error StrListAppend(const Context&, S, S) override { return NotYetErr(); }
  Error IntListExclude(const Context&, S, int64_t) override { return NotYetErr(); }
  Error FloatListExclude(const Context&, S, double) override { return NotYetErr(); }
  Error StrListExclude(const Context&, S, S) override { return NotYetErr(); }
  // The contains checks answer false rather than an error, because their return type is a plain
  // bool.
  bool IntListContains(const Context&, S, int64_t) override { return false; }
  bool FloatListContains(const Context&, S, double) override { return false; }
  bool StrListContains(const Context&, S, S) override { return false; }
  // Lock and Unlock do nothing, and TryLock answers false, so a caller that tries the lock never
  // acquires it.
  void Lock(const Context&, int64_t) override {}
  bool TryLock(const Context&, int64_t) override { return false; }
  void Unlock(const Context&, int64_t) override {}
};

}  // namespace

// The identity is copied into the chosen class. A ptype outside the four known types gives
// nullptr, which callers must check before use.
PluginPtr NewScaffold(const Identity& id) {
  switch (id.ptype) {
    case kUserDB: return std::make_shared<UserDB>(id);
    case kMailstorage: return std::make_shared<Mailstorage>(id);
    case kSmtpQueue: return std::make_shared<SmtpQueue>(id);
    case kSettingsDB: return std::make_shared<SettingsDb>(id);
    default: return nullptr;
  }
}

}  // namespace plugins
