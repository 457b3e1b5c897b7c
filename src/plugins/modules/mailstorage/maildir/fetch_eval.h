// FETCH and SEARCH over a Maildir folder, evaluated in memory from the folder index and the
// message files; the item and criteria texts are read by the shared IMAP grammar. Also the
// ENVELOPE and body-structure texts that the folder index caches.
#pragma once

#include <memory>
#include <string>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/maildir/folder.h"

namespace plugins::modules::mailstorage::maildir {

// "fetch iter. msg errro": a message file that could not be read while the FETCH ran.
extern const commerr::Error ErrFetchIterMsg;

// "zero uid"
extern const commerr::Error ErrZeroUid;

std::string EnvelopeText(const ctx::Context& c, osteltypes::ImapMessageHeader& h);
// The BODY text (extended false) or BODYSTRUCTURE text (extended true) of an entity.
std::string BodyStructText(const ctx::Context& c, osteltypes::ImapMessage& m, bool extended);

// The header fields SEARCH can answer from the index (Bcc, Cc, From, Subject, To), each
// value decoded and lower-cased as SEARCH compares it, packed for the index.
std::string SearchFieldsOf(osteltypes::ImapMessageHeader& h);

// items is the FETCH item text; a folder opened read-only sets no \Seen.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapFetchIter>> NewFetchIter(
    const ctx::Context& c, const std::shared_ptr<Folder>& folder, const osteltypes::ImapMsgSet& set,
    const std::string& items, bool uid);
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapSearchIter>> NewSearchIter(
    const ctx::Context& c, const std::shared_ptr<Folder>& folder, const std::string& criteria,
    bool uid);

// Brings the "path" of a message up to date when another session renamed its file (a flag
// change); false when the message has no file in cur any more.
bool RefreshPath(Folder& folder, osteltypes::ImapMsgInfo& info);

// read() over the message's file as it is now: the path is brought up to date first when
// look_first is set, and after a failure, after which read() runs again (three times in
// all): other sessions may have renamed the file meanwhile, even away and back to the same
// name. ErrMessageGone when the file left cur.
template <class Read>
auto ReadFresh(Folder& folder, osteltypes::ImapMsgInfo& info, bool look_first, Read read)
    -> decltype(read()) {
  if (look_first && !RefreshPath(folder, info)) return commerr::Err(ErrMessageGone);
  for (int attempt = 0;; ++attempt) {
    auto r = read();
    if (r || commerr::Is(r.error(), ErrMessageGone)) return r;
    if (!RefreshPath(folder, info)) return commerr::Err(ErrMessageGone);
    if (attempt == 2) return r;
  }
}

}  // namespace plugins::modules::mailstorage::maildir
