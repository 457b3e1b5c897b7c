// A transaction block on one connection. Dropping an unfinished transaction rolls it back;
// a rollback that fails leaves the connection outside any pool's use (it is closed).
#pragma once

#include <utility>

#include "libs/pgsql/conn.h"

namespace pgsql {

class Tx {
 public:
  // "begin" with the server's default options.
  static commerr::Result<Tx> Begin(const ctx::Context& c, Conn& conn);
  Tx(Tx&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Conn& conn() const { return *conn_; }
  // A failed commit ends the transaction all the same (the server rolls it back).
  Error Commit(const ctx::Context& c);
  // ErrTxClosed when the transaction has already been committed or rolled back.
  Error Rollback(const ctx::Context& c);

 private:
  explicit Tx(Conn* conn) : conn_(conn) {}
  Conn* conn_;
};

}  // namespace pgsql
