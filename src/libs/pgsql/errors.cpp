/*
 * Declares the wrapper's sentinel errors once, and answers questions about any error by finding
 * the PgError inside it and reading its SQLSTATE or its connection flag.
 */
#include "libs/pgsql/errors.h"

namespace pgsql {

const commerr::Error ErrNullValue = commerr::New("cannot read NULL");
const commerr::Error ErrNoRows = commerr::New("no rows in result set");
const commerr::Error ErrBadValue = commerr::New("invalid value");
const commerr::Error ErrBadArray = commerr::New("malformed array literal");
const commerr::Error ErrNulInParam = commerr::New("parameter holds a NUL byte");
const commerr::Error ErrConnClosed = commerr::New("conn closed");
const commerr::Error ErrPoolClosed = commerr::New("closed pool");
const commerr::Error ErrTxClosed = commerr::New("tx is closed");
const commerr::Error ErrTxCommitRollback = commerr::New("commit unexpectedly resulted in rollback");
const commerr::Error ErrBadConnString = commerr::New("invalid connection string");
const commerr::Error ErrConnectTimeout = commerr::New("timeout while connecting");

const PgError* AsPgError(const commerr::Error& err) {
  // Each step strips traces, tests that layer for a PgError and moves on to what it wraps; the
  // loop ends when unwrapping yields an empty error.
  for (commerr::Error e = commerr::UnTrace(err); e;) {
    if (auto* pg = dynamic_cast<const PgError*>(e.impl())) return pg;
    e = commerr::UnTrace(e.impl()->Unwrap());
  }
  return nullptr;
}

std::string SqlState(const commerr::Error& err) {
  const PgError* pg = AsPgError(err);
  return pg ? pg->sqlstate() : std::string();
}

bool IsConnectionError(const commerr::Error& err) {
  const PgError* pg = AsPgError(err);
  return pg && pg->connection();
}

bool IsRetryable(const commerr::Error& err) {
  const PgError* pg = AsPgError(err);
  // Only these two codes count; any other SQLSTATE, or an error with no PgError inside, is not
  // retryable.
  return pg && (pg->sqlstate() == "40001" || pg->sqlstate() == "40P01");
}

}  // namespace pgsql
