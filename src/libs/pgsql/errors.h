// Errors of the PostgreSQL wrapper: the server's message with its SQLSTATE, libpq's own
// failures, and the sentinels of the wrapper. No error text ever holds a password.
#pragma once

#include <string>

#include "libs/commerr/error.h"

namespace pgsql {

// A failure reported by the server or by libpq. sqlstate is empty when libpq failed on
// its own side; connection is set when the connection is unusable afterwards.
class PgError final : public commerr::ErrorImpl {
 public:
  PgError(std::string text, std::string sqlstate, bool connection)
      : text_(std::move(text)), sqlstate_(std::move(sqlstate)), connection_(connection) {}
  std::string Text() const override { return text_; }
  const std::string& sqlstate() const { return sqlstate_; }
  bool connection() const { return connection_; }

 private:
  std::string text_;
  std::string sqlstate_;
  bool connection_;
};

// The PgError inside err (through traces and wrapping); nullptr when there is none.
const PgError* AsPgError(const commerr::Error& err);
// The SQLSTATE of err; empty when it carries none.
std::string SqlState(const commerr::Error& err);
// Whether err left its connection unusable (the server went away, or could not be reached).
bool IsConnectionError(const commerr::Error& err);
// Whether err is how the server breaks a conflict between transactions: a serialization
// failure (40001) or a deadlock (40P01). The transaction it ended changed nothing, so
// running it again from its start is safe (see RetryTx).
bool IsRetryable(const commerr::Error& err);

// "cannot read NULL": a typed getter met a NULL (wrapped with the column's type).
extern const commerr::Error ErrNullValue;
// "no rows in result set"
extern const commerr::Error ErrNoRows;
// "invalid value": a column's text does not read as the asked type (wrapped).
extern const commerr::Error ErrBadValue;
// "malformed array literal"
extern const commerr::Error ErrBadArray;
// "parameter holds a NUL byte": PostgreSQL texts cannot hold one, and libpq would cut it.
extern const commerr::Error ErrNulInParam;
// "conn closed"
extern const commerr::Error ErrConnClosed;
// "closed pool"
extern const commerr::Error ErrPoolClosed;
// "tx is closed": commit or rollback of a finished transaction.
extern const commerr::Error ErrTxClosed;
// "commit unexpectedly resulted in rollback": the block had failed before the commit.
extern const commerr::Error ErrTxCommitRollback;
// "invalid connection string": libpq refused to parse it (its message is left out, since
// it may quote the password).
extern const commerr::Error ErrBadConnString;
// "timeout while connecting"
extern const commerr::Error ErrConnectTimeout;

}  // namespace pgsql
