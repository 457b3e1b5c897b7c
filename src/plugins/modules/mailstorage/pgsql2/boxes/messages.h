// The message operations of the folder objects: storing a message with its analysis,
// copying under the quota rules, expunging through the recovery folder, and reading the
// texts stored at delivery. The folder objects make the registration check and call these.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::boxes {

// What the message operations read of a folder object.
struct FolderData {
  std::string name, email, prefix, domain, sdbPluginRoot;
  pool::Pool* pools = nullptr;
  bool shared = false, recovery = false;
};

// The side of a folder object of this storage that another folder's operations reach: a
// copy needs its destination's table set, an expunge its own recovery folder.
class MessageFolder {
 public:
  virtual ~MessageFolder() = default;
  virtual FolderData Data() const = 0;
  // The recovery folder of this folder's table set, created (hidden) when missing.
  virtual commerr::Result<std::shared_ptr<osteltypes::ImapFolder>> RecoveryFolder(
      const ctx::Context& c) = 0;
};

namespace messages {

commerr::Result<std::shared_ptr<osteltypes::MessageReaderWriter>> NewReaderWriter(
    const ctx::Context& c);
// Analyses the message and stores it with its analysis, and with mark when given, in one
// transaction.
commerr::Result<std::string> AddMsg(const ctx::Context& c, const FolderData& f,
                                    const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                    osteltypes::TimePoint internalDate,
                                    const osteltypes::DeliveryMark* mark = nullptr);
// All of the set or nothing; over the quota ErrImapUserQuotaExceeded.
commerr::Error CopyTo(const ctx::Context& c, osteltypes::ImapFolder& self, const FolderData& f,
                      const osteltypes::ImapMsgSet& set, int64_t quota, int64_t usage,
                      int64_t trashQuota, const std::shared_ptr<osteltypes::ImapFolder>& dest);
// Highest number first, each as its EXPUNGE response names it.
commerr::Result<std::vector<osteltypes::ImapNumUid>> Expunge(const ctx::Context& c,
                                                             osteltypes::ImapFolder& self,
                                                             MessageFolder& selfData);
commerr::Result<osteltypes::ImapBodyTexts> BodyTexts(const ctx::Context& c, const FolderData& f,
                                                     const osteltypes::ImapMsgInfo& info);
commerr::Result<std::string> Envelope(const ctx::Context& c, const FolderData& f,
                                      const osteltypes::ImapMsgInfo& info);
commerr::Result<osteltypes::TimePoint> Time(const ctx::Context& c, const FolderData& f,
                                            const osteltypes::ImapMsgInfo& info);

}  // namespace messages
}  // namespace plugins::modules::mailstorage::pgsql2::boxes
