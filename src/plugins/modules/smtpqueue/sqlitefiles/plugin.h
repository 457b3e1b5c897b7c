// The plugin object of the SQLite queue store (type 3, "sqliteFilesSmtpQueue"): entry rows
// in SQLite, message bytes in spool files, for one node. Made once by the registry;
// Open and Close bracket each pass.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/osteltypes/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

// "queue store is not open": an operation before Open or after Close.
extern const commerr::Error ErrNotOpen;
// "queue item not found": an entry id without a row (or whose row could not be read).
extern const commerr::Error ErrItemNotFound;
// "invalid queue directory": a SMTPQueueDir that is not IsAdminDir.
extern const commerr::Error ErrInvalidQueueDir;

// A folder typed into the form: absolute, no ".." element, no control character.
bool IsAdminDir(std::string_view dir);

class SqliteFilesQueue final : public osteltypes::SmtpQueuePlugin {
 public:
  explicit SqliteFilesQueue(UnixClock now = SystemUnixNow) : now_(std::move(now)) {}

  Error DelSettings(const Context& c, const std::string& instance) override;
  Result<std::any> Do(const Context& c, std::string_view action, osteltypes::DoArgs args) override;
  Result<std::string> GetDesc(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetEmptySettings(const Context& c) override;
  Result<std::string> GetName(const Context& c) override;
  Result<int> GetPType(const Context& c) override;
  Result<osteltypes::SettingsDescriptor> GetSettings(const Context& c,
                                                     const std::string& instance) override;
  Result<std::string> GetVersion(const Context& c) override;
  bool Init(const Context& c) override;
  bool IsShared(const Context& c) override;
  Error SetSettings(const Context& c, const std::string& instance,
                    const osteltypes::FormValues& values) override;
  Result<std::any> Web(const Context& c, const std::string& instance, const std::string& action,
                       const osteltypes::FormValues& params) override;
  bool WebExists(const Context& c) override;

  Error Open(const Context& c) override;
  Error Close(const Context& c) override;
  Result<std::vector<osteltypes::QueueItem>> GetQueueItems(const Context& c) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& c, const std::string& qid) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context& c) override;
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetTempReaderWriter(
      const Context& c) override;
  Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
      const Context& c, std::shared_ptr<osteltypes::ReadSeeker> source) override;
  Error UpdateQueueRetry(const Context& c, const std::string& qid, int64_t retry_count,
                         int64_t last_try) override;
  Error DeleteQueueItem(const Context& c, const std::string& qid) override;
  Result<bool> IsSeen(const Context& c, const std::string& message_id,
                      const std::string& rcpt) override;
  Error MarkAsSeen(const Context& c, const std::string& message_id,
                   const std::string& rcpt) override;
  Error MarkAsSeenAndDelete(const Context& c, const std::string& message_id,
                            const std::string& rcpt, const std::string& qid) override;

  // The open store after its vacuum check.
  Result<std::shared_ptr<Store>> Checked(const Context& c);

  using ActionFn =
      std::function<Result<std::any>(SqliteFilesQueue&, const Context&, const osteltypes::DoArgs&)>;
  // The named actions of Do.
  static const std::unordered_map<std::string_view, ActionFn>& DoActions();

 private:
  std::shared_ptr<Store> Current() const;

  const UnixClock now_;
  mutable std::mutex mu_;  // guards store_ (the pointer)
  std::shared_ptr<Store> store_;
};

// The plugin object of the static registry.
std::shared_ptr<osteltypes::SmtpQueuePlugin> New();

}  // namespace plugins::modules::smtpqueue::sqlitefiles
