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

}  // namespace plugins::modules::mailstorage::maildir
