// STORE on the PostgreSQL storage: one transaction per command, from the iterator's creation
// to its Close. The flag names become ids inside it (a new keyword is created there, so a
// STORE that fails creates none; new names in one order, so two STOREs never wait on each
// other's), then one statement changes every selected message whose set of flags changes,
// locking their rows in message order. A transaction that the server ends to break a
// deadlock runs again before the iterator is handed out.
#pragma once

#include <memory>
#include <string>

#include "libs/osteltypes/imap.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"

namespace plugins::modules::mailstorage::pgsql2::store {

struct Folder {
  std::string name, prefix, domain;
  pool::Pool* pools = nullptr;
};

// op: "" (replace), "+" or "-"; flags separated by blanks. A set that selects nothing gives
// an iterator that yields nothing and begins no transaction.
osteltypes::ValueAndError<std::shared_ptr<osteltypes::ImapStoreFlagsIter>> NewStoreFlagsIter(
    const ctx::Context& c, const Folder& f, const osteltypes::ImapMsgSet& set,
    const std::string& op, const std::string& flags, bool uid, bool silent);

}  // namespace plugins::modules::mailstorage::pgsql2::store
