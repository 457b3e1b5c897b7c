// The two small files of a mailbox beside its INBOX index: the subscribed folder names and
// the daily counters of sent mail. Each open returns a connection its caller owns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/sqlite/db.h"

namespace plugins::modules::mailstorage::maildir {

using commerr::Error;
using commerr::Result;

// "unknown count type": only "internal_count" and "external_count" name a counter.
extern const Error ErrUnknownCountType;

// A connection to a mailbox's subscription file and the identity of the file it has open
// (known only when the path named the same file before and after the open).
struct SubscriptionDb {
  std::unique_ptr<sqlite::Db> db;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool reusable = false;
};

// Opening a mailbox opens its subscriptions: a connection that a closed subscription
// handed back (putSubscriptionDB) serves the next open of the same file, without reading
// the schema again, while the file at the path is the one it holds open.
Result<SubscriptionDb> getSubscriptionDB(const ctx::Context& c, const std::string& inbox_dir);
// Keeps the connection for the next open of its file when it is outside any transaction
// and its file is known; closes it otherwise.
Error putSubscriptionDB(SubscriptionDb conn);
Error subscribeFolder(sqlite::Db& db, const std::string& name);
// Removes every row of that name; a name not stored is no error.
Error unsubscribeFolder(sqlite::Db& db, const std::string& name);
// In insertion order, duplicates included.
Result<std::vector<std::string>> getSubscribedFolders(sqlite::Db& db);

// Opens the counter file, making its single row (0, 0) when the table is empty.
Result<std::unique_ptr<sqlite::Db>> getDailySentMsgCountDB(const ctx::Context& c,
                                                          const std::string& inbox_dir);
// Raises the counters of the mailbox whose INBOX directory is inbox_dir (made when missing)
// by the two amounts, through a connection kept open per counter file: mail from a local
// sender must not open, check and close the file every time. A kept connection is used
// only while the file at its path is still the one it opened and is let go after a
// minute without use. Amounts of callers that overlap are committed together.
Error incKeptDSMC(const ctx::Context& c, const std::string& inbox_dir, int64_t internal_count,
                  int64_t external_count);
Error resetDSMC(sqlite::Db& db);
Error incDSMC(sqlite::Db& db, int64_t internal_count, int64_t external_count);
Result<int64_t> getDSMC(sqlite::Db& db, const std::string& count_type);

}  // namespace plugins::modules::mailstorage::maildir
