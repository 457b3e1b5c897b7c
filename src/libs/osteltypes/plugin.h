// The plugin contract: what every plugin offers, and what each plugin type adds.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap_fwd.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/settings_descriptor.h"

namespace osteltypes {

// Plugin type numbers.
enum PType : int {
  kUserDB = 1,
  kMailstorage = 2,
  kSmtpQueue = 3,
  kSettingsDB = 4,
  kMisc = 99,
};

// Arguments of a named action.
using DoArgs = std::map<std::string, std::any>;
// Form values posted for a plugin's settings, keyed by the descriptor rows' keys.
using FormValues = std::map<std::string, std::string>;

using commerr::Error;
using commerr::Result;
using ctx::Context;

// Every typed interface below derives from Plugin virtually, so a plugin object that implements
// several of them still has a single Plugin base and one set of these methods, and As can cast
// between the interfaces.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Error DelSettings(const Context& c, const std::string& instance) = 0;
  // Both the arguments and the result are std::any, so the caller must std::any_cast the result to
  // the type the action produces; asking for any other type throws std::bad_any_cast.
  virtual Result<std::any> Do(const Context& c, std::string_view action, DoArgs args) = 0;
  virtual Result<std::string> GetDesc(const Context& c) = 0;
  virtual Result<SettingsDescriptor> GetEmptySettings(const Context& c) = 0;
  virtual Result<std::string> GetName(const Context& c) = 0;
  // The type comes back as a plain int rather than a PType, so a value outside the enumerators can
  // arrive; compare it against them rather than assuming it is one of them.
  virtual Result<int> GetPType(const Context& c) = 0;
  virtual Result<SettingsDescriptor> GetSettings(const Context& c, const std::string& instance) = 0;
  virtual Result<std::string> GetVersion(const Context& c) = 0;
  virtual bool Init(const Context& c) = 0;
  virtual bool IsShared(const Context& c) = 0;
  virtual Error SetSettings(const Context& c, const std::string& instance,
                            const FormValues& values) = 0;
  // One console page; the value is a console page result.
  virtual Result<std::any> Web(const Context& c, const std::string& instance,
                               const std::string& action, const FormValues& params) = 0;
  virtual bool WebExists(const Context& c) = 0;
};

using PluginPtr = std::shared_ptr<Plugin>;

// Adds no methods of its own; As<MiscPlugin> succeeds only for a plugin that derives from it.
class MiscPlugin : public virtual Plugin {};

class MailstoragePlugin : public virtual Plugin {
 public:
  // Quota in MB; -1 and an error for a domain the storage does not serve.
  virtual Result<int64_t> GetDefaultQuota(const Context& c, const std::string& domain) = 0;
  // ImapFolder is only forward-declared here, so callers that use the folder must include its
  // definition; a storage that keeps a running mailbox total may also offer MailboxUsage on this
  // object, reachable by a dynamic cast.
  virtual Result<std::shared_ptr<ImapFolder>> GetInbox(const Context& c, const std::string& domain,
                                                       const std::string& local_part) = 0;
  virtual Result<uint64_t> GetMboxCount(const Context& c, const std::string& domain) = 0;
  // An empty optional inside a successful result means the domain has no relay host; this is
  // distinct from an error.
  virtual Result<std::optional<SmartHost>> GetSmartHost(const Context& c,
                                                        const std::string& domain) = 0;
  virtual Result<int64_t> GetTrashAdditionalQuota(const Context& c, const std::string& domain) = 0;
};

class UserDBPlugin : public virtual Plugin {
 public:
  virtual Result<bool> Auth(const Context& c, const std::string& source, const std::string& user,
                            const std::string& password, bool master) = 0;
  virtual Result<std::vector<std::string>> ExpandAlias(const Context& c, const std::string& source,
                                                       const std::string& email) = 0;
  virtual Result<std::vector<GALObjectInfo>> GetGALAllObjectsInfos(const Context& c,
                                                                   const std::string& source) = 0;
  // An empty optional means the address has no entry, which callers can tell apart from a failed
  // lookup.
  virtual Result<std::optional<GALObjectInfo>> GetGALObjectInfo(const Context& c,
                                                                const std::string& source,
                                                                const std::string& email) = 0;
  virtual Result<std::string> NormalEmail(const Context& c, const std::string& source,
                                          const std::string& email) = 0;
  virtual Result<std::string> UserByEmail(const Context& c, const std::string& source,
                                          const std::string& email) = 0;
  virtual Result<int64_t> UserQuotaMB(const Context& c, const std::string& source,
                                      const std::string& email) = 0;
};

class SmtpQueuePlugin : public virtual Plugin {
 public:
  virtual Error Open(const Context& c) = 0;
  virtual Error Close(const Context& c) = 0;
  virtual Result<std::vector<QueueItem>> GetQueueItems(const Context& c) = 0;
  // The returned reader-writer is the caller's to end exactly once, with Close when the message is
  // kept and with Destroy when it is not; the same holds for the two getters below.
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& c, const std::string& qid) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetNewMsgReaderWriter(const Context& c) = 0;
  virtual Result<std::shared_ptr<MessageReaderWriter>> GetTempReaderWriter(const Context& c) = 0;
  virtual Result<std::shared_ptr<ImapMessage>> GetAsImapMessage(
      const Context& c, std::shared_ptr<ReadSeeker> source) = 0;
  virtual Error UpdateQueueRetry(const Context& c, const std::string& qid, int64_t retry_count,
                                 int64_t last_try) = 0;
  virtual Error DeleteQueueItem(const Context& c, const std::string& qid) = 0;
  // Marks are keyed by message id and recipient together, so each recipient's copy of one message
  // is marked on its own.
  virtual Result<bool> IsSeen(const Context& c, const std::string& message_id,
                              const std::string& rcpt) = 0;
  virtual Error MarkAsSeen(const Context& c, const std::string& message_id,
                           const std::string& rcpt) = 0;
  // A delivered copy's settling: its mark, then the removal of its entry only when the mark
  // was written. A store that can commits both at once (one sync instead of two).
  virtual Error MarkAsSeenAndDelete(const Context& c, const std::string& message_id,
                                    const std::string& rcpt, const std::string& qid) {
    // The entry is deleted only after the mark is written; if MarkAsSeen fails, the entry stays
    // queued. A crash between the two steps leaves a marked entry, and IsSeen reports it on the
    // next delivery.
    if (Error e = MarkAsSeen(c, message_id, rcpt)) return e;
    return DeleteQueueItem(c, qid);
  }
  // The settling of a copy that the mailbox holds together with its delivery mark: should a
  // crash undo it, the entry comes back, and its next delivery finds the mark and settles it
  // then. A store may therefore commit it without waiting for the disk.
  virtual Error SettleMarkedCopy(const Context& c, const std::string& message_id,
                                 const std::string& rcpt, const std::string& qid) {
    // By default this does exactly what MarkAsSeenAndDelete does, including its wait for the disk;
    // only a store that overrides it commits without waiting.
    return MarkAsSeenAndDelete(c, message_id, rcpt, qid);
  }
};

// Values are stored and read by key, one getter and setter per type; the list operations change a
// stored list in place rather than replacing it.
class SettingsDbPlugin : public virtual Plugin {
 public:
  virtual Error Open(const Context& c, const std::map<std::string, std::string>& params) = 0;
  virtual Error Close(const Context& c) = 0;
  virtual Error Del(const Context& c, const std::string& key) = 0;

  virtual Result<bool> GetBool(const Context& c, const std::string& key) = 0;
  virtual Result<int64_t> GetInt(const Context& c, const std::string& key) = 0;
  virtual Result<double> GetFloat(const Context& c, const std::string& key) = 0;
  virtual Result<std::string> GetString(const Context& c, const std::string& key) = 0;
  virtual Result<std::vector<int64_t>> GetIntList(const Context& c, const std::string& key) = 0;
  virtual Result<std::vector<double>> GetFloatList(const Context& c, const std::string& key) = 0;
  virtual Result<std::vector<std::string>> GetStringList(const Context& c,
                                                         const std::string& key) = 0;

  virtual Error SetBool(const Context& c, const std::string& key, bool v) = 0;
  virtual Error SetInt(const Context& c, const std::string& key, int64_t v) = 0;
  virtual Error SetFloat(const Context& c, const std::string& key, double v) = 0;
  virtual Error SetString(const Context& c, const std::string& key, const std::string& v) = 0;
  virtual Error SetIntList(const Context& c, const std::string& key,
                           const std::vector<int64_t>& v) = 0;
  virtual Error SetFloatList(const Context& c, const std::string& key,
                             const std::vector<double>& v) = 0;
  virtual Error SetStringList(const Context& c, const std::string& key,
                              const std::vector<std::string>& v) = 0;

  virtual Error IntListAppend(const Context& c, const std::string& key, int64_t v) = 0;
  virtual Error FloatListAppend(const Context& c, const std::string& key, double v) = 0;
  virtual Error StrListAppend(const Context& c, const std::string& key, const std::string& v) = 0;
  virtual Error IntListExclude(const Context& c, const std::string& key, int64_t v) = 0;
  virtual Error FloatListExclude(const Context& c, const std::string& key, double v) = 0;
  virtual Error StrListExclude(const Context& c, const std::string& key, const std::string& v) = 0;
  // False also on an error.
  virtual bool IntListContains(const Context& c, const std::string& key, int64_t v) = 0;
  virtual bool FloatListContains(const Context& c, const std::string& key, double v) = 0;
  virtual bool StrListContains(const Context& c, const std::string& key, const std::string& v) = 0;

  // Each Lock, and each TryLock that returns true, is matched by an Unlock with the same
  // lock_type; TryLock returns false instead of waiting.
  virtual void Lock(const Context& c, int64_t lock_type) = 0;
  virtual bool TryLock(const Context& c, int64_t lock_type) = 0;
  virtual void Unlock(const Context& c, int64_t lock_type) = 0;
};

// The plugin pool of a pass.
class PluginEngine {
 public:
  virtual ~PluginEngine() = default;
  // The pool is addressed by both name and type, as Set and Unset are, so one name can appear
  // under different types.
  virtual Result<PluginPtr> Get(const Context& c, const std::string& name, int ptype) const = 0;
  virtual Result<std::vector<PluginPtr>> GetAll(const Context& c, int ptype) const = 0;
  // [name, description] pairs sorted by name.
  virtual std::vector<std::pair<std::string, std::string>> GetPluginNamesDesc(const Context& c,
                                                                              int ptype) const = 0;
  virtual void Init(const Context& c) = 0;
  // Each of these counts covers one plugin type, the same grouping that GetAll's ptype selects.
  virtual int MailstoragePluginCount(const Context& c) const = 0;
  virtual int MiscPluginCount(const Context& c) const = 0;
  virtual Error Set(const Context& c, const std::string& name, int ptype, PluginPtr p) = 0;
  virtual int SettingsDbPluginCount(const Context& c) const = 0;
  virtual int SmtpQueuePluginCount(const Context& c) const = 0;
  virtual void Unset(const std::string& name, int ptype) = 0;
  virtual int UserDBPluginCount(const Context& c) const = 0;
};

// Typed access to a pooled plugin; nullptr when it lacks the interface.
template <class T>
std::shared_ptr<T> As(const PluginPtr& p) {
  // The result shares ownership with p, so the plugin stays alive while either pointer does; a
  // null p also yields nullptr.
  return std::dynamic_pointer_cast<T>(p);
}

}  // namespace osteltypes
