// A transaction block on one connection. Dropping an unfinished transaction rolls it back;
// a rollback that fails leaves the connection outside any pool's use (it is closed).
#pragma once

#include <type_traits>
#include <utility>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"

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

// How often RetryTx runs a transaction in all.
inline constexpr int kTxAttempts = 5;

namespace detail {
inline const Error& TxError(const Error& err) { return err; }
template <class T>
Error TxError(const commerr::Result<T>& r) {
  return r ? Error() : r.error();
}
// The pause before try number attempt + 1: longer with each try and varied, so that the
// transactions that met do not meet again in step.
std::chrono::milliseconds RetryPause(int attempt);
}  // namespace detail

// Runs fn, which begins, runs and ends one whole transaction (committed or rolled back) and
// gives an Error or a Result, again while it fails with a retryable error (IsRetryable), at
// most kTxAttempts times in all. The last answer is returned; the context ending stops the
// tries. fn must not have told anyone outside the transaction of what it did.
template <class Fn>
std::invoke_result_t<Fn&> RetryTx(const ctx::Context& c, Fn&& fn) {
  for (int attempt = 1;; ++attempt) {
    auto r = fn();
    if (attempt >= kTxAttempts || !IsRetryable(detail::TxError(r)) ||
        c.Wait(detail::RetryPause(attempt)))
      return r;
  }
}

}  // namespace pgsql
