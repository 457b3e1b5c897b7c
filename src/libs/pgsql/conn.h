// One libpq connection. Every statement goes through the extended protocol with bound
// parameters (one statement per call, so no text can smuggle in a second one), waits for
// the server without blocking the caller's cancellation, and cancels the running statement
// on the server when the caller's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/pgsql/param.h"
#include "libs/pgsql/result.h"

struct pg_conn;

namespace pgsql {

using commerr::Error;

struct ConnectOptions {
  // Longest wait for the connection to be made; the context may end it sooner.
  std::chrono::milliseconds connect_timeout{10000};
};

class Conn {
 public:
  // Connects with a keyword/value or URL connection string (see conninfo.h). Failure
  // messages have the password taken out.
  static commerr::Result<std::unique_ptr<Conn>> Open(const ctx::Context& c,
                                                     const std::string& conninfo,
                                                     const ConnectOptions& o = {});
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
  void Close();

  // One statement with bound parameters ($1, $2, ...), parsed anew each time.
  commerr::Result<Result> Exec(const ctx::Context& c, std::string_view sql,
                               const Params& params = {});
  // The same through a statement prepared once per connection and kept for reuse. A
  // connection keeps at most kPipelinePrepared: a new text past them takes the place of the
  // one used least recently (deallocated on the server first, one more round trip).
  commerr::Result<Result> ExecPrepared(const ctx::Context& c, std::string_view sql,
                                       const Params& params = {});
  // One statement whose result comes in the binary format: a bytea column arrives as its raw
  // bytes (half the size of its text form), a text column as its text. Columns of other
  // types must be cast to text in the statement.
  commerr::Result<Result> ExecBinary(const ctx::Context& c, std::string_view sql,
                                     const Params& params = {});
  // Runs a batch of statements, without parameters, through the simple protocol, as a
  // schema file needs it. Only for texts built into the program: no outside value may
  // reach sql. Rows are discarded; the first failure is returned.
  Error ExecScript(const ctx::Context& c, std::string_view sql);
  // Streams the rows one at a time (single-row mode), so a large result is never held
  // whole. A failure of fn cancels the statement and is returned.
  using RowFn = std::function<Error(const Result& row)>;
  Error ForEachRow(const ctx::Context& c, std::string_view sql, const Params& params,
                   const RowFn& fn);
  // Several statements sent at once and answered in one round trip (libpq's pipeline mode),
  // run in order; the first failure stops the rest and is returned. The results come in
  // the order of the statements. Outside a transaction block they are one transaction of
  // their own, committed after the last (before this returns) or rolled back at a failure.
  struct Statement {
    std::string sql;
    Params params;
    // Prepared in the pipeline the first time and kept, as ExecPrepared keeps it, in place
    // of those used least recently when the connection keeps kPipelinePrepared already
    // (beyond that many new texts in one pipeline, the rest are parsed each time).
    // For a statement sent often whose parsing and planning cost more than its running.
    bool prepared = false;
  };
  static constexpr size_t kPipelinePrepared = 64;
  commerr::Result<std::vector<Result>> Pipeline(const ctx::Context& c,
                                                const std::vector<Statement>& stmts);
  // The same over statements kept elsewhere: a caller that gathers large ones (a message's
  // body among the parameters) sends them without copying them into a list of its own.
  commerr::Result<std::vector<Result>> Pipeline(const ctx::Context& c,
                                                const std::vector<const Statement*>& stmts);
  // A round trip to the server.
  Error Ping(const ctx::Context& c);

  // A notice of a channel this connection listens on (LISTEN), sent by NOTIFY.
  struct Notice {
    std::string channel;
    std::string payload;
    int sender_pid = 0;
  };
  // The notices that have arrived, read from the socket without waiting for more; fails
  // once the server has ended the session. Between statements only.
  commerr::Result<std::vector<Notice>> TakeNotices();
  // The socket, for a caller that waits for notices itself (-1 when closed).
  int Socket() const;

  // Where a fresh connection comes from (a pool's dial). Set, a single statement (Exec,
  // ExecBinary, ExecPrepared, ForEachRow, Ping) started outside a transaction block that
  // meets the end of the session before any answer to it (the server ended the session)
  // is run once more on a fresh connection, which this one then stands for: it cannot have
  // taken effect, and nothing of the session is lost. Other failures are returned.
  using Redial = std::function<commerr::Result<std::unique_ptr<Conn>>(const ctx::Context&)>;
  void SetRedial(Redial r) { redial_ = std::move(r); }

  // Whether the connection is still usable as far as can be told without a round trip:
  // data or end-of-file that the server sent on its own (a shutdown notice) is read.
  bool Alive();
  bool Closed() const { return conn_ == nullptr; }
  // Inside a transaction block (idle in it, or failed in it).
  bool InTransaction() const;
  // Connected, no statement running and outside any transaction block: fit to be reused.
  bool Reusable() const;
  std::chrono::steady_clock::time_point LastUsed() const { return last_used_; }
  int ServerVersion() const;
  // The backend's process id (tests).
  int BackendPid() const;
  // Statements sent on this connection so far, pings left out (tests count an operation's
  // round trips with it).
  uint64_t StatementsSent() const { return statements_sent_; }
  pg_conn* raw() const { return conn_; }

 private:
  explicit Conn(pg_conn* c) : conn_(c) {}
  // Waits until the socket is ready for what libpq asks (read or write).
  Error WaitSocket(const ctx::Context& c, bool for_write);
  // Flushes the request and collects every result; the last one is returned, or the
  // first failure. rowfn set: single-row mode.
  commerr::Result<Result> Collect(const ctx::Context& c, const RowFn* rowfn);
  // Asks the server to cancel the running statement and drains its answer.
  void CancelRunning();
  Error ConnError(std::string_view what) const;
  Error CheckParams(const Params& params) const;
  // Exec with results in the text (0) or binary (1) format.
  commerr::Result<Result> ExecFormat(const ctx::Context& c, std::string_view sql,
                                     const Params& params, int result_format);
  // run (one statement), and once more on a fresh connection when SetRedial allows it.
  template <class Run>
  auto Retried(const ctx::Context& c, Run run) -> decltype(run());
  // Whether err is the server ending the session before the statement was answered.
  bool EndedUnanswered(const Error& err) const;
  // Takes over fresh's connection in place of this one's.
  void Adopt(Conn& fresh);
  // Deallocates the statements used least recently, none of keep, until fresh more texts
  // fit within kPipelinePrepared.
  Error MakeRoom(const ctx::Context& c, size_t fresh, const std::vector<const std::string*>& keep);

  struct Prepared {
    std::string name;
    uint64_t used = 0;  // the value of uses_ at its last use
  };

  pg_conn* conn_;
  std::unordered_map<std::string, Prepared> prepared_;  // by SQL text
  uint64_t next_stmt_ = 0;
  uint64_t uses_ = 0;
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
  Redial redial_;
  // Set by Collect once the server has answered the statement (a row or its completion).
  bool answered_ = false;
  uint64_t statements_sent_ = 0;
};

}  // namespace pgsql
