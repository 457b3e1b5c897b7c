// The mailbox engine session: one user's mailbox opened for one piece of work (an IMAP
// connection, one local delivery, a console page). It speaks to the storage only through
// the folder interfaces of osteltypes/imap.h, so every storage serves it unchanged.
//
// What the engine adds to the storage: folder-name normalisation and the name rule, the
// protection of system folders and of the shared-folder root, hierarchy operations, the
// selected folder, LIST/LSUB, quotas, delivery and the message operations.
//
// Ownership and threads: an MBox belongs to the task that made it and takes no locks. It
// owns the INBOX object, the subscription object and the selected folder and closes them
// in Close. Several MBox records of one mailbox may live at once; they share nothing in
// memory. Every operation reads the folder list afresh.
//
// Errors: the outcome values of osteltypes/imap_errors.h (compare with commerr::Is) and
// every other failure traced; nothing here writes replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/imap_errors.h"
#include "libs/osteltypes/records.h"
#include "mailengine/mbox/session_view.h"
#include "mailengine/mbox/texts.h"

namespace mailengine::mbox {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::ImapFolder;
using osteltypes::ImapMboxInfo;
using FolderPtr = std::shared_ptr<ImapFolder>;

// Texts no folder name may contain.
inline const std::vector<std::string> MboxNameBadChars = {"/"};

// What was wrong with the name an ErrImapMailboxInvalidName of this engine was given for
// ("Name has ..."); empty for one that says nothing more.
std::string InvalidNameFault(const Error& e);

// "mailbox address has no @": NewMBox of an address without "@".
inline const commerr::Error ErrMboxAddressWithoutAt = commerr::New("mailbox address has no @");
// "message size limit exceeded": an APPEND literal above MsgSizeLimit, refused before the
// continuation line so that no byte of it is read.
inline const commerr::Error ErrMboxMessageTooBig = commerr::New("message size limit exceeded");
// "message not stored": the storage failed to keep an APPEND whose literal was read whole;
// the command was well formed, so the client is told NO, not BAD.
inline const commerr::Error ErrMboxNotStored = commerr::New("message not stored");
// "mailbox is read-only": STORE or EXPUNGE in a folder opened with EXAMINE.
inline const commerr::Error ErrMboxReadOnly = commerr::New("mailbox is read-only");
// "charset is nil": a SEARCH charset that is no known encoding label.
inline const commerr::Error ErrMboxUnknownCharset = commerr::New("charset is nil");

// One LIST or LSUB line: "* LIST (<Attrs joined by spaces>) <Sep> <Name>".
struct ListEntry {
  std::vector<std::string> Attrs;
  // The separator in double quotes.
  std::string Sep;
  // The name as written on the wire (quoted when it holds a space or a double quote).
  std::string Name;

  bool operator==(const ListEntry&) const = default;
};

// What a session tells its client about the selected folder after a command: the EXPUNGE
// responses (session sequence numbers, in sending order), then the figures, Exists being the
// session's count after them; NewMessages tells whether that count grew.
struct FolderUpdate {
  std::vector<uint64_t> Expunged;
  size_t NewMessages = 0;
  ImapMboxInfo Info;
};

// The usage percentage of IsQuotaThresholdReached, and whether the usage has reached the
// quota (what IsQuotaExceeded answers), from the same reading.
struct QuotaLevel {
  bool reached = false;
  int64_t percent = 0;
  bool exceeded = false;
};

// What APPEND needs of the client connection. The IMAP session adapts its line reader and
// writer; tests use a buffer.
class AppendChannel {
 public:
  virtual ~AppendChannel() = default;
  // Writes one line with CR LF and flushes it.
  virtual Error SendLine(std::string_view text) = 0;
  // Exactly n bytes under the reader's deadline.
  virtual Result<std::string> ReadSize(size_t n) = 0;
  // Reads one line; true when it was over-long.
  virtual Result<bool> ReadLine() = 0;
};

// Hands a calendar file that arrived by mail to the calendars of the domain: domain, the
// envelope sender, the file's content. Installed by the calendar service.
using IcsSink = std::function<Error(const Context&, const std::string& domain,
                                    const std::string& sender, const std::string& ics)>;
void SetIcsSink(IcsSink sink);

class MBox {
 public:
  // Opens the mailbox of address (lower-cased; local part before the first "@", domain up
  // to a second one) through its domain's storage and reads the separator setting.
  static Result<std::unique_ptr<MBox>> New(const Context& c, const std::string& address);
  MBox(const MBox&) = delete;
  MBox& operator=(const MBox&) = delete;
  ~MBox();

  // Closes the selected folder, the subscription and the INBOX object; failures reach the
  // debug log only. The record is not used afterwards.
  void Close(const Context& c);

  // --- folder names and folder operations ---

  // Separators trimmed from both ends, a first element "inbox" (any case) written "INBOX".
  std::string NormalizeFolderName(std::string_view name) const;
  Error AddFolder(const Context& c, const std::string& name);
  Error RemoveFolder(const Context& c, const std::string& name);
  Error RenameFolder(const Context& c, const std::string& old_name, const std::string& new_name);
  Error SubscribeFolder(const Context& c, const std::string& name);
  Error UnsubscribeFolder(const Context& c, const std::string& name);
  Result<ImapMboxInfo> SelectFolder(const Context& c, const std::string& name, bool keep_recent);
  Result<ImapMboxInfo> ExamineFolder(const Context& c, const std::string& name);
  // CLOSE: no folder selected any more; the folder is closed unless it is the INBOX object.
  Error CloseSelected(const Context& c) { return closeSelected(c); }
  // The selected folder's changes and figures (CHECK, NOOP): Updates with expunges.
  Result<FolderUpdate> SelectedNoop(const Context& c);
  // The changes of the selected folder since the session last reported them (the figures
  // without the first unseen message, which no untagged update carries). Other
  // sessions' expunges are reported only when may_expunge is set: RFC 3501 section 7.4.1
  // forbids them after FETCH, STORE and SEARCH (not after their UID forms), so until then
  // the session's numbering keeps those messages and EXISTS never falls.
  Result<FolderUpdate> Updates(const Context& c, bool may_expunge);
  // items are upper-case STATUS item names; unknown ones are skipped.
  Result<ImapMboxInfo> FolderStatus(const Context& c, const std::string& name,
                                    const std::vector<std::string>& items);
  // The storage's folder list, INBOX not included.
  Result<std::vector<std::string>> ListMboxFolders(const Context& c);

  // --- LIST and LSUB ---

  // The names ("INBOX" first, then the storage's order) whose beginning matches reference
  // and that pattern matches whole ("*" any run, "%" any run without the separator).
  Result<std::vector<std::string>> filterFolders(const Context& c, std::string reference,
                                                 std::string pattern);
  // No match gives one entry: \Noselect, the separator and "" (the LIST "" "" answer).
  Result<std::vector<ListEntry>> ListFolders(const Context& c, const std::string& reference,
                                             const std::string& pattern);
  // Only subscribed existing folders; no match gives nothing.
  Result<std::vector<ListEntry>> ListSubscribedFolders(const Context& c,
                                                       const std::string& reference,
                                                       const std::string& pattern);

  // --- quotas (KiB; a quota of 0 is no limit) ---

  Result<int64_t> GetQuota(const Context& c);
  Result<int64_t> GetQuotaThreshold(const Context& c);
  Result<int64_t> getTrashAdditionalQuota(const Context& c);
  // Every folder's usage but shared folders', in KiB rounded down.
  Result<int64_t> MbUsage(const Context& c);
  Result<bool> IsQuotaExceeded(const Context& c);
  Result<QuotaLevel> IsQuotaThresholdReached(const Context& c);

  // --- delivery and the user's rule list ---

  // Stores item.Body into state.DestDir, then into each of state.CopyToDir, each copy with
  // state.AddFlags; a missing folder is created. Mail to the calendar sender goes to the
  // calendars instead.
  Error Deliver(const Context& c, const osteltypes::DeliveryItem& item,
                const osteltypes::DeliveryState& state);
  // The same, for a caller that has already found whether item.Rcpt is the calendar sender.
  // With item.QId set, each copy carries the delivery mark of that entry and item.Rcpt; a
  // folder that holds the mark already counts as stored. marked (when given) tells whether
  // every stored copy is kept with its mark.
  Error Deliver(const Context& c, const osteltypes::DeliveryItem& item,
                const osteltypes::DeliveryState& state, bool calendar, bool* marked = nullptr);
  // Whether the inbox holds the delivery mark of entry qid for rcpt: the copy was stored
  // there by an earlier try.
  Result<bool> Delivered(const Context& c, const std::string& qid, const std::string& rcpt);
  // The user's rules in the current form; an older stored form is converted and saved back.
  Result<std::vector<osteltypes::RuleStruct>> GetParsedRules(const Context& c);
  Error SaveRules(const Context& c, const std::vector<osteltypes::RuleStruct>& rules);
  // The incoming rules of domain (the name the storage registry keeps), in the current form.
  Result<std::vector<std::shared_ptr<osteltypes::RuleStruct>>> GetParsedGlobalRules(
      const Context& c, const std::string& domain);

  // One delivery's lookups read at once, on a storage whose inbox offers it
  // (osteltypes::DeliveryLookupsReader); elsewhere nothing is read. Each reading is then
  // handed out once, in place of its own, by MbUsage, GetParsedRules and GetParsedGlobalRules
  // (for the domain as the storage registry writes it); ForgetDeliveryLookups drops what was
  // not asked for, so that nothing outlives the delivery.
  Error PrefetchDeliveryLookups(const Context& c);
  void ForgetDeliveryLookups() { prefetched_.reset(); }

  // --- message operations ---

  // APPEND. Every check (names, quota, date, size, size limit) comes before the
  // continuation line. The selected folder's figures when the target is the selected folder.
  Result<std::optional<ImapMboxInfo>> AppendMessage(const Context& c, const std::string& name,
                                                    const std::string& flags,
                                                    const std::string& date,
                                                    const std::string& size, AppendChannel& io);
  // Message sets are the client's: sequence numbers in the session's numbering, or UIDs
  // with uid. Iterators answer in the session's numbering and belong to the caller.
  Error Copy(const Context& c, const std::string& set, const std::string& name, bool uid);
  // The session numbers removed (this expunge's, then other sessions' removals), in the order
  // the EXPUNGE responses go out. A folder opened with EXAMINE is not touched
  // (ErrMboxReadOnly), so CLOSE after EXAMINE removes nothing (RFC 3501 section 6.4.2).
  Result<std::vector<uint64_t>> ExpungeMessages(const Context& c);
  Result<std::shared_ptr<osteltypes::ImapSearchIter>> Search(const Context& c,
                                                             const std::string& charset,
                                                             const std::string& query, bool uid);
  Result<std::shared_ptr<osteltypes::ImapFetchIter>> Fetch(const Context& c, const std::string& set,
                                                           const std::string& items, bool uid);
  Result<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> Store(const Context& c,
                                                                const std::string& set,
                                                                const std::string& op,
                                                                const std::string& flags, bool uid,
                                                                bool silent);

  // --- the record ---

  const FolderPtr& Selected() const { return Selected_; }
  const FolderPtr& Inbox() const { return Inbox_; }
  const std::string& email() const { return email_; }
  const std::string& Lp() const { return Lp_; }
  const std::string& Dom() const { return Dom_; }
  const std::string& pathSep() const { return pathSep_; }

 private:
  MBox() = default;

  // Normalised name, or ErrImapMailboxInvalidName wrapped with what was wrong.
  Result<std::string> checkedName(const std::string& name) const;
  // The shared-folder root in modified UTF-7; empty when the domain has none.
  std::string sharedRoot(const Context& c) const;
  // ErrImapMailboxSharedFolderRoot when name is the root.
  Error checkNotSharedRoot(const Context& c, const std::string& name) const;
  // ErrImapMailboxNameDoesNotExists unless name is "INBOX" or listed.
  Error checkExists(const Context& c, const std::string& name);
  // Normalise, name rule, shared root, existence: the common front of most operations.
  Result<std::string> existingName(const Context& c, const std::string& name);
  // The INBOX object for "INBOX", else a newly opened folder that the caller must release
  // with releaseFolder.
  Result<FolderPtr> openFolder(const Context& c, const std::string& name);
  void releaseFolder(const Context& c, const FolderPtr& f);
  // Closes the selected folder unless it is the INBOX object; clears Selected either way.
  Error closeSelected(const Context& c);
  // Figures of the selected folder in the session's numbering.
  // unseen: also the first unseen message, which costs a walk of the folder.
  Result<ImapMboxInfo> getInfo(const Context& c, const osteltypes::ImapFolderState& st,
                               bool keep_recent, bool unseen = true);
  // Selects the folder of that name again after a rename, with the session's numbering.
  Error reselect(const Context& c, const std::string& name, const SessionView& view);
  // The folder's UIDs (sorted) and figures now.
  Result<osteltypes::ImapFolderState> currentState(const Context& c);
  // The client's set as a UID set over the view; none when it names no message.
  Result<std::optional<osteltypes::ImapMsgSet>> viewSet(const std::string& set, bool uid);
  // The role map turned round: folder IMAP name to role.
  Result<std::map<std::string, std::string>> roleByFolder(const Context& c);
  Error storeInto(const Context& c, const std::string& folder, const osteltypes::DeliveryItem& item,
                  const osteltypes::DeliveryState& state, bool& marked);
  Error forwardIcsToCalendars(const Context& c, const osteltypes::DeliveryItem& item);

  FolderPtr Selected_;
  FolderPtr Inbox_;
  std::string email_;
  std::string Lp_;
  std::string Dom_;
  std::shared_ptr<osteltypes::ImapSubscription> subscription_;
  std::string pathSep_;
  SessionView view_;
  struct Prefetched {
    std::string domain;
    std::optional<int64_t> usage;
    std::optional<std::vector<osteltypes::RuleStruct>> rules, domainRules;
  };
  std::optional<Prefetched> prefetched_;
};

}  // namespace mailengine::mbox
