#include "libs/pgsql/tx.h"

#include <functional>
#include <thread>

namespace pgsql {

commerr::Result<Tx> Tx::Begin(const ctx::Context& c, Conn& conn) {
  auto r = conn.ExecPrepared(c, "begin");
  if (!r) return commerr::Unexpected(r.error());
  return Tx(&conn);
}

Tx::~Tx() {
  if (!conn_ || conn_->Closed()) return;
  // The caller's context may have ended; the rollback gets a short one of its own.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
  (void)Rollback(c);  // closes the connection when the block could not be ended
  cancel();
}

Error Tx::Commit(const ctx::Context& c) {
  if (!conn_) return ErrTxClosed;
  Conn* conn = std::exchange(conn_, nullptr);
  auto r = conn->ExecPrepared(c, "commit");
  if (!r) {
    // Whatever happened, the block must not stay open on a pooled connection.
    if (conn->InTransaction()) {
      auto [rc, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
      if (!conn->ExecPrepared(rc, "rollback")) conn->Close();
      cancel();
    }
    return r.error();
  }
  // A block that failed earlier is rolled back by its COMMIT, without an error.
  if (r->Command() == "ROLLBACK") return ErrTxCommitRollback;
  return {};
}

Error Tx::Rollback(const ctx::Context& c) {
  if (!conn_) return ErrTxClosed;
  Conn* conn = std::exchange(conn_, nullptr);
  if (conn->Closed()) return ErrConnClosed;
  auto r = conn->ExecPrepared(c, "rollback");
  if (!r) {
    if (conn->InTransaction()) conn->Close();
    return r.error();
  }
  return {};
}

namespace detail {

std::chrono::milliseconds RetryPause(int attempt) {
  // The spread comes from the thread and the clock: no shared random state to guard.
  auto seed = std::hash<std::thread::id>()(std::this_thread::get_id()) ^
              uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return std::chrono::milliseconds(5 * attempt + int64_t(seed % 11));
}

}  // namespace detail

}  // namespace pgsql
