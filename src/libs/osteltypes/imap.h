// What a mail storage hands to the mailbox engine and to delivery: folder objects, result
// iterators of FETCH, SEARCH and STORE, the subscription object, and read-only views of a
// parsed message with its header and parts. Storages implement these; the engine calls them.
// Folder names are IMAP mailbox names in modified UTF-7 unless a comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap_fwd.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/uid_runs.h"

namespace osteltypes {

// A result that carries a value even when it also reports a failure (an iterator that
// holds nothing, an undecoded text, a raw media type).
template <class T>
struct ValueAndError {
  T value{};
  commerr::Error err;
};

using TextMap = std::map<std::string, std::string>;
using TimePoint = std::chrono::system_clock::time_point;

// One message as a folder lists it.
struct ImapMsgInfo {
  uint64_t Uid = 0;
  uint64_t Num = 0;
  std::string Mid;   // the storage's own id of the message
  int64_t Date = 0;  // internal date, seconds
  int64_t Size = 0;  // bytes
  TextMap Params;    // storage extras; the Maildir storage keeps the file under "path"
};

// SELECT/EXAMINE and STATUS figures; fields not asked for stay 0.
struct ImapMboxInfo {
  uint64_t Recent = 0;
  uint64_t Unseen = 0;  // first unseen sequence number (SELECT) or unseen count (STATUS)
  uint64_t Exists = 0;
  uint64_t Uidnext = 0;
  uint64_t Uidvalidity = 0;
  uint64_t Deleted = 0;
  uint64_t Size = 0;
};

// A media type in lower case with its parameters.
struct MediaType {
  std::string type;
  TextMap params;
};

// Sequence numbers and UIDs. Every sequence number a storage gives is its own: the
// position of the message among the folder's messages as they are now. An IMAP session
// keeps its own numbering (its view of the selected folder's UIDs, changed only when it
// reports new messages and EXPUNGE to its client), so the storage gives the UID beside
// every number, and the session answers with its own number for that UID.

// One item of a FETCH or STORE result: the storage's sequence number, the UID and the
// text sent for it.
struct ImapNumText {
  uint64_t num = 0;
  uint64_t uid = 0;
  std::string text;
};

// One value of a SEARCH result, or one message of an expunge or of the first-unseen
// question: the number (see where it is used) and the message's UID.
struct ImapNumUid {
  uint64_t num = 0;
  uint64_t uid = 0;
};

// A folder's numbering and identity as one reading: what a session asks after every command.
struct ImapFolderState {
  // Never null. Shared: a storage that keeps the runs while the folder does not change hands
  // out the same object each time, and a session's numbering keeps it.
  std::shared_ptr<const UidRuns> Uids = std::make_shared<const UidRuns>();
  uint64_t Uidvalidity = 0;
  uint64_t Uidnext = 0;
};

// The messages a command names: a UID set when uids is true, otherwise a sequence set in
// the storage's numbering. A session with its own numbering translates the client's
// sequence set into UIDs through its view and passes a UID set; the command's form (the
// uid argument of the calls) still decides how replies are written.
struct ImapMsgSet {
  std::string text;
  bool uids = false;
};

// The BODY and BODYSTRUCTURE texts of one message.
struct ImapBodyTexts {
  std::string body;
  std::string bodystructure;
};

class ImapFetchIter {
 public:
  virtual ~ImapFetchIter() = default;
  // Ends the result (a storage's transaction is committed here, or was by the last Next).
  virtual commerr::Error Close(const ctx::Context& c) = 0;
  // Advances; false at the end, and at once for an iterator that holds nothing.
  virtual bool Next(const ctx::Context& c) = 0;
  // Sequence number, UID and the item text sent as "* %d FETCH (%s)".
  virtual commerr::Result<ImapNumText> Val(const ctx::Context& c) = 0;
};

class ImapSearchIter {
 public:
  virtual ~ImapSearchIter() = default;
  virtual commerr::Error Close(const ctx::Context& c) = 0;
  virtual bool Next(const ctx::Context& c) = 0;
  // num: the UID (UID SEARCH) or the storage's sequence number of a matching candidate, 0
  // when it does not match; uid: the candidate's UID, matching or not.
  virtual commerr::Result<ImapNumUid> Val(const ctx::Context& c) = 0;
};

class ImapStoreFlagsIter {
 public:
  virtual ~ImapStoreFlagsIter() = default;
  virtual commerr::Error Close(const ctx::Context& c) = 0;
  virtual bool Next(const ctx::Context& c) = 0;
  // Sequence number, UID and "FLAGS (%s)" ("UID %d FLAGS (%s)" for UID STORE), or an empty
  // text when silent or unchanged.
  virtual commerr::Result<ImapNumText> Val(const ctx::Context& c) = 0;
};

class ImapSubscription {
 public:
  virtual ~ImapSubscription() = default;
  virtual commerr::Error Close(const ctx::Context& c) = 0;
  virtual commerr::Error Subscribe(const ctx::Context& c, const std::string& name) = 0;
  virtual commerr::Result<std::vector<std::string>> Subscribed(const ctx::Context& c) = 0;
  virtual commerr::Error Unsubscribe(const ctx::Context& c, const std::string& name) = 0;
};

// A field iterator: call Next once before the first field.
class ImapMessageHeaderFields {
 public:
  virtual ~ImapMessageHeaderFields() = default;
  // Canonical field name.
  virtual std::string Key() = 0;
  // Advances; false after the last field.
  virtual bool Next() = 0;
  // The field as it stood in the message, folding included, every line ended by CRLF; a
  // field added by the program comes formatted.
  virtual commerr::Result<std::string> Raw() = 0;
  // The value with RFC 2047 words decoded; on failure the undecoded value and the error.
  virtual ValueAndError<std::string> Text() = 0;
  // The unfolded value, not decoded.
  virtual std::string Value() = 0;
};

class ImapMessageHeader {
 public:
  virtual ~ImapMessageHeader() = default;
  // "text/plain" with no parameters when the field is absent; on a parse failure the raw
  // value as the type, no parameters and the error.
  virtual ValueAndError<MediaType> ContentType() = 0;
  // Fields of that name (any letter case), top to bottom.
  virtual std::unique_ptr<ImapMessageHeaderFields> FieldsByKey(const std::string& name) = 0;
  // Value of the topmost field of that name; empty when absent.
  virtual std::string Get(const std::string& name) = 0;
  // All fields in header order.
  virtual std::unique_ptr<ImapMessageHeaderFields> GetFields() = 0;
  // Value of the topmost field of that name as stored.
  virtual std::string Text(const std::string& name) = 0;
};

class ImapMessageMultipartReader {
 public:
  virtual ~ImapMessageMultipartReader() = default;
  // The next direct part; ErrEOF (io.h) after the last one.
  virtual commerr::Result<std::shared_ptr<ImapMessage>> NextPart() = 0;
};

// A parsed message or MIME part, read-only.
class ImapMessage {
 public:
  virtual ~ImapMessage() = default;
  // Ends the view and the reader it was parsed from, where the view owns one.
  virtual commerr::Error Close() = 0;
  // The entity written out again, header and body as stored.
  virtual std::string GetAsBytes() = 0;
  // The raw body, not decoded.
  virtual commerr::Result<std::string> GetBody() = 0;
  // For "text/..." media types the body decoded into UTF-8 ("read body text failed: %s" on
  // a decoding failure); any other media type fails with "not a text".
  virtual commerr::Result<std::string> GetDecodedText() = 0;
  virtual std::shared_ptr<ImapMessageHeader> GetHeader() = 0;
  virtual std::optional<ImapMsgInfo> GetInfo() = 0;
  // Walks down 1-based part numbers (0 counts as 1); none when a level is not multipart or
  // a part is missing.
  virtual std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>& nums) = 0;
  virtual bool IsMultipart() = 0;
  // A reader over the direct parts; none when not multipart.
  virtual std::shared_ptr<ImapMessageMultipartReader> MultipartReader() = 0;
  // Seeks the reader the message was parsed from.
  virtual commerr::Result<int64_t> SeekBody(int64_t offset, int whence) = 0;
  virtual void SetInfo(const ImapMsgInfo& info) = 0;
};

// The delivery mark of a queued copy: the queue entry and the recipient it was delivered
// for. A folder that keeps marks commits it with the message, so that a copy stored once is
// never stored again for the same entry and recipient.
struct DeliveryMark {
  std::string QId;
  std::string Rcpt;
};

// A folder object of one mailbox. Owners close it exactly once; closing it closes nothing
// that was obtained through it.
class ImapFolder {
 public:
  virtual ~ImapFolder() = default;
  // Creating a folder that exists is no error.
  virtual commerr::Error AddFolder(const ctx::Context& c, const std::string& name) = 0;
  // Stores the message of rw from its start with rw's flags; does not end rw. The text is
  // not used by any caller.
  virtual commerr::Result<std::string> AddMsg(const ctx::Context& c,
                                              const std::shared_ptr<MessageReaderWriter>& rw,
                                              TimePoint internal_date) = 0;
  // A queued copy, stored as AddMsg stores it. A folder that keeps delivery marks
  // (KeepsDeliveryMarks) commits the mark together with the message and fails with
  // ErrAlreadyDelivered, storing nothing, when it holds that mark already; HasDeliveryMark
  // tells whether it holds it.
  virtual commerr::Result<std::string> AddDeliveredMsg(
      const ctx::Context& c, const std::shared_ptr<MessageReaderWriter>& rw,
      TimePoint internal_date, const DeliveryMark&) {
    return AddMsg(c, rw, internal_date);
  }
  virtual bool KeepsDeliveryMarks(const ctx::Context&) { return false; }
  virtual commerr::Result<bool> HasDeliveryMark(const ctx::Context&, const DeliveryMark&) {
    return false;
  }
  // Messages recent for this object; with keep_recent false and nothing new, the recent set
  // is emptied.
  virtual commerr::Result<uint64_t> CheckRecent(const ctx::Context& c, bool keep_recent) = 0;
  virtual commerr::Error Close(const ctx::Context& c) = 0;
  // Quotas and usage in KiB; a quota below 1 means no limit. Exceeding the limit fails with
  // "user quota exceeded"; dest is a folder object of the same storage.
  virtual commerr::Error CopyTo(const ctx::Context& c, const ImapMsgSet& set, int64_t quota,
                                int64_t usage, int64_t trash_quota,
                                const std::shared_ptr<ImapFolder>& dest) = 0;
  virtual commerr::Result<std::vector<std::string>> ExistingFlags(const ctx::Context& c) = 0;
  // Removes the messages flagged \Deleted. Gives each removed message's UID with its
  // sequence number as an EXPUNGE response would name it in the storage's numbering, in
  // the order those responses are sent (each number counts the removals before it).
  virtual commerr::Result<std::vector<ImapNumUid>> ExpungeReturnNums(const ctx::Context& c) = 0;
  virtual commerr::Result<uint64_t> GetCurrentMsgCount(const ctx::Context& c) = 0;
  // An iterator may come back together with the failure that emptied it.
  // uid: the UID form of the command (replies lead with the UID item).
  virtual ValueAndError<std::shared_ptr<ImapFetchIter>> GetFetchIter(const ctx::Context& c,
                                                                     const ImapMsgSet& set,
                                                                     const std::string& items,
                                                                     bool uid) = 0;
  // The first unseen message: its sequence number in the storage's numbering and its UID;
  // both 0 when every message is seen.
  virtual commerr::Result<ImapNumUid> GetFirstUnseenNum(const ctx::Context& c) = 0;
  // Opens (creating when missing) another folder of the mailbox; the caller closes it. A
  // shared folder the user may not see fails with "mailbox does not exists".
  virtual commerr::Result<std::shared_ptr<ImapFolder>> GetFolder(const ctx::Context& c,
                                                                 const std::string& name) = 0;
  // Special-use role ("Archive", "Drafts", "Junk", "Sent", "Trash", "Recovery") to the
  // configured folder name in plain text.
  virtual commerr::Result<TextMap> GetIMAPDefaultFolders(const ctx::Context& c) = 0;
  virtual commerr::Result<ImapBodyTexts> GetMsgBodystructure(const ctx::Context& c,
                                                             const ImapMsgInfo& info) = 0;
  virtual commerr::Result<std::string> GetMsgEnvelopeFields(const ctx::Context& c,
                                                            const ImapMsgInfo& info) = 0;
  virtual commerr::Result<TimePoint> GetMsgTime(const ctx::Context& c, const ImapMsgInfo& info) = 0;
  // "INBOX" for the inbox.
  virtual std::string GetName(const ctx::Context& c) = 0;
  virtual commerr::Result<std::vector<RuleStruct>> GetParsedRules(const ctx::Context& c) = 0;
  // An empty reader-writer for one new message, owned by the caller.
  virtual commerr::Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(
      const ctx::Context& c) = 0;
  // criteria is UTF-8. Sequence sets inside it are in the storage's numbering; a session
  // with its own numbering writes them as UID keys.
  virtual ValueAndError<std::shared_ptr<ImapSearchIter>> GetSearchIter(const ctx::Context& c,
                                                                       const std::string& criteria,
                                                                       bool uid) = 0;
  // op is "+" (add), "-" (remove) or empty (replace); flags are separated by blanks; uid:
  // the UID form of the command.
  virtual ValueAndError<std::shared_ptr<ImapStoreFlagsIter>> GetStoreIter(
      const ctx::Context& c, const ImapMsgSet& set, const std::string& op, const std::string& flags,
      bool uid, bool silent) = 0;
  // Only the inbox object gives one.
  virtual commerr::Result<std::shared_ptr<ImapSubscription>> GetSubscription(
      const ctx::Context& c) = 0;
  // "INBOX" first, then the special-use folders that exist.
  virtual commerr::Result<std::vector<std::string>> GetSystemFolders(const ctx::Context& c) = 0;
  // The UIDs of the folder's messages in ascending order: the numbering as it is now.
  virtual commerr::Result<std::vector<uint64_t>> GetUids(const ctx::Context& c) = 0;
  virtual commerr::Result<uint64_t> GetUidNext(const ctx::Context& c) = 0;
  // GetUids, GetUidValidity and GetUidNext together; a storage that can answer them from one
  // question, or from memory while the folder has not changed, gives them so.
  virtual commerr::Result<ImapFolderState> GetState(const ctx::Context& c) {
    ImapFolderState st;
    auto uids = GetUids(c);
    if (!uids) return commerr::Err(uids.error());
    st.Uids = std::make_shared<const UidRuns>(std::move(*uids));
    auto v = GetUidValidity(c);
    if (!v) return commerr::Err(v.error());
    st.Uidvalidity = *v;
    auto next = GetUidNext(c);
    if (!next) return commerr::Err(next.error());
    st.Uidnext = *next;
    return st;
  }
  virtual commerr::Result<uint64_t> GetUidValidity(const ctx::Context& c) = 0;
  virtual commerr::Result<uint64_t> GetUnseenCount(const ctx::Context& c) = 0;
  // Bytes used by this folder's messages.
  virtual commerr::Result<int64_t> GetUsage(const ctx::Context& c) = 0;
  virtual bool IsReadOnly(const ctx::Context& c) = 0;
  // The folder that keeps expunged messages.
  virtual bool IsRecovery(const ctx::Context& c) = 0;
  // Every folder visible to the mailbox, shared folders included.
  virtual commerr::Result<std::vector<std::string>> ListFolders(const ctx::Context& c) = 0;
  virtual commerr::Error RemoveFolder(const ctx::Context& c, const std::string& name) = 0;
  virtual commerr::Error RenameFolder(const ctx::Context& c, const std::string& old_name,
                                      const std::string& new_name) = 0;
  virtual commerr::Error SaveRules(const ctx::Context& c, const std::vector<RuleStruct>& rules) = 0;
  virtual commerr::Error SetReadOnly(const ctx::Context& c, bool read_only) = 0;
  // A shared folder's usage does not count for the user.
  virtual bool Shared(const ctx::Context& c) = 0;
};

}  // namespace osteltypes
