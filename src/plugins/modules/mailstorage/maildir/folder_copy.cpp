// Copying messages to another folder of any storage, through the destination's own add, as
// far as the quota lets them.
#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/message_rw.h"
#include "plugins/modules/mailstorage/maildir/folder.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Trace;

Error Folder::CopyTo(const ctx::Context& c, const osteltypes::ImapMsgSet& set, int64_t quota,
                     int64_t usage, int64_t trash_quota,
                     const std::shared_ptr<osteltypes::ImapFolder>& dest) {
  if (!dest) return Trace(ErrImapMailboxOsError);
  auto dirs = GetIMAPDefaultFolders(c);
  if (!dirs) return Trace(dirs.error());
  const std::string trash = helpers::ToImap4Utf7((*dirs)["Trash"]);
  const bool to_trash = !trash.empty() && dest->GetName(c) == trash;
  auto over = [&] { return quota > 0 && usage >= quota && !(to_trash && usage < trash_quota); };
  if (over()) return Trace(ErrImapUserQuotaExceeded);
  auto it = infoIter::New(c, set.text, *this, set.uids);
  if (!it) return Trace(it.error());
  while ((*it)->Next()) {
    if (Error e = (*it)->Failed()) return Trace(e);
    if (over()) return Trace(ErrImapUserQuotaExceeded);
    ImapMsgInfo& info = (*it)->Val();
    auto date = GetMsgTime(c, info);
    if (!date) return Trace(date.error());
    auto src = ReadFresh(*this, info, false, [&] { return GetMsgReaderWriter(c, info); });
    // Expunged by another session meanwhile: there is nothing left to copy.
    if (!src && commerr::Is(src.error(), ErrMessageGone)) continue;
    if (!src) return Trace(src.error());
    auto os_error = [&](Error e) {
      journal::Debug(c, Trace(e));
      (void)(*src)->Close();  // read only: closing loses nothing
      return Trace(ErrImapMailboxOsError);
    };
    auto out = dest->GetReaderWriterForNewMessage(c);
    if (!out) return os_error(out.error());
    // A new message that was not stored goes; one that cannot go is logged.
    auto discard = [&] {
      if (Error gone = (*out)->Destroy()) journal::Debug(c, Trace(gone));
    };
    (*out)->SetFlags((*src)->GetFlags());
    char buf[65536];
    while (true) {
      auto n = (*src)->Read(buf, sizeof buf);
      if (!n && commerr::Is(n.error(), osteltypes::ErrEOF)) break;
      Error e = !n ? n.error() : Error();
      if (!e && *n == 0) break;
      if (!e)
        if (auto w = (*out)->Write(buf, *n); !w) e = w.error();
      if (e) {
        discard();
        return os_error(e);
      }
    }
    if (Error e = (*src)->Close()) {
      discard();
      return Trace(e);
    }
    if (auto stored = dest->AddMsg(c, *out, *date); !stored) {
      discard();
      journal::Debug(c, Trace(stored.error()));
      return Trace(ErrImapMailboxOsError);
    }
    if (Error e = (*out)->Close()) journal::Debug(c, Trace(e));
    usage += info.Size / 1024;
  }
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
