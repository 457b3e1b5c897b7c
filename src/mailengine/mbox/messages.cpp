// APPEND, COPY, EXPUNGE, SEARCH, FETCH and STORE through the session.
#include <charconv>
#include <ctime>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/rawmessage/charset.h"
#include "mailengine/mbox/mbox.h"

namespace mailengine::mbox {

using commerr::Err;
using commerr::Trace;
using namespace osteltypes;

namespace {

// The largest piece read from the client at once while copying an APPEND literal. A 70000-byte
// literal is read as 32768, 32768 and 4464.
constexpr size_t kAppendPiece = 32768;

}  // namespace

// Every refusal is decided before the continuation line goes out: name, quota, date, size and size
// limit, then the new-message writer. After that the literal is read in pieces into the writer and
// the line after the literal is checked. The message is then added with its flags and internal
// date. Figures come back only when the target is the selected folder; otherwise the optional is
// empty.
Result<std::optional<ImapMboxInfo>> MBox::AppendMessage(const Context& c, const std::string& name,
                                                        const std::string& flags,
                                                        const std::string& date,
                                                        const std::string& size,
                                                        AppendChannel& io) {
  // A name that does not resolve stops the APPEND before the quota is read. Names other than INBOX
  // are case-exact.
  auto n = existingName(c, name);
  if (!n) return Err(n.error());
  auto exceeded = IsQuotaExceeded(c);
  if (!exceeded) return Err(exceeded.error());
  // A quota that cannot be read is returned as its own error; only a quota found exceeded becomes
  // ErrImapUserQuotaExceeded.
  if (*exceeded) return Err(ErrImapUserQuotaExceeded);

  std::vector<std::string> flag_list;
  // Splits on single spaces and skips empty pieces, so " \Seen  \Flagged " gives exactly {"\Seen",
  // "\Flagged"}.
  for (size_t start = 0; start < flags.size();) {
    size_t sp = flags.find(' ', start);
    if (sp == std::string::npos) sp = flags.size();
    if (sp > start) flag_list.push_back(flags.substr(start, sp - start));
    start = sp + 1;
  }
  // Without a date from the client, the message's internal date is the time of the APPEND.
  TimePoint internal_date = std::chrono::system_clock::now();
  if (!date.empty()) {
    auto parsed = ParseImapDateTime(date);
    if (!parsed) {
      journal::Debug(c, "APPEND: bad date-time " + date);
      return Err(ErrImapSyntaxError);
    }
    internal_date = *parsed;
  }
  uint64_t bytes = 0;
  // from_chars on an unsigned type refuses a leading minus and values that overflow 64 bits. The
  // end check refuses trailing junk such as "1O". The empty string is refused explicitly.
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
  if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
    journal::Debug(c, "APPEND: bad literal size " + size);
    return Err(ErrImapSyntaxError);
  }
  // The whole literal is refused before the client sends it.
  auto limit = ctx_funcs::GetCtxParams(c)->Srv->MsgSizeLimitBytes(c);
  if (!limit) return Err(limit.error());
  // A limit of zero or less refuses nothing. With a 2 MiB limit, 2097152 passes and 2097153 is
  // refused.
  if (*limit > 0 && bytes > static_cast<uint64_t>(*limit)) return Err(ErrMboxMessageTooBig);

  auto opened = openFolder(c, *n);
  if (!opened) return Err(opened.error());
  FolderPtr target = *opened;
  // Releases the target folder on every return after it was opened, the successful one included,
  // so no folder stays open after the APPEND.
  struct Release {
    MBox* m;
    const Context& c;
    FolderPtr f;
    ~Release() { m->releaseFolder(c, f); }
  } release{this, c, target};

  auto rw_r = target->GetReaderWriterForNewMessage(c);
  // A null writer without an error counts as a failure too. Both answer ErrImapMailboxOsError with
  // the cause only logged, and no continuation has been sent yet.
  if (!rw_r || !*rw_r) {
    journal::Debug(c, rw_r ? Error(ErrImapMailboxOsError) : rw_r.error());
    return Err(ErrImapMailboxOsError);
  }
  auto rw = *rw_r;
  // If the continuation cannot be sent, the new message is dropped; a failure to drop it is
  // returned in place of the send error.
  if (Error err = io.SendLine("+ Ready for literal data")) {
    if (Error d = rw->Destroy()) return Err(d);
    return Err(err);
  }
  for (uint64_t left = bytes; left > 0;) {
    // Each read asks for the lesser of what is left and kAppendPiece.
    size_t piece = left < kAppendPiece ? static_cast<size_t>(left) : kAppendPiece;
    auto data = io.ReadSize(piece);
    Error failed = data ? Error() : data.error();
    if (!failed) {
      auto w = rw->Write(data->data(), data->size());
      if (!w) failed = w.error();
    }
    // A read or write failure drops the partial message and is answered as a syntax error; the
    // cause goes only to the log.
    if (failed) {
      journal::Debug(c, failed);
      if (Error d = rw->Destroy()) return Err(d);
      return Err(ErrImapSyntaxError);
    }
    left -= piece;
  }
  auto tail = io.ReadLine();
  // ReadLine's true result means the line after the literal was too long. That, or a read failure,
  // drops the message before it is added.
  if (!tail || *tail) {
    if (Error d = rw->Destroy()) return Err(d);
    journal::Debug(c,
                   tail ? commerr::New("APPEND: over-long line after the literal") : tail.error());
    return Err(ErrImapSyntaxError);
  }
  // The flags go onto the writer before AddMsg, which stores the message with the parsed or
  // current internal date.
  rw->SetFlags(std::move(flag_list));
  auto added = target->AddMsg(c, rw, internal_date);
  if (!added) {
    if (Error d = rw->Destroy()) journal::Debug(c, d);
    // The cause goes with it, for the session's log line.
    return Err(commerr::Wrap(ErrMboxNotStored, added.error().Text()));
  }
  // The message is stored: from here on nothing turns the APPEND into a failure, or a
  // client that tries again would store it twice.
  if (Error err = rw->Close()) journal::Debug(c, err);
  // The selected folder and the target are compared by name.
  if (Selected_ && Selected_->GetName(c) == target->GetName(c)) {
    // The new message joins the session's numbering; expunges wait for their time. When the
    // folder cannot be read now, the next update tells it.
    auto up = Updates(c, false);
    if (up) return std::optional<ImapMboxInfo>(up->Info);
    // The failure is only logged, and the empty optional below answers the stored APPEND as a
    // success.
    journal::Debug(c, up.error());
  }
  return std::optional<ImapMboxInfo>();
}

// The target is resolved before the selection is checked. The checks run in a lambda so the target
// folder is released exactly once, whatever path the copy takes.
Error MBox::Copy(const Context& c, const std::string& set, const std::string& name, bool uid) {
  auto n = existingName(c, name);
  if (!n) return Trace(n.error());
  if (!Selected_) return Trace(ErrImapMailboxNameDoesNotExists);
  auto opened = openFolder(c, *n);
  if (!opened) return Trace(opened.error());
  FolderPtr target = *opened;
  Error err = [&]() -> Error {
    // Copying into the selected folder itself is refused, compared by name.
    if (Selected_->GetName(c) == target->GetName(c)) return Trace(ErrImapMailboxSameFolder);
    // The engine reads quota, usage and the trash extra quota, and CopyTo decides with them.
    auto quota = GetQuota(c);
    if (!quota) return Trace(quota.error());
    auto usage = MbUsage(c);
    if (!usage) return Trace(usage.error());
    auto trash = getTrashAdditionalQuota(c);
    if (!trash) return Trace(trash.error());
    auto msgs = viewSet(set, uid);
    if (!msgs) return Trace(msgs.error());
    // A set that names no message in the session's numbering copies nothing and succeeds.
    if (!*msgs) return {};
    if (Error e = Selected_->CopyTo(c, **msgs, *quota, *usage, *trash, target)) return Trace(e);
    return {};
  }();
  releaseFolder(c, target);
  return err;
}

// Turns a client set, in sequence numbers or UIDs, into a UID set through the session's numbering.
// With UIDs 3,4,5,9,12, "1:3" gives 3:5, and UID set "6:8" names nothing, giving the empty
// optional.
Result<std::optional<ImapMsgSet>> MBox::viewSet(const std::string& set, bool uid) {
  auto uids = view_.ToUidSet(set, uid);
  if (!uids) return Err(uids.error());
  if (!*uids) return std::optional<ImapMsgSet>();
  return std::optional<ImapMsgSet>(ImapMsgSet{std::move(**uids), true});
}

// Requires a selected folder that is not read-only.
Result<std::vector<uint64_t>> MBox::ExpungeMessages(const Context& c) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  if (Selected_->IsReadOnly(c)) return Err(ErrMboxReadOnly);
  auto removed = Selected_->ExpungeReturnNums(c);
  if (!removed) return Err(removed.error());
  SessionView::Uids gone;
  for (const auto& r : *removed) gone.push_back(r.uid);
  // view_.Remove drops this expunge's UIDs from the session's numbering and returns the numbers
  // they had.
  std::vector<uint64_t> nums = view_.Remove(gone);
  // EXPUNGE may report other sessions' removals too; when the folder cannot be read again
  // now, they wait for the next update, and this expunge's removals are reported all the
  // same (they are made).
  auto st = currentState(c);
  if (!st) {
    journal::Debug(c, st.error());
    return nums;
  }
  // Other sessions' removals, found by comparing the numbering with the folder's current UIDs, are
  // reported after this expunge's own.
  std::vector<uint64_t> others = view_.Expunge(*st->Uids);
  nums.insert(nums.end(), others.begin(), others.end());
  return nums;
}

Result<std::shared_ptr<ImapSearchIter>> MBox::Search(const Context& c, const std::string& charset,
                                                     const std::string& query, bool uid) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  std::string criteria = query;
  std::string label = charset;
  // A quoted charset label is unquoted; an empty label leaves the query bytes as they are.
  if (label.size() >= 2 && label.front() == '"' && label.back() == '"')
    label = label.substr(1, label.size() - 2);
  if (!label.empty()) {
    // The label is looked up as a WHATWG encoding label, so " koi8-r " and "KOI8-R" both find
    // KOI8-R.
    auto cs = rawmessage::FindWhatwgEncoding(label);
    if (!cs) return Err(ErrMboxUnknownCharset);
    auto utf8 = rawmessage::ConvertToUtf8(*cs, query);
    if (!utf8) return Err(utf8.error());
    criteria = std::move(*utf8);
  }
  // Sequence-number keys are rewritten to UID keys from the session's numbering, for example "1:2
  // UNSEEN" to "UID 3:4 UNSEEN" with UIDs 3,4,5,9,12.
  auto rewritten = view_.RewriteSearch(criteria);
  if (!rewritten) return Err(rewritten.error());
  auto it = Selected_->GetSearchIter(c, *rewritten, uid);
  if (it.err) return Err(it.err);
  // A storage that returns neither an error nor an iterator has refused the query, answered as a
  // syntax error.
  if (!it.value) return Err(ErrImapSyntaxError);
  return ViewSearchIter(std::move(it.value), view_.snapshot(), uid);
}

Result<std::shared_ptr<ImapFetchIter>> MBox::Fetch(const Context& c, const std::string& set,
                                                   const std::string& items, bool uid) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  auto msgs = viewSet(set, uid);
  // Any set the session cannot number, such as a sequence number past its last message, is the
  // client's error and is answered as a syntax error.
  if (!msgs) {
    journal::Debug(c, msgs.error());
    return Err(ErrImapSyntaxError);
  }
  // A set that names nothing gets an empty iterator without asking the storage.
  if (!*msgs) return EmptyFetchIter();
  auto it = Selected_->GetFetchIter(c, **msgs, items, uid);
  if (it.err) {
    // A storage that could not read the folder may give an empty result beside its
    // failure; answered as a FETCH without messages, it would tell the client they are gone.
    if (it.value) (void)it.value->Close(c);
    return Err(it.err);
  }
  if (!it.value) return Err(ErrImapSyntaxError);
  // The iterator is wrapped with a snapshot of the session's numbering, so FETCH numbers follow
  // the session and not the storage.
  return ViewFetchIter(std::move(it.value), view_.snapshot());
}

Result<std::shared_ptr<ImapStoreFlagsIter>> MBox::Store(const Context& c, const std::string& set,
                                                        const std::string& op,
                                                        const std::string& flags, bool uid,
                                                        bool silent) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  // Read-only is refused before the set is parsed. Unlike Fetch, a bad set's own error is
  // returned.
  if (Selected_->IsReadOnly(c)) return Err(ErrMboxReadOnly);
  auto msgs = viewSet(set, uid);
  if (!msgs) return Err(msgs.error());
  if (!*msgs) return EmptyStoreIter();
  auto it = Selected_->GetStoreIter(c, **msgs, op, flags, uid, silent);
  if (it.err) return Err(it.err);
  if (!it.value) return Err(ErrImapSyntaxError);
  return ViewStoreIter(std::move(it.value), view_.snapshot());
}

}  // namespace mailengine::mbox
