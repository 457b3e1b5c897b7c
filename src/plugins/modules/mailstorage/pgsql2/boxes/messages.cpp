/*
 * Carries out the message operations that folder objects hand over, each working on the table set
 * named by a FolderData and wrapping every failure with Trace. AddMsg reads the message once,
 * analyses the bytes and passes them with the analysis to a single sql::AddMsg call. CopyTo gets
 * the destination's FolderData through MessageFolder, turns the IMAP set into an SQL condition and
 * leaves the quota check to sql::ImapCopyMessageSet. Expunge first copies recovery candidates into
 * the recovery folder through self.CopyTo and only then deletes; the last three functions read
 * stored texts by UID.
 */
#include "plugins/modules/mailstorage/pgsql2/boxes/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/imap_utf7.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/imap_errors.h"
#include "libs/osteltypes/io.h"
#include "plugins/modules/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"
#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

namespace plugins::modules::mailstorage::pgsql2::boxes::messages {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using commerr::Trace;
using ctx::Context;
using osteltypes::ImapFolder;
using osteltypes::ImapMsgInfo;
using osteltypes::ImapNumUid;

// "destination is no folder of this storage"
const Error errForeignFolder = commerr::New("destination is no folder of this storage");

Result<std::shared_ptr<osteltypes::MessageReaderWriter>> NewReaderWriter(const Context& c) {
  return helpers::NewBytesReaderWriter(c);
}

Result<std::string> AddMsg(const Context& c, const FolderData& f,
                           const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                           osteltypes::TimePoint internalDate,
                           const osteltypes::DeliveryMark* mark) {
  // A null reader fails before any flag or byte is read.
  if (!rw) return Err(Trace(commerr::New("no message")));
  std::vector<std::string> flags;
  // A flag with an empty name is never created.
  for (const auto& n : rw->GetFlags())
    if (!n.empty()) flags.push_back(n);
  // Rounds the internal date down to whole Unix seconds, e.g. 1709253000.7 s is stored as
  // 1709253000.
  const int64_t dateTs =
      std::chrono::floor<std::chrono::seconds>(internalDate).time_since_epoch().count();
  // Rewinds so that the read below starts at the first byte of the message.
  if (auto p = rw->Seek(0, osteltypes::kSeekStart); !p) return Err(Trace(p.error()));
  // Read once: the analysis looks at these bytes and the store takes them over.
  auto bytes = rw->ReadAll();
  if (!bytes) return Err(Trace(bytes.error()));
  auto a = imap_tools::Analyse(c, rw, *bytes);
  if (!a) return Err(Trace(a.error()));
  // The size is asked of the reader after the read and is stored as the message size.
  auto size = rw->Size();
  if (!size) return Err(Trace(size.error()));
  // The bytes are moved into the call, so *bytes must not be used after it.
  if (Error err = sql::AddMsg(c, *f.pools, f.domain, f.prefix, f.name, dateTs, *size, flags,
                              a->textParts, a->headers.paths, a->headers.rows, a->envelope, a->body,
                              a->bodystructure, std::move(*bytes), mark, &f.email))
    return Err(Trace(err));
  // On success the result is an empty string.
  return std::string();
}

Error CopyTo(const Context& c, ImapFolder& self, const FolderData& f,
             const osteltypes::ImapMsgSet& set, int64_t quota, int64_t usage, int64_t trashQuota,
             const std::shared_ptr<ImapFolder>& dest) {
  // A destination of another storage fails here, before any query runs.
  auto* destOps = dynamic_cast<MessageFolder*>(dest.get());
  if (!destOps) return Trace(errForeignFolder);
  const FolderData d = destOps->Data();
  // Bounds '*' in the set: with UIDs the top is UidNext minus one, e.g. UidNext 8 gives 7; with
  // sequence numbers it is the count, e.g. 5 messages give 5.
  auto highest = set.uids ? sql::GetUidNext(c, *f.pools, f.domain, f.prefix, f.name)
                          : sql::GetMsgCount(c, *f.pools, f.domain, f.prefix, f.name);
  if (!highest) return Trace(highest.error());
  uint64_t top = set.uids ? *highest - 1 : *highest;
  std::string cond = set::NewConditionGenerator(c, set.text, top, set.uids).Condition();
  // The default folders are read before the empty check, so a failure here is reported even for a
  // set that matches nothing.
  auto dirs = self.GetIMAPDefaultFolders(c);
  if (!dirs) return Trace(dirs.error());
  // A set that matches nothing is logged and succeeds without touching the database.
  if (cond == set::kEmptyCondition) {
    journal::Debug(c, fmt::format("IMAP COPY. Condition list is empty. MAILBOX: {} SRC_FOLDER: "
                                  "{}, UID: {},  SET: {}",
                                  f.email, helpers::FromImap4Utf7(f.name), set.uids, set.text));
    return {};
  }
  auto r = sql::ImapCopyMessageSet(c, *f.pools, f.domain, f.prefix, d.prefix, f.name, d.name,
                                   usage, quota, trashQuota,
                                   helpers::ToImap4Utf7((*dirs)["Trash"]), cond, d.shared,
                                   d.recovery);
  if (!r) return Trace(r.error());
  // A result of 1 from the copy means the quota would be exceeded; then nothing is copied.
  if (*r == 1) return osteltypes::ErrImapUserQuotaExceeded;
  return {};
}

Result<std::vector<ImapNumUid>> Expunge(const Context& c, ImapFolder& self,
                                        MessageFolder& selfData) {
  const FolderData f = selfData.Data();
  auto enabled = tools::IsRecoveryEnabled(c, f.sdbPluginRoot, f.domain);
  if (!enabled) return Err(Trace(enabled.error()));
  // The recovery folder's own messages have nowhere further to go.
  if (*enabled && !f.recovery) {
    auto uids = sql::RecoveryCandidates(c, *f.pools, f.domain, f.prefix, f.name);
    if (!uids) return Err(Trace(uids.error()));
    if (!uids->empty()) {
      auto rec = selfData.RecoveryFolder(c);
      if (!rec) return Err(Trace(rec.error()));
      // The candidates are passed as UIDs, with quota, usage and trash quota all zero.
      if (Error err = self.CopyTo(c, {*uids, true}, 0, 0, 0, *rec)) return Err(Trace(err));
    }
  }
  // Runs only after the copy succeeded, so a failed copy leaves every message in place.
  auto rows = sql::ExpungeFolder(c, *f.pools, f.domain, f.prefix, f.name);
  if (!rows) return Err(Trace(rows.error()));
  return rows;
}

Result<osteltypes::ImapBodyTexts> BodyTexts(const Context& c, const FolderData& f,
                                            const ImapMsgInfo& info) {
  auto b = sql::GetMsgBodyStruct(c, *f.pools, f.domain, f.prefix, info.Uid);
  if (!b) return Err(Trace(b.error()));
  return osteltypes::ImapBodyTexts{std::move(b->Struct), std::move(b->StructExt)};
}

Result<std::string> Envelope(const Context& c, const FolderData& f, const ImapMsgInfo& info) {
  auto e = sql::GetMsgEnvel(c, *f.pools, f.domain, f.prefix, info.Uid);
  if (!e) return Err(Trace(e.error()));
  return e;
}

Result<osteltypes::TimePoint> Time(const Context& c, const FolderData& f, const ImapMsgInfo& info) {
  auto t = sql::GetMsgTimestamp(c, *f.pools, f.domain, f.prefix, info.Uid);
  if (!t) return Err(Trace(t.error()));
  // Only whole seconds were stored, so any sub-second part of the original date is not restored.
  return osteltypes::TimePoint(std::chrono::seconds(*t));
}

}  // namespace plugins::modules::mailstorage::pgsql2::boxes::messages
