// The transaction helper the index's files share.
#pragma once

#include <sqlite3.h>

#include "libs/commerr/error.h"
#include "libs/sqlite/db.h"

namespace plugins::modules::mailstorage::maildir {

// Runs fn inside a savepoint that is released on success and rolled back on failure.
// Outside a transaction it runs in a BEGIN IMMEDIATE one instead: a savepoint there would
// begin a deferred transaction, and SQLite never waits to turn a read into a write, so a
// read followed by a write would fail at once with "database is locked" whenever another
// connection writes to the folder at that moment.
template <class F>
commerr::Error InSavepoint(sqlite::Db& db, const char* name, F&& fn) {
  if (sqlite3_get_autocommit(db.handle())) {
    auto tx = sqlite::Tx::Begin(db, sqlite::Tx::Mode::kImmediate);
    if (!tx) return commerr::Trace(tx.error());
    if (commerr::Error err = fn()) return commerr::Trace(err);
    if (commerr::Error err = tx->Commit()) return commerr::Trace(err);
    return {};
  }
  auto sp = sqlite::Savepoint::Begin(db, name);
  if (!sp) return commerr::Trace(sp.error());
  if (commerr::Error err = fn()) return commerr::Trace(err);
  if (commerr::Error err = sp->Release()) return commerr::Trace(err);
  return {};
}

}  // namespace plugins::modules::mailstorage::maildir
