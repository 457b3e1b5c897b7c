// Spool files of the SQLite queue store: one file per queued copy in the "spool" folder
// of the queue root, named by 32 random hex digits, and the reader-writer over one file.
//
// A new spool file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and is
// complete only once Close succeeded: Close flushes the file and its directory entry to
// stable storage, so a copy is durable before its entry row is written. A new file whose
// writer is dropped without Close is removed.
#pragma once

#include <memory>
#include <string>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/message_rw.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

// The spool folder of a queue root, cleaned ("spool" for an empty root).
std::string SpoolDir(const std::string& queue_dir);
// SMTPQueueDir from the settings database, under the store's settings root.
commerr::Result<std::string> QueueDir(const ctx::Context& c, const std::string& root);

// A new spool file in the spool folder of the root's SMTPQueueDir (the folder is made,
// 0700, when missing): position 0, no flags.
commerr::Result<std::shared_ptr<osteltypes::MessageReaderWriter>> NewMsgReaderWriter(
    const ctx::Context& c, const std::string& root);
// The same in a given spool folder. With sync_dir false, Close makes only the content
// durable: the caller makes its name durable (durable::SyncNewNames) before a row may name it.
commerr::Result<std::shared_ptr<osteltypes::MessageReaderWriter>> NewSpoolFile(
    const std::string& spool_dir, bool sync_dir = true);
// The existing spool file at path (never created; symbolic links are not followed),
// reporting name as its bare name.
commerr::Result<std::shared_ptr<osteltypes::MessageReaderWriter>> NewFileReaderWriter(
    const ctx::Context& c, const std::string& path, const std::string& name);

}  // namespace plugins::modules::smtpqueue::sqlitefiles
