// The session record, its life, folder names and the folder operations.
#include "mailengine/mbox/mbox.h"

#include <algorithm>
#include <cctype>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "mailengine/mbox/names.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/mailstorage/shared_folders.h"

namespace mailengine::mbox {

using commerr::Err;
using commerr::Trace;
using namespace osteltypes;

namespace {

// Implements the MBox session record: opening a mailbox by address, closing it, checking folder
// names, and the IMAP folder operations. New splits the address, opens the INBOX object and the
// subscription object through the domain's storage, and reads the separator; Close releases them.
// Every operation that takes a name first passes it through checkedName, and most also pass it
// through existingName, before touching the storage. Selected_ and view_ change together:
// closeSelected clears both, SelectFolder fills both from the folder's current state, and Updates
// moves view_ forward only after every reading has succeeded. The INBOX object is shared by
// Selected_ and by openFolder's callers, so within this file only Close closes it.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

Result<std::string> ReadPathSep(const Context& c) {
  std::string sep;
  Error panic =
      noerrors::PanicToError([&] { sep = ctx_funcs::GetCtxParams(c)->IMAP->PathSep.MustGet(c); });
  if (panic) return Err(panic);
  // An empty setting would leave no way to split names; the default applies.
  if (sep.empty()) return std::string(1, '.');
  return sep;
}

}  // namespace

Result<std::unique_ptr<MBox>> MBox::New(const Context& c, const std::string& address) {
  std::unique_ptr<MBox> m(new MBox());
  m->email_ = address;
  std::string lower = helpers::utf8::ToLower(address);
  size_t at = lower.find('@');
  if (at == std::string::npos) return Err(ErrMboxAddressWithoutAt);
  m->Lp_ = lower.substr(0, at);
  std::string rest = lower.substr(at + 1);
  m->Dom_ = rest.substr(0, rest.find('@'));

  auto inbox = plugins::actions::mailstorage::GetInbox(c, m->Lp_, m->Dom_);
  if (!inbox) return Err(inbox.error());
  // A storage that succeeds but hands back no object is still treated as a failure.
  if (!*inbox) return Err(ErrImapMailboxOsError);
  m->Inbox_ = *inbox;
  auto sub = m->Inbox_->GetSubscription(c);
  if (!sub || !*sub) {
    Error err = sub ? ErrImapMailboxOsError : sub.error();
    // Close releases the INBOX object that is already held; a subscription call that succeeds but
    // returns null is reported as ErrImapMailboxOsError.
    m->Close(c);
    return Err(err);
  }
  m->subscription_ = *sub;
  auto sep = ReadPathSep(c);
  if (!sep) {
    m->Close(c);
    return Err(sep.error());
  }
  m->pathSep_ = *sep;
  return m;
}

MBox::~MBox() = default;

void MBox::Close(const Context& c) {
  // The selected folder is closed here only when it is not the INBOX object, which the branch
  // below closes exactly once.
  if (Selected_ && Selected_ != Inbox_) {
    if (Error err = Selected_->Close(c)) journal::Debug(c, err);
  }
  // Every pointer is reset, so a second Close finds nothing left to close.
  Selected_.reset();
  if (subscription_) {
    if (Error err = subscription_->Close(c)) journal::Debug(c, err);
    subscription_.reset();
  }
  if (Inbox_) {
    if (Error err = Inbox_->Close(c)) journal::Debug(c, err);
    Inbox_.reset();
  }
}

std::string MBox::NormalizeFolderName(std::string_view name) const {
  return NormalizeName(name, pathSep_);
}

Result<std::string> MBox::checkedName(const std::string& name) const {
  std::string n = NormalizeFolderName(name);
  std::string fault = NameFault(n, pathSep_);
  // Separators at the ends are trimmed, so a name of separators alone is left empty.
  if (n.empty() && !name.empty())
    fault = "Name is only the hierarchy separator " + ImapQuoted(pathSep_);
  // With separator ".", the name "..." normalises to empty and fails with
  // ErrImapMailboxInvalidName wrapped around the separator text; an empty input is left for
  // NameFault to judge.
  if (!fault.empty()) return Err(commerr::Wrap(ErrImapMailboxInvalidName, fault));
  return n;
}

std::string InvalidNameFault(const Error& e) {
  // Walks the wrap chain, untracing each link, and returns the text of the link that wraps
  // ErrImapMailboxInvalidName directly, which is the wrapper checkedName builds; a chain without
  // such a link gives an empty string.
  for (Error cur = commerr::UnTrace(e); cur; cur = commerr::UnTrace(cur.impl()->Unwrap()))
    if (cur.impl()->Unwrap() == ErrImapMailboxInvalidName) return cur.Text();
  return {};
}

std::string MBox::sharedRoot(const Context& c) const {
  std::string root = plugins::actions::mailstorage::GetSharedFolderRoot(c, Dom_);
  if (root.empty()) return {};
  // Converted to modified UTF-7 so that it compares equal with IMAP folder names in the checks and
  // in LIST.
  return helpers::ToImap4Utf7(root);
}

Error MBox::checkNotSharedRoot(const Context& c, const std::string& name) const {
  std::string root = sharedRoot(c);
  if (!root.empty() && root == name) return Trace(ErrImapMailboxSharedFolderRoot);
  return {};
}

Error MBox::checkExists(const Context& c, const std::string& name) {
  // INBOX is never in the storage's list, so it counts as existing without a lookup.
  if (name == "INBOX") return {};
  auto list = Inbox_->ListFolders(c);
  if (!list) return Trace(list.error());
  if (!Contains(*list, name)) return Trace(ErrImapMailboxNameDoesNotExists);
  return {};
}

Result<std::string> MBox::existingName(const Context& c, const std::string& name) {
  auto n = checkedName(name);
  if (!n) return Err(n.error());
  if (Error err = checkNotSharedRoot(c, *n)) return Err(err);
  if (Error err = checkExists(c, *n)) return Err(err);
  return n;
}

Result<FolderPtr> MBox::openFolder(const Context& c, const std::string& name) {
  // INBOX yields the shared INBOX object, which releaseFolder later leaves open.
  if (name == "INBOX") return Inbox_;
  auto f = Inbox_->GetFolder(c, name);
  if (!f) return Err(f.error());
  if (!*f) return Err(ErrImapMailboxOsError);
  return f;
}

void MBox::releaseFolder(const Context& c, const FolderPtr& f) {
  if (!f || f == Inbox_) return;
  if (Error err = f->Close(c)) journal::Debug(c, err);
}

Error MBox::closeSelected(const Context& c) {
  // Selected_ is cleared and the view emptied before the close, so a failed close still leaves
  // nothing selected and drops the old numbering.
  FolderPtr sel = std::move(Selected_);
  Selected_.reset();
  view_.Reset(std::make_shared<const UidRuns>());
  if (sel && sel != Inbox_) {
    if (Error err = sel->Close(c)) return Trace(err);
  }
  return {};
}

Error MBox::AddFolder(const Context& c, const std::string& name) {
  auto n = checkedName(name);
  if (!n) return Trace(n.error());
  auto list = Inbox_->ListFolders(c);
  if (!list) return Trace(list.error());
  // INBOX counts as already existing even though the storage list leaves it out.
  if (*n == "INBOX" || Contains(*list, *n)) return Trace(ErrImapMailboxNameExists);
  // Every missing ancestor first, then the folder itself.
  std::vector<std::string> parts = SplitName(*n, pathSep_);
  // For "Work.2024.Q1" the storage is asked for Work, then Work.2024, then Work.2024.Q1, including
  // levels that already exist; a failure stops at that level and keeps every level made before it.
  for (size_t k = 1; k <= parts.size(); ++k) {
    if (Error err = Inbox_->AddFolder(c, JoinName(parts, k, pathSep_))) return Trace(err);
  }
  return {};
}

Error MBox::RemoveFolder(const Context& c, const std::string& name) {
  auto n = checkedName(name);
  if (!n) return Trace(n.error());
  auto sys = Inbox_->GetSystemFolders(c);
  if (!sys) return Trace(sys.error());
  // INBOX and the system folders are refused before the shared root or the folder list is read.
  if (Contains(*sys, *n) || *n == "INBOX") return Trace(ErrImapMailboxSystemFolder);
  if (Error err = checkNotSharedRoot(c, *n)) return err;
  auto list = Inbox_->ListFolders(c);
  if (!list) return Trace(list.error());
  if (!Contains(*list, *n)) return Trace(ErrImapMailboxNameDoesNotExists);
  // A listed folder that begins with the name and a separator, such as Work.2024 for Work, blocks
  // the removal, so subfolders must be removed first.
  const std::string below = *n + pathSep_;
  const std::string inside = pathSep_ + *n + pathSep_;
  for (const auto& f : *list) {
    if (HasPrefix(f, below) || f.find(inside) != std::string::npos)
      return Trace(ErrImapMailboxHasSubfolder);
  }
  auto f = Inbox_->GetFolder(c, *n);
  if (!f) return Trace(f.error());
  if (!*f) return Trace(ErrImapMailboxOsError);
  auto count = (*f)->GetCurrentMsgCount(c);
  // The folder is closed before either result is checked, so the object opened for the count is
  // released on every path; a count error is reported ahead of a close error.
  Error close_err = (*f)->Close(c);
  if (!count) return Trace(count.error());
  if (close_err) return Trace(close_err);
  if (*count > 0) return Trace(ErrImapMailboxNotEmpty);
  // A selected folder is closed and deselected before the storage removes it, so the session is
  // left with nothing selected.
  if (Selected_ && Selected_->GetName(c) == *n) {
    if (Error err = closeSelected(c)) return err;
  }
  if (Error err = Inbox_->RemoveFolder(c, *n)) return Trace(err);
  return {};
}

Error MBox::RenameFolder(const Context& c, const std::string& old_name,
                         const std::string& new_name) {
  auto from = checkedName(old_name);
  if (!from) return Trace(from.error());
  auto to = checkedName(new_name);
  if (!to) return Trace(to.error());
  std::string root = sharedRoot(c);
  // The shared root may be neither the source nor the target of a rename.
  if (!root.empty() && (root == *from || root == *to)) return Trace(ErrImapMailboxSharedFolderRoot);
  auto sys = Inbox_->GetSystemFolders(c);
  if (!sys) return Trace(sys.error());
  if (Contains(*sys, *from) || *from == "INBOX") return Trace(ErrImapMailboxSystemFolder);
  auto list = Inbox_->ListFolders(c);
  if (!list) return Trace(list.error());
  if (!Contains(*list, *from)) return Trace(ErrImapMailboxNameDoesNotExists);
  // A target equal to the source is refused as already existing, and so is INBOX.
  if (*to == "INBOX" || Contains(*list, *to) || *to == *from)
    return Trace(ErrImapMailboxNameExists);

  // A rename keeps the messages and their UIDs: the session's numbering goes on.
  const SessionView view = view_;
  // view was copied above because closeSelected empties view_; reselect puts that copy back.
  std::vector<std::string> to_parts = SplitName(*to, pathSep_);
  // Renaming INBOX.Work (2 parts) to Old.Work: INBOX.Work.2024 splits into 3 parts, its first 2
  // are dropped, and 2024 is appended to Old and Work, giving Old.Work.2024.
  const size_t from_len = SplitName(*from, pathSep_).size();
  const std::string below = *from + pathSep_;
  // Subfolders are renamed one at a time before their parent; if one fails, the loop stops and the
  // ones already renamed stay under their new names.
  for (const auto& f : *list) {
    if (!HasPrefix(f, below)) continue;
    std::vector<std::string> parts = to_parts;
    std::vector<std::string> tail = SplitName(f, pathSep_);
    parts.insert(parts.end(), tail.begin() + static_cast<ptrdiff_t>(from_len), tail.end());
    std::string renamed = JoinName(parts, parts.size(), pathSep_);
    bool was_selected = Selected_ && Selected_->GetName(c) == f;
    // A selected subfolder is closed before the storage renames it and is opened again under its
    // new name, keeping the session's numbering.
    if (was_selected) {
      if (Error err = closeSelected(c)) return err;
    }
    if (Error err = Inbox_->RenameFolder(c, f, renamed)) return Trace(err);
    if (was_selected) {
      if (Error err = reselect(c, renamed, view)) return err;
    }
  }
  bool was_selected = Selected_ && Selected_->GetName(c) == *from;
  if (was_selected) {
    if (Error err = closeSelected(c)) return err;
  }
  // Ancestors of the target are requested for every level except the last, which the rename itself
  // creates; Old.Work therefore asks for Old.
  for (size_t k = 1; k < to_parts.size(); ++k) {
    if (Error err = Inbox_->AddFolder(c, JoinName(to_parts, k, pathSep_))) return Trace(err);
  }
  if (Error err = Inbox_->RenameFolder(c, *from, *to)) return Trace(err);
  if (was_selected) {
    if (Error err = reselect(c, *to, view)) return err;
  }
  return {};
}

Error MBox::reselect(const Context& c, const std::string& name, const SessionView& view) {
  // A new folder object is opened for the new name, and the saved view is restored so that the
  // sequence numbers the client holds still apply.
  auto reopened = Inbox_->GetFolder(c, name);
  if (!reopened) return Trace(reopened.error());
  if (!*reopened) return Trace(ErrImapMailboxOsError);
  Selected_ = *reopened;
  view_ = view;
  return {};
}

Error MBox::SubscribeFolder(const Context& c, const std::string& name) {
  auto n = checkedName(name);
  if (!n) return Trace(n.error());
  // INBOX passes the existence check and can be subscribed; a name that is already subscribed is
  // refused rather than added a second time.
  if (Error err = checkExists(c, *n)) return err;
  auto subs = subscription_->Subscribed(c);
  if (!subs) return Trace(subs.error());
  if (Contains(*subs, *n)) return Trace(ErrImapMailboxAlreadySubscribed);
  if (Error err = subscription_->Subscribe(c, *n)) return Trace(err);
  return {};
}

Error MBox::UnsubscribeFolder(const Context& c, const std::string& name) {
  auto n = checkedName(name);
  if (!n) return Trace(n.error());
  auto sys = Inbox_->GetSystemFolders(c);
  if (!sys) return Trace(sys.error());
  // INBOX and the system folders cannot be unsubscribed through this call.
  if (Contains(*sys, *n) || *n == "INBOX") return Trace(ErrImapMailboxSystemFolder);
  if (Error err = checkExists(c, *n)) return err;
  auto subs = subscription_->Subscribed(c);
  if (!subs) return Trace(subs.error());
  if (!Contains(*subs, *n)) return Trace(ErrImapMailboxNotSubscribed);
  if (Error err = subscription_->Unsubscribe(c, *n)) return Trace(err);
  return {};
}

Result<ImapMboxInfo> MBox::SelectFolder(const Context& c, const std::string& name,
                                        bool keep_recent) {
  auto n = existingName(c, name);
  if (!n) return Err(n.error());
  // The old selection is dropped first, so any failure below leaves nothing selected.
  if (Error err = closeSelected(c)) return Err(err);
  // INBOX selects the shared INBOX object rather than opening a new one.
  if (helpers::utf8::ToLower(*n) == "inbox") {
    Selected_ = Inbox_;
  } else {
    auto f = Inbox_->GetFolder(c, *n);
    if (!f) return Err(f.error());
    if (!*f) return Err(ErrImapMailboxOsError);
    Selected_ = *f;
  }
  // A SELECT that fails leaves no folder selected (RFC 3501 section 6.3.1).
  auto failed = [&](const Error& err) -> Result<ImapMboxInfo> {
    if (Error e = closeSelected(c)) journal::Debug(c, e);
    return Err(err);
  };
  // Every selection starts read-write; ExamineFolder switches it to read-only afterwards.
  if (Error err = Selected_->SetReadOnly(c, false)) return failed(err);
  auto st = currentState(c);
  if (!st) return failed(st.error());
  // The session's numbering starts afresh from the folder's current UIDs.
  view_.Reset(std::move(st->Uids));
  auto info = getInfo(c, *st, keep_recent);
  if (!info) return failed(info.error());
  return info;
}

Result<ImapMboxInfo> MBox::ExamineFolder(const Context& c, const std::string& name) {
  // EXAMINE is a SELECT with keep_recent set, followed by the switch to read-only; the SELECT
  // figures are returned unchanged.
  auto info = SelectFolder(c, name, true);
  if (!info) return Err(info.error());
  if (Error err = Selected_->SetReadOnly(c, true)) return Err(err);
  return info;
}

Result<ImapMboxInfo> MBox::getInfo(const Context& c, const ImapFolderState& st,
                                   bool keep_recent, bool unseen) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  ImapMboxInfo info;
  info.Uidvalidity = st.Uidvalidity;
  // EXISTS is the count of the session view, which can still hold messages another session
  // expunged and this session has not yet been told of; it is not the storage's count.
  info.Exists = view_.size();
  info.Uidnext = st.Uidnext;
  if (unseen) {
    auto first = Selected_->GetFirstUnseenNum(c);
    if (!first) return Err(first.error());
    // The UID of the first unseen message is turned into its sequence number in the session's
    // view.
    info.Unseen = view_.snapshot()->NumOf(first->uid);
  }
  auto recent = Selected_->CheckRecent(c, keep_recent);
  if (!recent) return Err(recent.error());
  // With Exists at 3 and the storage counting 4 recent messages, 3 is reported.
  info.Recent = std::min<uint64_t>(*recent, info.Exists);
  return info;
}

Result<ImapFolderState> MBox::currentState(const Context& c) {
  auto st = Selected_->GetState(c);
  if (!st) return Err(st.error());
  // An absent UID set is replaced by an empty one, so callers can dereference Uids without a
  // check.
  if (!st->Uids) st->Uids = std::make_shared<const UidRuns>();
  return st;
}

Result<FolderUpdate> MBox::Updates(const Context& c, bool may_expunge) {
  if (!Selected_) return Err(ErrImapMailboxNameDoesNotExists);
  // Asked after every command: one reading of the folder, which a storage may answer from
  // memory while nothing changed it.
  auto st = currentState(c);
  if (!st) return Err(st.error());
  // Every reading that may fail comes before the view changes: the view changes only with
  // an update the client is told, or the numbers it uses would part from the session's.
  auto info = getInfo(c, *st, false, false);
  if (!info) return Err(info.error());
  FolderUpdate up;
  // Without may_expunge the view keeps removed messages, so the sequence numbers the client holds
  // stay valid.
  if (may_expunge) up.Expunged = view_.Expunge(*st->Uids);
  up.NewMessages = view_.Grow(*st->Uids);
  up.Info = *info;
  // getInfo counted the view before the expunges and the growth, so Exists is taken again after
  // them.
  up.Info.Exists = view_.size();
  // A storage may count as recent a message added after the state was read, which the
  // session is not told of yet; RECENT never names more messages than EXISTS.
  up.Info.Recent = std::min(up.Info.Recent, up.Info.Exists);
  return up;
}

Result<FolderUpdate> MBox::SelectedNoop(const Context& c) { return Updates(c, true); }

Result<ImapMboxInfo> MBox::FolderStatus(const Context& c, const std::string& name,
                                        const std::vector<std::string>& items) {
  auto n = existingName(c, name);
  if (!n) return Err(n.error());
  // INBOX comes back as the shared object; any other folder is opened here and released below on
  // every path.
  auto f = openFolder(c, *n);
  if (!f) return Err(f.error());
  FolderPtr folder = *f;
  ImapMboxInfo info;
  auto fill = [&](const std::string& item) -> Error {
    auto put = [](auto r, uint64_t& field) -> Error {
      if (!r) return Trace(r.error());
      field = static_cast<uint64_t>(*r);
      return {};
    };
    // MESSAGES is the storage's count rather than a session view's count, since the folder need
    // not be selected.
    if (item == "MESSAGES") return put(folder->GetCurrentMsgCount(c), info.Exists);
    // RECENT is read with keep_recent set, so a STATUS request leaves the folder's recent state
    // unchanged.
    if (item == "RECENT") return put(folder->CheckRecent(c, true), info.Recent);
    if (item == "UIDNEXT") return put(folder->GetUidNext(c), info.Uidnext);
    if (item == "UIDVALIDITY") return put(folder->GetUidValidity(c), info.Uidvalidity);
    if (item == "UNSEEN") return put(folder->GetUnseenCount(c), info.Unseen);
    if (item == "DELETED")
      return put(plugins::actions::mailstorage::GetDelMsgCount(c, Lp_, Dom_, folder->GetName(c)),
                 info.Deleted);
    if (item == "SIZE") return put(folder->GetUsage(c), info.Size);
    return {};
  };
  Error err;
  for (const auto& item : items) {
    // The first item that fails stops the loop, and the figures read before it are dropped along
    // with the error.
    if ((err = fill(item))) break;
  }
  releaseFolder(c, folder);
  if (err) return Err(err);
  return info;
}

Result<std::vector<std::string>> MBox::ListMboxFolders(const Context& c) {
  // The storage list is returned as it stands, without INBOX and without the name checks the other
  // operations apply.
  auto list = Inbox_->ListFolders(c);
  if (!list) return Err(list.error());
  return list;
}

}  // namespace mailengine::mbox
