// The mail SQL of the PostgreSQL storage. A mailbox's messages live in its own table set of
// the domain database, named by a prefix (the mailbox's 40 hex digits, or "sh_fol" for the
// shared folders); the prefix is the one piece of a table name written into statement text,
// and every operation checks it first. All other values are bound parameters.
//
// Every operation takes the context, the pool registry and the mail domain first, and takes
// the domain's connection pool with Get before any SQL. UIDs are message ids (one serial per
// table set); sequence numbers count a folder's messages in id order from 1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/collection_records.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/records.h"
#include "libs/pgsql/param.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace pgsql {
class Pool;
class Tx;
}  // namespace pgsql

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using pool::Pool;

// "invalid table prefix": a prefix other than 40 lower-case hex digits or "sh_fol".
extern const Error ErrBadPrefix;

// The statement text with every "{p}" replaced by prefix, or ErrBadPrefix.
Result<std::string> Stmt(std::string_view tmpl, std::string_view prefix);

// --- shared routines ----------------------------------------------------------------------

Error ExecQuery(const Context& c, Pool& p, const std::string& domain, const std::string& query,
                const ::pgsql::Params& args = {});
// The single column of every row, in row order.
Result<std::vector<uint64_t>> getSliceU64(const Context& c, Pool& p, const std::string& domain,
                                          const std::string& query, const ::pgsql::Params& args = {});
Result<std::vector<std::string>> getSliceText(const Context& c, Pool& p, const std::string& domain,
                                              const std::string& query,
                                              const ::pgsql::Params& args = {});
Result<std::vector<int64_t>> getSliceI64(const Context& c, Pool& p, const std::string& domain,
                                         const std::string& query, const ::pgsql::Params& args = {});

// --- mailbox registry ---------------------------------------------------------------------

struct Mbox {
  std::string Email;
  std::string Prefix;
};

// Idempotent for the same three values; the same address with another domain or prefix fails.
Error RegisterMbox(const Context& c, ::pgsql::Pool& conn, const std::string& domain,
                   const std::string& email, const std::string& prefix);
// False on any failure (written to the debug log).
bool MboxExists(const Context& c, Pool& p, const std::string& domain, const std::string& email);
Result<uint64_t> MboxCount(const Context& c, Pool& p, const std::string& domain);
struct MboxPage {
  std::vector<Mbox> Rows;
  int64_t Total = 0;
};
// Ordered by address; search is a case-insensitive "contains" pattern (its "%" and "_" act
// as wildcards); pageNum <= 0 means every match.
Result<MboxPage> GetMboxes(const Context& c, Pool& p, const std::string& domain, int64_t pageNum,
                           int64_t pageSize, const std::string& search);
struct MboxInfo {
  uint64_t Count = 0;      // messages outside the recovery folder
  uint64_t Size = 0;       // their bytes
  uint64_t RecoverySize = 0;
};
Result<MboxInfo> GetMboxInfo(const Context& c, Pool& p, const std::string& domain, const Mbox& mb,
                             const std::string& recoveryName);
// Bytes of the folder's messages (0 for an empty or missing folder), as kept with each change;
// callers that show a figure show -1 for an error.
Result<int64_t> GetUsage(const Context& c, Pool& p, const std::string& domain,
                         const std::string& prefix, const std::string& name);
// GetUsage with whether email is still registered, in one round trip.
struct UsageReading {
  bool registered = false;
  int64_t bytes = 0;
};
Result<UsageReading> GetRegisteredUsage(const Context& c, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& name,
                                        const std::string& email);
// Bytes of every folder of the set that the quota counts (all but the hidden ones and the
// recovery folder), with whether email is still registered, in one round trip.
Result<UsageReading> GetMailboxUsage(const Context& c, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& recoveryName,
                                     const std::string& email);

// --- folders ------------------------------------------------------------------------------

// An existing folder keeps its hide mark.
Error AddFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::string& name, bool hide);
Error addFolderTx(const Context& c, ::pgsql::Tx& tx, const std::string& prefix,
                  const std::string& name, bool hide);
// A folder object's first reading in one round trip: whether email is still registered and
// the folder's message count (as GetMsgCount), and AddFolder when the folder is missing and
// email registered.
struct FolderOpening {
  bool registered = false;
  uint64_t count = 0;
};
Result<FolderOpening> OpenFolder(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name, bool hide,
                                 const std::string& email);
Error DeleteFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                   const std::string& name);
Error RenameFolder(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                   const std::string& from, const std::string& to);
// Without "INBOX", hidden folders and excludeRecovery (when not empty); ordered by name.
Result<std::vector<std::string>> GetFolderNames(const Context& c, Pool& p,
                                                const std::string& domain,
                                                const std::string& prefix,
                                                const std::string& excludeRecovery);
Result<uint64_t> GetUidValidity(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name);

// --- flags --------------------------------------------------------------------------------

inline constexpr const char* kDefaultFlags[] = {"\\Flagged", "\\Deleted", "\\Answered",
                                                "\\Draft",   "$Forwarded", "\\Seen"};
Error CreateDefaultFlags(const Context& c, Pool& p, const std::string& domain,
                         const std::string& prefix);
Result<std::vector<std::string>> GetFlags(const Context& c, Pool& p, const std::string& domain,
                                          const std::string& prefix);
// The id of the flag named name (compared without regard to case), inserted when missing.
// Two statements, so that a name another transaction has just committed is found.
Result<int64_t> FlagId(const Context& c, ::pgsql::Conn& conn, const std::string& prefix,
                       const std::string& name);
// What makes two flag names one flag: the name in lower case (ASCII).
std::string FlagKey(std::string_view name);
// Names in the order in which every transaction creates the flags it lacks: by FlagKey,
// each once. Two transactions that create the same new names then never wait for each
// other's.
std::vector<std::string> FlagCreationOrder(std::vector<std::string> names);

// The statement that changes the flags of the messages of the folder named $1 that cond
// selects (a set condition over m.num and m.id): op "" sets them to the ids, "+" adds the
// ids, "-" takes them away; ids is an integer[] expression. Only the rows whose flags change
// are written, each built on the row as a concurrent change committed it. Those rows are
// locked in the order of their messages before any is written, as every statement that
// locks several flag rows locks them, so that two such statements never wait for each other.
// A message without a flag row gets one when it gains flags, unless it is gone meanwhile.
// Rows, in message order: num, id, and a text[] that is {""} when the message's flags stayed
// and {*,names...} (names sorted) when they changed.
Result<std::string> ChangeFlagsStmt(std::string_view prefix, std::string_view cond,
                                    std::string_view op, std::string_view ids);

// --- subscriptions ------------------------------------------------------------------------

Error Subscribe(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::string& name);
Error Unsubscribe(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                  const std::string& name);
Result<std::vector<std::string>> Subscribed(const Context& c, Pool& p, const std::string& domain,
                                            const std::string& prefix);

// --- UIDs ---------------------------------------------------------------------------------

// Highest UID of the folder + 1 (1 when empty); falls when that message goes.
Result<uint64_t> GetUidNext(const Context& c, Pool& p, const std::string& domain,
                            const std::string& prefix, const std::string& name);
// The UIDs of the messages dated after recentCheckedAt, and those of kept that are still in
// the folder: a session's recent messages that no expunge took, and the new ones.
Result<std::vector<uint64_t>> GetRecentUIDs(const Context& c, Pool& p, const std::string& domain,
                                            const std::string& prefix, const std::string& name,
                                            int64_t recentCheckedAt,
                                            const std::vector<uint64_t>& kept = {});

// --- message rows -------------------------------------------------------------------------

// One header field: name, raw value, decoded value.
using HeaderField = std::vector<std::string>;

// Stores a message whole or not at all (one transaction). A queued copy's delivery mark (a
// mailbox's table set only) is inserted in that transaction, and the folder's marks older
// than kDeliveryMarkDays go with it; a folder that holds the mark already stores nothing
// and fails with osteltypes::ErrAlreadyDelivered. Given an email, the message is stored only
// while that mailbox is registered (checked in the message's transaction). A missing folder
// or an unregistered mailbox fails with pgsql::ErrNoRows.
Error AddMsg(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
             const std::string& folderName, int64_t dateTs, int64_t size,
             const std::vector<std::string>& flagsL, const std::vector<std::string>& textParts,
             const std::vector<std::vector<int16_t>>& headerRoots,
             const std::vector<std::vector<HeaderField>>& headerItems, const std::string& eFields,
             const std::string& bStruct, const std::string& bStructExt, std::string body,
             const osteltypes::DeliveryMark* mark = nullptr, const std::string* email = nullptr);
// A mark is asked for only by the tries of an entry that is still queued, which the queue
// gives up on long before this age.
inline constexpr int kDeliveryMarkDays = 30;
// Whether the folder holds the delivery mark.
Result<bool> HasDeliveryMark(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix, const std::string& folderName,
                             const osteltypes::DeliveryMark& mark);
Result<uint64_t> GetMsgCount(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix, const std::string& name);
Result<uint64_t> GetFirstUnseenNum(const Context& c, Pool& p, const std::string& domain,
                                   const std::string& prefix, const std::string& name);
Result<uint64_t> GetUnseenCount(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, const std::string& name);
Result<uint64_t> GetDeletedCount(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name);
// A message without an envelope row is an error.
Result<std::string> GetMsgEnvel(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, uint64_t uid);
struct BodyStruct {
  std::string Struct;
  std::string StructExt;
};
// Two empty texts for a message without a row.
Result<BodyStruct> GetMsgBodyStruct(const Context& c, Pool& p, const std::string& domain,
                                    const std::string& prefix, uint64_t uid);
// An unknown UID is an error (callers that show a figure show -1).
Result<int64_t> GetMsgTimestamp(const Context& c, Pool& p, const std::string& domain,
                                const std::string& prefix, uint64_t uid);
// At most length - 4 bytes and then one more character (never split); invalid UTF-8 becomes
// U+FFFD; length <= 0 gives "".
std::string truncateString(std::string_view s, int64_t length);
// The same bound on s itself: a text that is its own answer is kept, not copied.
void truncateInPlace(std::string& s, int64_t length);

// --- copy, expunge, truncate ---------------------------------------------------------------

// "invalid message set condition"
extern const Error ErrBadCondition;
// The condition the IMAP side makes of a parsed message set: m.num and m.id, decimal numbers,
// comparisons, "in" lists of numbers, "and", "or", parentheses. Anything else is refused, so
// the one piece of statement text that comes from a caller cannot carry SQL of its own.
Error CheckCondList(std::string_view cond);

// Copies the messages of srcName (table set srcPrefix) that match setCondList into dstName
// of dstPrefix, every row reproduced from the source rows. Quota figures in KiB; uQuota < 1
// means no limit; no test for a shared destination. 1 when the quota stops the copy (then
// nothing is copied), 0 otherwise; a set matching nothing is 0 without looking at the
// destination.
Result<int> ImapCopyMessageSet(const Context& c, Pool& p, const std::string& domain,
                               const std::string& srcPrefix, const std::string& dstPrefix,
                               const std::string& srcName, const std::string& dstName,
                               int64_t usage, int64_t uQuota, int64_t trashQuota,
                               const std::string& trashName, const std::string& setCondList,
                               bool dstShared, bool dstRecovery);
// Flags travel by name; a copy into the recovery folder drops exactly "\Deleted".
Error CopyMsgFlags(const Context& c, ::pgsql::Tx& tx, const std::string& srcPrefix,
                   const std::string& dstPrefix, int64_t srcUid, int64_t dstUid, bool dstRecovery);
// Deletes the folder's "\Deleted" messages in one statement; gives each one's number before
// the removal (over the same snapshot) and UID, from the highest number down.
Result<std::vector<osteltypes::ImapNumUid>> ExpungeFolder(const Context& c, Pool& p,
                                                          const std::string& domain,
                                                          const std::string& prefix,
                                                          const std::string& name);
// Removes every message of the folder; the folder stays.
Error TruncateFolder(const Context& c, Pool& p, const std::string& domain,
                     const std::string& prefix, const std::string& name);

// --- recovery folder ----------------------------------------------------------------------

// UIDs (joined by ",") of the folder's deleted messages whose Message-ID (field name in any
// letter case) stands in no other folder of the set.
Result<std::string> RecoveryCandidates(const Context& c, Pool& p, const std::string& domain,
                                       const std::string& prefix, const std::string& name);
// Errors for an unregistered user or (get) a missing folder.
Result<bool> RecoveryGetHide(const Context& c, Pool& p, const std::string& domain,
                             const std::string& user, const std::string& folderName);
Error RecoverySetHide(const Context& c, Pool& p, const std::string& domain, const std::string& user,
                      const std::string& folderName, bool hide);

// --- rules and daily counters -------------------------------------------------------------

// Undecodable rows are skipped with a debug line.
Result<std::vector<osteltypes::RuleStruct>> GetRules(const Context& c, Pool& p,
                                                     const std::string& domain,
                                                     const std::string& prefix);
// GetRules with whether email is still registered (no rules when it is not), in one round
// trip.
struct RulesReading {
  bool registered = false;
  std::vector<osteltypes::RuleStruct> rules;
};
Result<RulesReading> GetRegisteredRules(const Context& c, Pool& p, const std::string& domain,
                                        const std::string& prefix, const std::string& email);
// What a delivery reads before its store, in one round trip: whether email is still
// registered, the usage as GetMailboxUsage, the mailbox's rules and the incoming rules kept
// for mailDomain (no rules when the mailbox is not registered).
struct DeliveryReading {
  bool registered = false;
  int64_t bytes = 0;
  std::vector<osteltypes::RuleStruct> rules, domainRules;
};
Result<DeliveryReading> GetDeliveryLookups(const Context& c, Pool& p, const std::string& domain,
                                           const std::string& prefix,
                                           const std::string& recoveryName,
                                           const std::string& email, const std::string& mailDomain);
// All or nothing.
Error SaveRules(const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
                const std::vector<osteltypes::RuleStruct>& rules);
// The domain's rows of "global_rules" or "outgoing_global_rules" (the only names taken).
Result<std::vector<osteltypes::RuleStruct>> GetGlobalRules(const Context& c, Pool& p,
                                                           const std::string& domain,
                                                           const std::string& table);
Error SaveGlobalRules(const Context& c, Pool& p, const std::string& domain,
                      const std::string& table, const std::vector<osteltypes::RuleStruct>& rules);
Error IncDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                           const std::string& prefix, int64_t internalCount, int64_t externalCount);
// Passes over a set without a counter table.
Error ResetDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                             const std::string& prefix);
// "unknown counter type"
extern const Error ErrBadCountType;
// countType: "internal_count" or "external_count"; anything else is ErrBadCountType, before
// any SQL.
Result<int64_t> GetDailySentMsgCount(const Context& c, Pool& p, const std::string& domain,
                                     const std::string& prefix, const std::string& countType);

// --- Maildir export -----------------------------------------------------------------------

// Walks a folder's messages one at a time through a server cursor (one message in memory at
// a time), each with its internal date, its flags as Maildir info letters and its bytes.
// Open, then Next and Val in turn until Next answers false (LastErr tells an end from a
// failure), then Close on every way out.
class MaildirExportIterator {
 public:
  struct Value {
    osteltypes::Time date;  // in the server's local zone
    std::string flagsSigns;  // letters in ASCII order
    std::string payload;
  };
  ~MaildirExportIterator();
  bool Next();
  Result<Value> Val();
  Error LastErr() const { return err_; }
  void Close(const Context& c);

 private:
  friend Result<std::unique_ptr<MaildirExportIterator>> GetMaildirExportIterator(
      const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
      const std::string& folder);
  struct State;
  explicit MaildirExportIterator(Context c, std::unique_ptr<State> s);
  Context c_;
  std::unique_ptr<State> s_;
  Error err_;
};

Result<std::unique_ptr<MaildirExportIterator>> GetMaildirExportIterator(
    const Context& c, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& folder);

}  // namespace plugins::modules::mailstorage::pgsql2::sql
