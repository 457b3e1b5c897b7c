#include "libs/pgsql/conn.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/errors.h"

namespace pgsql {

using commerr::Unexpected;
using Clock = std::chrono::steady_clock;

namespace {

// Longest single wait on the socket, so that a cancelled context is noticed soon.
constexpr std::chrono::milliseconds kPollSlice{50};
// How long a cancelled statement may keep silent before the connection is dropped. The
// limit is on silence, not on the whole drain: the rows the server had sent before the
// cancel reached it may take long to read on a busy machine, and a connection given up
// half-read is lost to its caller.
constexpr std::chrono::seconds kCancelDrain{5};

std::string Trimmed(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// Waits on fd until it is ready, c ends (its error), or deadline passes (ErrConnectTimeout).
Error PollFd(int fd, bool for_write, const ctx::Context& c,
             std::optional<Clock::time_point> deadline) {
  if (fd < 0) return commerr::Error(std::make_shared<PgError>("invalid socket", "", true));
  for (;;) {
    if (c.Done()) return c.Err();
    auto slice = kPollSlice;
    auto now = Clock::now();
    if (auto d = c.Deadline()) {
      if (*d <= now) return c.Err() ? c.Err() : ctx::ErrDeadlineExceeded;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*d - now));
    }
    if (deadline) {
      if (*deadline <= now) return ErrConnectTimeout;
      slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, int(slice.count()));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR)
      return commerr::Error(std::make_shared<PgError>("poll failed", "", true));
  }
}

}  // namespace

commerr::Result<std::unique_ptr<Conn>> Conn::Open(const ctx::Context& c,
                                                  const std::string& conninfo,
                                                  const ConnectOptions& o) {
  // Parsed first: a string libpq refuses never reaches its connect (whose message could
  // quote it), and the password is known so that it can be taken out of messages.
  char* perr = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &perr);
  if (perr) PQfreemem(perr);
  if (!opts) return Unexpected(ErrBadConnString);
  PQconninfoFree(opts);
  const std::string password = PasswordOf(conninfo);
  if (c.Done()) return Unexpected(c.Err());

  PGconn* pc = PQconnectStart(conninfo.c_str());
  if (!pc) return Unexpected(commerr::New("out of memory"));
  std::unique_ptr<Conn> conn(new Conn(pc));
  // Notices (such as "relation already exists, skipping") would go to standard error.
  PQsetNoticeProcessor(
      pc, [](void*, const char*) {}, nullptr);
  auto fail = [&]() -> Unexpected {
    std::string msg = Redact(Trimmed(PQerrorMessage(pc)), password);
    if (msg.empty()) msg = "connection failed";
    return Unexpected(commerr::Error(std::make_shared<PgError>(std::move(msg), "", true)));
  };
  if (PQstatus(pc) == CONNECTION_BAD) return fail();
  const auto deadline = Clock::now() + o.connect_timeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail();
    // The socket may change between steps (another address, or the retry with SSL).
    if (Error err = PollFd(PQsocket(pc), st == PGRES_POLLING_WRITING, c, deadline))
      return Unexpected(err);
    st = PQconnectPoll(pc);
  }
  if (PQsetnonblocking(pc, 1) != 0) return fail();
  conn->last_used_ = Clock::now();
  return conn;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

Error Conn::ConnError(std::string_view what) const {
  std::string msg = conn_ ? Trimmed(PQerrorMessage(conn_)) : std::string();
  if (msg.empty()) msg = std::string(what);
  bool bad = !conn_ || PQstatus(conn_) == CONNECTION_BAD;
  return commerr::Error(std::make_shared<PgError>(std::move(msg), "", bad));
}

Error Conn::CheckParams(const Params& params) const {
  if (!conn_) return ErrConnClosed;
  for (const Param& p : params)
    if (!p.null() && !p.binary() && p.text().find('\0') != std::string::npos)
      return ErrNulInParam;
  return {};
}

Error Conn::WaitSocket(const ctx::Context& c, bool for_write) {
  return PollFd(PQsocket(conn_), for_write, c, std::nullopt);
}

namespace {

Error ResultError(PGconn* conn, const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string text;
  if (primary) {
    text = fmt::format("{}: {}", sev ? sev : "ERROR", primary);
    if (code) text += fmt::format(" (SQLSTATE {})", code);
  } else {
    text = Trimmed(PQresultErrorMessage(r));
    if (text.empty()) text = Trimmed(PQerrorMessage(conn));
    if (text.empty()) text = "statement failed";
  }
  bool bad = PQstatus(conn) == CONNECTION_BAD;
  return commerr::Error(std::make_shared<PgError>(std::move(text), code ? code : "", bad));
}

// err (a server's error), marked as having left the connection unusable.
Error Broken(const Error& err) {
  const PgError* pg = AsPgError(err);
  if (!pg || pg->connection()) return err;
  return commerr::Error(std::make_shared<PgError>(pg->Text(), pg->sqlstate(), true));
}

}  // namespace

void Conn::CancelRunning() {
  if (!conn_) return;
  if (PGcancel* cn = PQgetCancel(conn_)) {
    char buf[256];
    (void)PQcancel(cn, buf, sizeof buf);  // best effort: a drain that times out closes
    PQfreeCancel(cn);
  }
  // Drain what is left of the statement, so the connection is in step again.
  auto quiet = [&](bool for_write) {
    return PollFd(PQsocket(conn_), for_write, ctx::Background(), Clock::now() + kCancelDrain);
  };
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0 || quiet(true)) {
      Close();
      return;
    }
  }
  for (;;) {
    while (PQisBusy(conn_)) {
      if (quiet(false) || !PQconsumeInput(conn_)) {
        Close();
        return;
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      Close();
      break;
    }
  }
}

commerr::Result<Result> Conn::Collect(const ctx::Context& c, const RowFn* rowfn) {
  last_used_ = Clock::now();
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return Unexpected(ConnError("could not send the statement"));
    // Waiting for room to write also reads, so that the server's replies cannot fill up.
    if (Error err = WaitSocket(c, true)) {
      CancelRunning();
      return Unexpected(err);
    }
    if (!PQconsumeInput(conn_)) return Unexpected(ConnError("could not read the reply"));
  }
  Result last;
  Error first_err;
  Error fn_err;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (Error err = WaitSocket(c, false)) {
        CancelRunning();
        return Unexpected(err);
      }
      // The server's own last word (such as why it ended the session) says more than the
      // end of the connection that follows it.
      if (!PQconsumeInput(conn_))
        return Unexpected(first_err ? Broken(first_err) : ConnError("could not read the reply"));
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    Result res(r);
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        answered_ = true;
        if (rowfn && !fn_err && !first_err) {
          fn_err = (*rowfn)(res);
          // The rest of the rows are not wanted: stop the statement on the server.
          if (fn_err) {
            CancelRunning();
            return Unexpected(fn_err);
          }
        }
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        answered_ = true;
        last = std::move(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // COPY is not spoken here; the connection cannot be brought back in step.
        Close();
        return Unexpected(commerr::Error(
            std::make_shared<PgError>("COPY is not supported on this connection", "", true)));
      default:
        if (!first_err) first_err = ResultError(conn_, r);
        break;
    }
  }
  last_used_ = Clock::now();
  if (first_err) {
    // A statement cached by a name the server no longer knows is prepared again next time.
    if (SqlState(first_err) == "26000") prepared_.clear();
    return Unexpected(first_err);
  }
  return last;
}

namespace {

struct Bound {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  bool any_binary = false;
  explicit Bound(const Params& params) {
    values.reserve(params.size());
    for (const Param& p : params) {
      values.push_back(p.null() ? nullptr : p.text().c_str());
      lengths.push_back(p.null() ? 0 : int(p.text().size()));
      formats.push_back(p.binary() ? 1 : 0);
      any_binary = any_binary || p.binary();
    }
  }
  const char* const* data() const { return values.empty() ? nullptr : values.data(); }
  // Lengths and formats matter only for binary values; text ones end at their NUL.
  const int* lens() const { return any_binary ? lengths.data() : nullptr; }
  const int* fmts() const { return any_binary ? formats.data() : nullptr; }
  int size() const { return int(values.size()); }
};

}  // namespace

template <class Run>
auto Conn::Retried(const ctx::Context& c, Run run) -> decltype(run()) {
  using R = decltype(run());
  const bool outside_tx = conn_ && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  answered_ = false;
  R r = run();
  Error err;
  if constexpr (std::is_same_v<R, Error>)
    err = r;
  else if (!r)
    err = r.error();
  if (!err || !outside_tx || answered_ || !redial_ || c.Done() || !EndedUnanswered(err)) return r;
  auto fresh = redial_(c);
  if (!fresh) {
    if constexpr (std::is_same_v<R, Error>)
      return fresh.error();
    else
      return Unexpected(fresh.error());
  }
  Adopt(**fresh);
  answered_ = false;
  return run();
}

bool Conn::EndedUnanswered(const Error& err) const {
  if (conn_ && PQstatus(conn_) != CONNECTION_BAD) return false;
  // 57P01 (an administrator or a shutdown) and 57P05 (idle too long) end a session between
  // statements or stop the running one. A single statement's completion is sent before its
  // implicit transaction commits, so one ended unanswered has not taken effect. A server
  // that crashed (no such message) may have committed and not answered: not retried.
  const std::string state = SqlState(err);
  return state == "57P01" || state == "57P05";
}

void Conn::Adopt(Conn& fresh) {
  Close();
  conn_ = std::exchange(fresh.conn_, nullptr);
  last_used_ = fresh.last_used_;
}

commerr::Result<Result> Conn::ExecFormat(const ctx::Context& c, std::string_view sql,
                                         const Params& params, int result_format) {
  if (Error err = CheckParams(params)) return Unexpected(err);
  std::string text(sql);
  Bound b(params);
  return Retried(c, [&]() -> commerr::Result<Result> {
    if (c.Done()) return Unexpected(c.Err());
    if (!PQsendQueryParams(conn_, text.c_str(), b.size(), nullptr, b.data(), b.lens(), b.fmts(),
                           result_format))
      return Unexpected(ConnError("could not send the statement"));
    return Collect(c, nullptr);
  });
}

commerr::Result<Result> Conn::Exec(const ctx::Context& c, std::string_view sql,
                                   const Params& params) {
  ++statements_sent_;
  return ExecFormat(c, sql, params, 0);
}

commerr::Result<Result> Conn::ExecBinary(const ctx::Context& c, std::string_view sql,
                                         const Params& params) {
  ++statements_sent_;
  return ExecFormat(c, sql, params, 1);
}

commerr::Result<Result> Conn::ExecPrepared(const ctx::Context& c, std::string_view sql,
                                           const Params& params) {
  if (Error err = CheckParams(params)) return Unexpected(err);
  std::string text(sql);
  Bound b(params);
  ++statements_sent_;
  return Retried(c, [&]() -> commerr::Result<Result> {
    if (c.Done()) return Unexpected(c.Err());
    auto it = prepared_.find(text);
    if (it == prepared_.end()) {
      // Texts differ per mailbox: a long-lived connection keeps those it used last, not one
      // for every mailbox it ever served.
      if (Error err = MakeRoom(c, 1, {})) return Unexpected(err);
      std::string name = fmt::format("ostel_s{}", ++next_stmt_);
      if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr))
        return Unexpected(ConnError("could not send the statement"));
      auto r = Collect(c, nullptr);
      if (!r) return Unexpected(r.error());
      answered_ = false;  // the preparation, not the statement
      it = prepared_.emplace(text, Prepared{std::move(name)}).first;
    }
    it->second.used = ++uses_;
    if (!PQsendQueryPrepared(conn_, it->second.name.c_str(), b.size(), b.data(), b.lens(), b.fmts(),
                             0))
      return Unexpected(ConnError("could not send the statement"));
    return Collect(c, nullptr);
  });
}

Error Conn::MakeRoom(const ctx::Context& c, size_t fresh,
                     const std::vector<const std::string*>& keep) {
  size_t want = std::min(fresh, kPipelinePrepared);
  if (prepared_.size() + want <= kPipelinePrepared) return {};
  size_t evict = prepared_.size() + want - kPipelinePrepared;
  std::vector<std::unordered_map<std::string, Prepared>::iterator> order;
  for (auto it = prepared_.begin(); it != prepared_.end(); ++it)
    if (std::none_of(keep.begin(), keep.end(),
                     [&](const std::string* k) { return *k == it->first; }))
      order.push_back(it);
  evict = std::min(evict, order.size());
  std::partial_sort(order.begin(), order.begin() + evict, order.end(),
                    [](auto a, auto b) { return a->second.used < b->second.used; });
  std::string script;
  for (size_t i = 0; i < evict; ++i) {
    script += "deallocate " + order[i]->second.name + ";";
    prepared_.erase(order[i]);
  }
  if (script.empty()) return {};
  Error err = ExecScript(c, script);
  --statements_sent_;  // upkeep, not a statement of the caller's
  // A session that lost its statements (DISCARD ALL) has none left to make room among.
  if (err && SqlState(err) == "26000") {
    prepared_.clear();
    return {};
  }
  return err;
}

Error Conn::ExecScript(const ctx::Context& c, std::string_view sql) {
  if (!conn_) return ErrConnClosed;
  if (c.Done()) return c.Err();
  std::string text(sql);
  ++statements_sent_;
  if (!PQsendQuery(conn_, text.c_str())) return ConnError("could not send the statement");
  auto r = Collect(c, nullptr);
  if (!r) return r.error();
  return {};
}

Error Conn::ForEachRow(const ctx::Context& c, std::string_view sql, const Params& params,
                       const RowFn& fn) {
  if (Error err = CheckParams(params)) return err;
  std::string text(sql);
  Bound b(params);
  ++statements_sent_;
  return Retried(c, [&]() -> Error {
    if (c.Done()) return c.Err();
    if (!PQsendQueryParams(conn_, text.c_str(), b.size(), nullptr, b.data(), b.lens(), b.fmts(), 0))
      return ConnError("could not send the statement");
    if (!PQsetSingleRowMode(conn_)) {
      // Cannot happen right after a successful send; drain (what it finds adds nothing to
      // the refusal) and report.
      (void)Collect(c, nullptr);
      return commerr::New("single-row mode refused");
    }
    auto r = Collect(c, &fn);
    if (!r) return r.error();
    return {};
  });
}

commerr::Result<std::vector<Result>> Conn::Pipeline(const ctx::Context& c,
                                                    const std::vector<Statement>& stmts) {
  std::vector<const Statement*> each;
  each.reserve(stmts.size());
  for (const Statement& s : stmts) each.push_back(&s);
  return Pipeline(c, each);
}

commerr::Result<std::vector<Result>> Conn::Pipeline(const ctx::Context& c,
                                                    const std::vector<const Statement*>& stmts) {
  for (const Statement* s : stmts)
    if (Error err = CheckParams(s->params)) return Unexpected(err);
  if (c.Done()) return Unexpected(c.Err());
  // Any way out but the end of the sync leaves the connection out of step: it is closed.
  auto broken = [&](Error err) -> Unexpected {
    Close();
    return Unexpected(err);
  };
  statements_sent_ += stmts.size();
  // The preparations sent, in order among the statements (at the index of the statement
  // sent after each), kept once the server has made them.
  struct Preparation {
    size_t before;
    const std::string* sql;
    std::string name;
  };
  std::vector<Preparation> preparing;
  preparing.reserve(stmts.size());
  {
    // Room for the new texts, made among the statements this pipeline does not use.
    std::vector<const std::string*> used, fresh;
    for (const Statement* s : stmts) {
      if (!s->prepared) continue;
      auto& list = prepared_.contains(s->sql) ? used : fresh;
      if (std::none_of(list.begin(), list.end(),
                       [&](const std::string* x) { return *x == s->sql; }))
        list.push_back(&s->sql);
    }
    if (!fresh.empty())
      if (Error err = MakeRoom(c, fresh.size(), used)) return Unexpected(err);
  }
  if (!PQenterPipelineMode(conn_)) return Unexpected(ConnError("could not start a pipeline"));
  for (size_t at = 0; at < stmts.size(); ++at) {
    const Statement& s = *stmts[at];
    Bound b(s.params);
    const std::string* name = nullptr;
    if (s.prepared) {
      if (auto it = prepared_.find(s.sql); it != prepared_.end()) {
        it->second.used = ++uses_;
        name = &it->second.name;
      } else if (auto p = std::find_if(preparing.begin(), preparing.end(),
                                       [&](const Preparation& x) { return *x.sql == s.sql; });
                 p != preparing.end()) {
        name = &p->name;
      } else if (prepared_.size() + preparing.size() < kPipelinePrepared) {
        preparing.push_back({at, &s.sql, fmt::format("ostel_s{}", ++next_stmt_)});
        if (!PQsendPrepare(conn_, preparing.back().name.c_str(), s.sql.c_str(), 0, nullptr))
          return broken(ConnError("could not send the statement"));
        name = &preparing.back().name;
      }
    }
    bool sent =
        name ? PQsendQueryPrepared(conn_, name->c_str(), b.size(), b.data(), b.lens(), b.fmts(), 0)
             : PQsendQueryParams(conn_, s.sql.c_str(), b.size(), nullptr, b.data(), b.lens(),
                                 b.fmts(), 0);
    if (!sent) return broken(ConnError("could not send the statement"));
  }
  if (!PQpipelineSync(conn_)) return broken(ConnError("could not send the statement"));
  last_used_ = Clock::now();
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return broken(ConnError("could not send the statement"));
    if (Error err = WaitSocket(c, true)) return broken(err);
    if (!PQconsumeInput(conn_)) return broken(ConnError("could not read the reply"));
  }
  std::vector<Result> out;
  Error first_err;
  // The next preparation whose answer is awaited, and the statements answered so far.
  auto next_prep = preparing.begin();
  size_t answered = 0;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (Error err = WaitSocket(c, false)) return broken(err);
      if (!PQconsumeInput(conn_)) return broken(ConnError("could not read the reply"));
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) continue;  // the end of one statement's results
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (next_prep != preparing.end() && next_prep->before == answered) {
      // A preparation's answer: kept once made; a failed one fails the pipeline.
      if (st == PGRES_COMMAND_OK)
        prepared_.emplace(*next_prep->sql, Prepared{next_prep->name, ++uses_});
      else if (st != PGRES_PIPELINE_ABORTED && !first_err)
        first_err = ResultError(conn_, r);
      PQclear(r);
      ++next_prep;
      continue;
    }
    ++answered;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      PQclear(r);
      return broken(commerr::Error(
          std::make_shared<PgError>("COPY is not supported on this connection", "", true)));
    }
    Result res(r);
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY)
      out.push_back(std::move(res));
    else if (st != PGRES_PIPELINE_ABORTED && !first_err)
      first_err = ResultError(conn_, r);
  }
  if (!PQexitPipelineMode(conn_)) return broken(ConnError("could not end the pipeline"));
  last_used_ = Clock::now();
  if (first_err) {
    // The session lost its prepared statements (DISCARD ALL): they are made again.
    if (SqlState(first_err) == "26000") prepared_.clear();
    return Unexpected(first_err);
  }
  return out;
}

Error Conn::Ping(const ctx::Context& c) {
  auto r = ExecFormat(c, "", {}, 0);
  return r ? Error() : r.error();
}

bool Conn::Alive() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // A server that shuts down sends a notice and closes the socket: read both.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_)) return false;
    if (PQstatus(conn_) != CONNECTION_OK) return false;
  }
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  return PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_);
}

commerr::Result<std::vector<Conn::Notice>> Conn::TakeNotices() {
  if (!conn_) return Unexpected(ErrConnClosed);
  // As in Alive: a shutdown notice and the end of the stream may arrive apart.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK)
      return Unexpected(ConnError("connection lost"));
  }
  std::vector<Notice> out;
  while (PGnotify* n = PQnotifies(conn_)) {
    out.push_back({n->relname, n->extra, n->be_pid});
    PQfreemem(n);
  }
  if (PQstatus(conn_) != CONNECTION_OK) return Unexpected(ConnError("connection lost"));
  return out;
}

int Conn::Socket() const { return conn_ ? PQsocket(conn_) : -1; }

bool Conn::InTransaction() const {
  if (!conn_) return false;
  auto st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

bool Conn::Reusable() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int Conn::ServerVersion() const { return conn_ ? PQserverVersion(conn_) : 0; }
int Conn::BackendPid() const { return conn_ ? PQbackendPID(conn_) : 0; }

}  // namespace pgsql
