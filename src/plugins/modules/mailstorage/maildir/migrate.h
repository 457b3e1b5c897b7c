// The schemas of the storage's three SQLite files (folder index, subscriptions, daily
// counters), each a set of numbered SQL files run by the shared migration runner.
#pragma once

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/sqlite/db.h"

namespace plugins::modules::mailstorage::maildir {

enum class Schema { kIndex, kSubscription, kDailyCount };

// Brings the file's schema to the newest version. A file that is current costs one read of
// its version row; only a file with pending versions takes the write lock.
commerr::Error Migrate(const ctx::Context& c, sqlite::Db& db, Schema schema);

// Keeps the file's write-ahead log in place (emptied) when its last connection closes:
// otherwise each open of a folder nobody holds makes a new log file, and making files
// is what an open costs most. Called on every connection the storage opens.
void KeepLogFile(sqlite::Db& db);

}  // namespace plugins::modules::mailstorage::maildir
