/*
 * Computes the SQL condition that selects the messages of an IMAP message set, and implements
 * HeldTx, which owns a pooled connection together with an open transaction on it until Commit or
 * destruction. Commit and the destructor both drop the transaction before the lease, so the
 * transaction is ended while its connection is still held.
 */
#include "plugins/modules/mailstorage/pgsql2/sql/held_tx.h"

#include "libs/journal/journal.h"
#include "libs/pgsql/errors.h"
#include "plugins/modules/mailstorage/pgsql2/set/set.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

using commerr::Trace;

Result<std::string> SetCondition(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name,
                                 const osteltypes::ImapMsgSet& set) {
  auto highest = set.uids ? GetUidNext(c, p, domain, prefix, name)
                          : GetMsgCount(c, p, domain, prefix, name);
  if (!highest) return commerr::Err(Trace(highest.error()));
  // For UIDs "*" is UIDNEXT - 1, so UIDNEXT 8 gives 7, and an empty folder with UIDNEXT 1 gives 0;
  // the check keeps a 0 from wrapping. For sequence numbers it is the message count.
  uint64_t top = set.uids ? (*highest > 0 ? *highest - 1 : 0) : *highest;
  return set::NewConditionGenerator(c, set.text, top, set.uids).Condition();
}

HeldTx::HeldTx(::pgsql::Pool::Lease lease, ::pgsql::Tx tx)
    : lease_(std::make_unique<::pgsql::Pool::Lease>(std::move(lease))),
      tx_(std::make_unique<::pgsql::Tx>(std::move(tx))) {}

HeldTx::~HeldTx() {
  tx_.reset();
  lease_.reset();
}

// After a failed commit the rollback reporting ErrTxClosed is expected and stays out of the debug
// log; any other rollback error is logged, and the commit error is what is returned.
Error HeldTx::Commit(const Context& c) {
  if (!tx_) return {};
  Error err = tx_->Commit(c);
  if (err) {
    Error rb = tx_->Rollback(c);
    if (rb && !commerr::Is(rb, ::pgsql::ErrTxClosed)) journal::Debug(c, Trace(rb));
  }
  tx_.reset();
  lease_.reset();
  return err ? Trace(err) : Error{};
}

}  // namespace plugins::modules::mailstorage::pgsql2::sql
