// What the FETCH and STORE iterators share: the set condition of the command, and a pooled
// connection with the transaction held open from the iterator's creation to its Close.
#pragma once

#include <memory>
#include <string>

#include "libs/osteltypes/imap.h"
#include "libs/pgsql/pool.h"
#include "libs/pgsql/tx.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::sql {

// The condition of set over m.num or m.id: "*" is the folder's message count, or UIDNEXT - 1
// for UIDs. set::kEmptyCondition when it selects nothing.
Result<std::string> SetCondition(const Context& c, Pool& p, const std::string& domain,
                                 const std::string& prefix, const std::string& name,
                                 const osteltypes::ImapMsgSet& set);

class HeldTx {
 public:
  HeldTx() = default;
  HeldTx(::pgsql::Pool::Lease lease, ::pgsql::Tx tx);
  HeldTx(HeldTx&&) = default;
  HeldTx& operator=(HeldTx&&) = default;
  // Rolled back by the transaction itself when Commit was never called.
  ~HeldTx();

  bool open() const { return tx_ != nullptr; }
  ::pgsql::Conn& conn() const { return tx_->conn(); }
  // Commits and gives the connection back; a failed commit is rolled back and its error given.
  // Nothing to do when not open.
  Error Commit(const Context& c);

 private:
  std::unique_ptr<::pgsql::Pool::Lease> lease_;
  std::unique_ptr<::pgsql::Tx> tx_;
};

}  // namespace plugins::modules::mailstorage::pgsql2::sql
