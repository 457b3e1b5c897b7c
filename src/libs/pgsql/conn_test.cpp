// The wrapper against a real server: the shared test server (TEST_PG_*), a database of
// its own per test, and a private cluster where a test stops the server or needs
// password logins.
#include "libs/pgsql/conn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/pool.h"
#include "libs/pgsql/testing/testing.h"
#include "libs/pgsql/tx.h"

namespace pgsql {
namespace {

using namespace std::chrono_literals;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
    conn_ = MustConnect();
  }

  std::unique_ptr<Conn> MustConnect() {
    auto conn = Conn::Open(c_, ConnInfo(db_->params()));
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }

  Result MustExec(std::string_view sql, const Params& params = {}) {
    auto r = conn_->Exec(c_, sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : Result();
  }

  ctx::Context c_ = ctx::Background();
  std::unique_ptr<testing::TempDatabase> db_;
  std::unique_ptr<Conn> conn_;
};

// The hostile text would close the quoted value and start a second statement if it were spliced
// into the SQL. Bound as a parameter, it is stored as plain data by both Exec and ExecPrepared,
// and table t is still there afterwards.
TEST_F(PgTest, ParametersAreBoundNotSpliced) {
  const std::string hostile = "x'); drop table t; --";
  MustExec("create table t(id bigint, name text)");
  for (bool prepared : {false, true}) {
    auto r = prepared ? conn_->ExecPrepared(c_, "insert into t values($1, $2)", {1, hostile})
                      : conn_->Exec(c_, "insert into t values($1, $2)", {1, hostile});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Affected(), 1);
  }
  // Both inserts stored the same name, so grouping must give exactly one row with a count of 2. If
  // the text had been spliced in, the insert would have failed or dropped t.
  auto r = MustExec("select name, count(*) from t group by name");
  ASSERT_EQ(r.Rows(), 1);
  EXPECT_EQ(*r.String(0, 0), hostile);
  EXPECT_EQ(*r.Int(0, 1), 2);
}

TEST_F(PgTest, NulByteIsRefusedNotCut) {
  // The five-byte string "ab\0cd" would be cut to "ab" by any C-string handling. It must be
  // refused with ErrNulInParam rather than sent shortened.
  auto r = conn_->Exec(c_, "select $1::text", {std::string("ab\0cd", 5)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrNulInParam));
  // The connection stays usable.
  EXPECT_EQ(*MustExec("select 1").Int(0, 0), 1);
}

TEST_F(PgTest, TypedGettersAndNulls) {
  // One row carries every getter's case: plain scalars, a NULL scalar, arrays built from C++
  // vectors (empty strings, commas, the word NULL, an infinity), and a server-side literal whose
  // second element is a real NULL.
  auto r = MustExec(
      "select $1::bigint, $2::float8, $3::bool, $4::text, null::bigint, $5::text[], "
      "$6::bigint[], $7::float8[], '{a,NULL}'::text[]",
      {int64_t{-7}, 0.1, true, "я", std::vector<std::string>{"a", "", "b,c", "NULL"},
       std::vector<int64_t>{1, 2}, std::vector<double>{0.5, INFINITY}});
  EXPECT_EQ(*r.Int(0, 0), -7);
  EXPECT_EQ(*r.Float(0, 1), 0.1);
  EXPECT_EQ(*r.Bool(0, 2), true);
  EXPECT_EQ(*r.String(0, 3), "я");
  EXPECT_TRUE(r.IsNull(0, 4));
  // A NULL column reads as empty text, but the typed getters refuse it with ErrNullValue instead
  // of inventing a zero.
  EXPECT_EQ(r.Text(0, 4), "");
  auto null_int = r.Int(0, 4);
  ASSERT_FALSE(null_int);
  EXPECT_TRUE(commerr::Is(null_int.error(), ErrNullValue));
  EXPECT_EQ(*r.StringArray(0, 5), (std::vector<std::string>{"a", "", "b,c", "NULL"}));
  EXPECT_EQ(*r.IntArray(0, 6), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(*r.FloatArray(0, 7), (std::vector<double>{0.5, INFINITY}));
  // Column 8 holds the literal '{a,NULL}', whose second element is a real NULL, so StringArray
  // fails rather than returning "NULL" or "". Column 5 sent the string "NULL" and must come back
  // as that string.
  EXPECT_TRUE(commerr::Is(r.StringArray(0, 8).error(), ErrNullValue));
  // Column 3 holds "я", which is not an integer, so it fails with ErrBadValue. Row 1 does not
  // exist in a one-row result, so it fails with ErrNoRows.
  EXPECT_TRUE(commerr::Is(r.Int(0, 3).error(), ErrBadValue));
  EXPECT_TRUE(commerr::Is(r.Int(1, 0).error(), ErrNoRows));
}

// Whatever the array helper builds, the server reads as the same elements.
TEST_F(PgTest, ServerAgreesWithArrayLiterals) {
  // Each case stresses the array literal's quoting: an empty array, an empty string, NULL against
  // the word NULL, blanks and tabs at either end, commas, braces, quotes, backslashes, and
  // non-ASCII text that also looks like a bounds prefix.
  std::vector<std::vector<std::optional<std::string>>> cases = {
      {},
      {""},
      {"NULL", std::nullopt, "null"},
      {" lead", "trail ", "\t", "a,b", "{x}", "\"", "\\", "\\\"", "'"},
      {"я ✓", "[1:2]={a}"},
  };
  for (const auto& v : cases) {
    // The query returns three values: the element count, each element as the server quotes it
    // (NULL for a null element) joined by '|', and the array's own output text.
    auto r = MustExec(
        "select coalesce(array_length($1::text[], 1), 0), "
        "(select string_agg(coalesce(quote_literal(e), 'NULL'), '|' order by i) "
        "from unnest($1::text[]) with ordinality as u(e, i)), $1::text[]",
        {v});
    ASSERT_EQ(*r.Int(0, 0), int64_t(v.size()));
    std::string want;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) want += "|";
      if (!v[i]) {
        want += "NULL";
        continue;
      }
      // The expected string is built from the server's quoting of each element sent alone as a
      // scalar text. Both sides are then quoted the same way, and any difference can only come
      // from how the array was built.
      auto q = MustExec("select quote_literal($1::text)", {*v[i]});
      want += *q.String(0, 0);
    }
    EXPECT_EQ(std::string(r.Text(0, 1)), want);
    // And the server's output form reads back to the same.
    auto back = ParseArray(r.Text(0, 2));
    ASSERT_TRUE(back) << r.Text(0, 2);
    EXPECT_EQ(*back, v) << r.Text(0, 2);
  }
  // The values cover an ordinary fraction, negative zero, a subnormal, a value near the largest
  // double, NaN and infinity, each sent inside a one-element float8 array and read back as a
  // scalar.
  for (double d : {0.1, -0.0, 1e-320, 1e308, double(NAN), double(INFINITY)}) {
    auto r = MustExec("select ($1::float8[])[1]", {std::vector<double>{d}});
    auto got = r.Float(0, 0);
    ASSERT_TRUE(got);
    // NaN never compares equal to itself, so for NaN only the kind of value is checked.
    if (std::isnan(d))
      EXPECT_TRUE(std::isnan(*got));
    else
      EXPECT_EQ(*got, d);
  }
}

TEST_F(PgTest, ServerErrorsCarryMessageAndState) {
  auto r = conn_->Exec(c_, "select * from no_such_table");
  ASSERT_FALSE(r);
  // The error keeps the server's SQLSTATE and its message in the form "ERROR: ... (SQLSTATE ...)".
  // A missing table is not counted as a lost connection.
  EXPECT_EQ(SqlState(r.error()), "42P01");
  EXPECT_EQ(r.error().Text(), "ERROR: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  EXPECT_FALSE(IsConnectionError(r.error()));
  // Two statements in one text are refused: one statement per call.
  EXPECT_FALSE(conn_->Exec(c_, "select 1; select 2"));
  EXPECT_EQ(*MustExec("select 3").Int(0, 0), 3);
}

TEST_F(PgTest, PreparedStatementsAreKeptPerConnection) {
  for (int i = 0; i < 3; ++i) {
    // Three runs with different parameters reuse one prepared statement. The count from
    // pg_prepared_statements right after shows exactly one is kept.
    auto r = conn_->ExecPrepared(c_, "select $1::bigint + 1", {i});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->Int(0, 0), i + 1);
  }
  auto n = MustExec("select count(*) from pg_prepared_statements");
  EXPECT_EQ(*n.Int(0, 0), 1);
  // A statement that does not prepare is not kept.
  EXPECT_FALSE(conn_->ExecPrepared(c_, "select from nowhere where"));
  EXPECT_EQ(*MustExec("select count(*) from pg_prepared_statements").Int(0, 0), 1);
  // Someone drops the statements: they are prepared again.
  MustExec("deallocate all");
  auto again = conn_->ExecPrepared(c_, "select $1::bigint + 1", {1});
  // After "deallocate all" the connection still holds a name the server has forgotten. The first
  // call may fail on it, and the test accepts success on the second call at the latest.
  if (!again) again = conn_->ExecPrepared(c_, "select $1::bigint + 1", {1});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again->Int(0, 0), 2);
  // The connection's bound, shared with the pipelines, holds past it.
  for (size_t i = 0; i < Conn::kPipelinePrepared + 3; ++i) {
    auto r = conn_->ExecPrepared(c_, fmt::format("select {}::int + $1", i), {1});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(*r->Int(0, 0), int64_t(i) + 1);
  }
  EXPECT_EQ(*MustExec("select count(*) from pg_prepared_statements where not from_sql").Int(0, 0),
            int64_t(Conn::kPipelinePrepared));
}

TEST_F(PgTest, RowsStreamOneAtATime) {
  int64_t sum = 0, rows = 0;
  // 200000 rows each reach fn as a one-row Result. Their sum must be 200000·200001/2 =
  // 20000100000.
  Error err = conn_->ForEachRow(c_, "select g from generate_series(1, $1::int) g", {200000},
                                [&](const Result& row) -> Error {
                                  EXPECT_EQ(row.Rows(), 1);
                                  sum += *row.Int(0, 0);
                                  ++rows;
                                  return {};
                                });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rows, 200000);
  EXPECT_EQ(sum, int64_t(200000) * 200001 / 2);

  // Stopping early cancels the statement; the connection goes on.
  const Error stop = commerr::New("enough");
  rows = 0;
  // fn returns stop on the 10th row. The remaining rows of the two-million-row statement are
  // cancelled, and the connection answers the next statement.
  err = conn_->ForEachRow(c_, "select g from generate_series(1, 2000000) g", {},
                          [&](const Result&) -> Error { return ++rows == 10 ? stop : Error(); });
  EXPECT_TRUE(commerr::Is(err, stop));
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(*MustExec("select 5").Int(0, 0), 5);

  // A failing statement reports the server's error.
  err = conn_->ForEachRow(c_, "select 1/(g-3) from generate_series(1, 5) g", {},
                          [](const Result&) { return Error(); });
  // The division fails when g reaches 3. The error arrives after two rows were already streamed,
  // and the server's SQLSTATE is still passed through.
  EXPECT_EQ(SqlState(err), "22012");
}

TEST_F(PgTest, StatementGoingOnAfterTheCancelIsReadToItsEnd) {
  // Each row sleeps and swallows a cancel that reaches it, so the statement keeps sending,
  // slowly, for longer than any one silence the drain allows (rows wider than the server's
  // output buffer, so that each goes out as it is made).
  MustExec(
      "create function slow(g int) returns int language plpgsql as $$ begin "
      "begin perform pg_sleep(0.1); exception when query_canceled then null; end; "
      "return g; end $$");
  const Error stop = commerr::New("enough");
  int64_t rows = 0;
  // The callback stops at the third row. About 80 rows at 0.1 s each keep arriving after the
  // cancel, and the drain must read them all rather than give up and close the connection.
  Error err =
      conn_->ForEachRow(c_, "select slow(g), repeat('x', 20000) from generate_series(1, 80) g", {},
                        [&](const Result&) { return ++rows == 3 ? stop : Error(); });
  EXPECT_TRUE(commerr::Is(err, stop)) << err.Text();
  // A drain that gave up would leave the connection closed or out of step. The next statement
  // returning 7 shows neither happened.
  EXPECT_FALSE(conn_->Closed());
  EXPECT_EQ(*MustExec("select 7").Int(0, 0), 7);
}

TEST_F(PgTest, EndedContextCancelsTheStatement) {
  // The 200 ms deadline ends long before the 30 s sleep. The call must fail with
  // ErrDeadlineExceeded well under 20 s, which proves the server-side cancel worked.
  auto [c, cancel] = ctx::WithTimeout(c_, 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = conn_->Exec(c, "select pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(*MustExec("select 6").Int(0, 0), 6);
  // Calling cancel only releases the context's resources. c stays ended because its deadline has
  // passed, so the following Exec must fail without sending anything.
  cancel();
  // An ended context sends nothing.
  EXPECT_TRUE(commerr::Is(conn_->Exec(c, "select 1").error(), ctx::ErrDeadlineExceeded));
}

TEST_F(PgTest, Transactions) {
  MustExec("create table t(v int)");
  {
    // The first block commits value 1. A finished transaction then refuses both a second Commit
    // and a Rollback with ErrTxClosed.
    auto tx = Tx::Begin(c_, *conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Exec(c_, "insert into t values (1)"));
    ASSERT_FALSE(tx->Commit(c_));
    EXPECT_TRUE(commerr::Is(tx->Commit(c_), ErrTxClosed));
    EXPECT_TRUE(commerr::Is(tx->Rollback(c_), ErrTxClosed));
  }
  {
    auto tx = Tx::Begin(c_, *conn_);
    ASSERT_TRUE(tx->conn().Exec(c_, "insert into t values (2)"));
    ASSERT_FALSE(tx->Rollback(c_));
  }
  {
    // This Tx is destroyed without Commit or Rollback. Its destruction must roll back value 3 and
    // leave the connection outside any transaction block.
    auto tx = Tx::Begin(c_, *conn_);
    ASSERT_TRUE(tx->conn().Exec(c_, "insert into t values (3)"));
    EXPECT_TRUE(conn_->InTransaction());
    // dropped unfinished: rolled back
  }
  EXPECT_FALSE(conn_->InTransaction());
  {
    // A failed statement inside: commit fails, nothing is kept, the block is over.
    auto tx = Tx::Begin(c_, *conn_);
    ASSERT_TRUE(tx->conn().Exec(c_, "insert into t values (4)"));
    // Inserting 'x' into an int column puts the block into a failed state. Commit then reports
    // ErrTxCommitRollback, value 4 is lost with the rest, and the block is closed.
    EXPECT_FALSE(tx->conn().Exec(c_, "insert into t values ('x')"));
    EXPECT_TRUE(commerr::Is(tx->Commit(c_), ErrTxCommitRollback));
    EXPECT_FALSE(conn_->InTransaction());
  }
  // Only value 1 survives: 2 was rolled back, 3 was dropped unfinished, and 4 was lost when its
  // block failed.
  EXPECT_EQ(std::string(MustExec("select string_agg(v::text, ',') from t").Text(0, 0)), "1");
}

TEST(RetryTx, AgainOnlyForConflictsAndAtMostKTxAttempts) {
  // Builds a PgError with a chosen SQLSTATE and connection flag, so RetryTx's decision can be
  // checked without a server.
  auto pgErr = [](const char* state, bool connection = false) {
    return commerr::Error(std::make_shared<PgError>("failed", state, connection));
  };
  struct Case {
    const char* state;
    bool connection;
    int failures;  // before the transaction goes through
    int wantCalls;
    bool wantOk;
  } cases[] = {
      {"40P01", false, 2, 3, true},  // deadlock
      {"40001", false, 1, 2, true},  // serialization failure
      {"40P01", false, 99, kTxAttempts, false},
      {"23505", false, 1, 1, false},  // a unique violation stays one
      {"", true, 1, 1, false},        // the connection was lost: the outcome is unknown
  };
  auto c = ctx::Background();
  // Each case is run twice, once through a function returning Error and once through one returning
  // Result<int>. Both forms must make the same number of calls and reach the same outcome.
  for (const auto& tc : cases) {
    int calls = 0;
    Error err = RetryTx(c, [&]() -> Error {
      return ++calls <= tc.failures ? commerr::Trace(pgErr(tc.state, tc.connection)) : Error();
    });
    EXPECT_EQ(calls, tc.wantCalls) << tc.state;
    EXPECT_EQ(!err, tc.wantOk) << tc.state;
    // A Result goes the same way.
    calls = 0;
    commerr::Result<int> r = RetryTx(c, [&]() -> commerr::Result<int> {
      if (++calls <= tc.failures) return commerr::Err(pgErr(tc.state, tc.connection));
      return 7;
    });
    EXPECT_EQ(calls, tc.wantCalls) << tc.state;
    EXPECT_EQ(r.has_value(), tc.wantOk) << tc.state;
  }
  // An ended context stops the tries.
  auto [ended, cancel] = ctx::WithCancel(c);
  cancel();
  int calls = 0;
  // The context is cancelled before the first call. A deadlock error is normally retried, but
  // RetryTx must stop after one call and return the error.
  EXPECT_TRUE(RetryTx(ended, [&] { return ++calls, pgErr("40P01"); }));
  EXPECT_EQ(calls, 1);
}

TEST_F(PgTest, RetryTxRunsTheLoserOfARealDeadlockAgain) {
  MustExec("create table t(id int primary key, v int)");
  MustExec("insert into t values (1, 0), (2, 0)");
  auto other = MustConnect();
  ASSERT_TRUE(other);
  // Only the retried side looks for the deadlock, so it is the one the server ends.
  ASSERT_TRUE(other->Exec(c_, "set deadlock_timeout = '10min'"));
  // The other transaction holds row 2 and leaves its check for deadlocks 10 minutes away. The
  // session run by RetryTx is therefore the one the server picks to fail.
  auto otherTx = Tx::Begin(c_, *other);
  ASSERT_TRUE(otherTx);
  // The worker thread's first attempt locks row 1 and then waits on row 2. The watcher loop below
  // detects that wait through pg_stat_activity.
  ASSERT_TRUE(other->Exec(c_, "update t set v = v + 10 where id = 2"));
  int calls = 0;
  Error firstErr, err;
  // The retried body records the first statement error it meets, so the test can later check its
  // SQLSTATE.
  std::thread t([&] {
    err = RetryTx(c_, [&]() -> Error {
      ++calls;
      auto tx = Tx::Begin(c_, *conn_);
      if (!tx) return tx.error();
      for (const char* q :
           {"update t set v = v + 1 where id = 1", "update t set v = v + 1 where id = 2"})
        if (auto r = tx->conn().Exec(c_, q); !r) {
          if (!firstErr) firstErr = r.error();
          return r.error();
        }
      return tx->Commit(c_);
    });
  });
  auto watcher = MustConnect();
  // Until the first try waits for the other transaction's row.
  for (;;) {
    // Polls every 10 ms until some session in this database is waiting on a lock. Only then is the
    // crossing update sent, which guarantees a real cycle.
    auto r = watcher->Exec(c_,
                           "select count(*) from pg_stat_activity where datname = "
                           "current_database() and wait_event_type = 'Lock'");
    ASSERT_TRUE(r);
    if (*r->Int(0, 0) > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  // This update waits on row 1, which the first attempt holds, and completes once the server ends
  // that attempt as the deadlock's loser.
  auto crossed = other->Exec(c_, "update t set v = v + 10 where id = 1");
  EXPECT_TRUE(crossed) << crossed.error().Text();
  EXPECT_FALSE(otherTx->Commit(c_));
  t.join();
  EXPECT_FALSE(err) << err.Text();
  // Exactly two calls: the first ends in deadlock, and the second runs after the other transaction
  // committed. Each row then holds 10 + 1, so the result is "11,11".
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(SqlState(firstErr), "40P01");
  EXPECT_TRUE(IsRetryable(firstErr));
  EXPECT_EQ(std::string(MustExec("select string_agg(v::text, ',' order by id) from t").Text(0, 0)),
            "11,11");
}

TEST_F(PgTest, AliveNoticesATerminatedBackend) {
  EXPECT_TRUE(conn_->Alive());
  auto other = MustConnect();
  ASSERT_TRUE(other->Exec(c_, "select pg_terminate_backend($1)", {conn_->BackendPid()}));
  bool alive = true;
  // Polls Alive up to 200 times at 10 ms, about 2 s, because the backend's termination reaches the
  // socket only after some delay.
  for (int i = 0; i < 200 && alive; ++i) {
    alive = conn_->Alive();
    if (alive) std::this_thread::sleep_for(10ms);
  }
  // Once Alive reports false, a statement must fail as a connection error, not as a server error.
  EXPECT_FALSE(alive);
  auto r = conn_->Exec(c_, "select 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionError(r.error())) << r.error().Text();
}

// Waits (boundedly) until conn has notices or has lost its session.
commerr::Result<std::vector<Conn::Notice>> NextNotices(Conn& conn) {
  // Tries up to 1000 times at 10 ms, about 10 s. It returns as soon as a notice or a failure
  // appears, then makes one last read.
  for (int i = 0; i < 1000; ++i) {
    auto n = conn.TakeNotices();
    if (!n || !n->empty()) return n;
    std::this_thread::sleep_for(10ms);
  }
  return conn.TakeNotices();
}

TEST_F(PgTest, NoticesArriveBetweenStatementsAndEndWithTheSession) {
  // A fresh LISTEN has nothing queued, so the first take is empty rather than failed.
  MustExec("listen chan");
  auto n = conn_->TakeNotices();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_TRUE(n->empty());
  auto other = MustConnect();
  // Payloads are data; the notices of one transaction come in their order.
  ASSERT_TRUE(other->Exec(c_, "select pg_notify('chan', $1), pg_notify('chan', 'b|c')", {"a'; x"}));
  // The notice on channel elsewhere is not listened to and must not appear. The batch holds
  // exactly the two notices on chan.
  ASSERT_TRUE(other->Exec(c_, "select pg_notify('elsewhere', 'no')"));
  n = NextNotices(*conn_);
  ASSERT_TRUE(n) << n.error().Text();
  // The parameter payload "a'; x" arrives unchanged. The two notices keep the order of their
  // pg_notify calls, and sender_pid is the other backend's pid.
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ((*n)[0].channel, "chan");
  EXPECT_EQ((*n)[0].payload, "a'; x");
  EXPECT_EQ((*n)[1].payload, "b|c");
  EXPECT_EQ((*n)[0].sender_pid, other->BackendPid());
  // A statement run meanwhile keeps the notices that arrive during it.
  ASSERT_TRUE(other->Exec(c_, "notify chan, 'during'"));
  // The notice was sent before this statement ran. Collect must keep it aside, and the next
  // TakeNotices must return it.
  MustExec("select pg_sleep(0.05)");
  n = NextNotices(*conn_);
  ASSERT_TRUE(n && n->size() == 1u);
  EXPECT_EQ((*n)[0].payload, "during");
  // After the session is ended, TakeNotices must fail with a connection error instead of returning
  // an empty batch forever.
  ASSERT_TRUE(other->Exec(c_, "select pg_terminate_backend($1)", {conn_->BackendPid()}));
  n = NextNotices(*conn_);
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsConnectionError(n.error())) << n.error().Text();
}

TEST_F(PgTest, PoolBoundsReusesAndReplaces) {
  std::atomic<int> waits{0};
  PoolOptions o;
  o.max_conns = 2;
  // on_wait bumps a counter and wakes its waiters, so the test can block until the third caller
  // has really started to wait.
  o.on_wait = [&waits] {
    waits.fetch_add(1);
    waits.notify_all();
  };
  auto pool = Pool::New(ConnInfo(db_->params()), o);
  ASSERT_TRUE(pool);
  int pid = 0;
  {
    auto a = (*pool)->Acquire(c_);
    auto b = (*pool)->Acquire(c_);
    ASSERT_TRUE(a && b);
    pid = (*a)->BackendPid();
    EXPECT_EQ((*pool)->GetStats().total, 2);
    // A third caller waits; its context ends first.
    auto [c, cancel] = ctx::WithTimeout(c_, 100ms);
    // Both connections are held, so the third Acquire waits until its 100 ms deadline and fails
    // with ErrDeadlineExceeded without opening a third connection.
    auto third = (*pool)->Acquire(c);
    ASSERT_FALSE(third);
    EXPECT_TRUE(commerr::Is(third.error(), ctx::ErrDeadlineExceeded));
    cancel();
    // It gets the connection that comes back; left unwoken it fails at its deadline.
    std::atomic<int> got_pid{0};
    std::string wait_error;
    // The counter value is taken before the waiter starts. waits.wait(seen) then returns only once
    // on_wait has run for this waiter.
    int seen = waits;
    std::jthread waiter([&] {
      auto [wc, wcancel] = ctx::WithTimeout(c_, 5s);
      auto l = (*pool)->Acquire(wc);
      if (l)
        got_pid = (*l)->BackendPid();
      else
        wait_error = l.error().Text();
      wcancel();
    });
    waits.wait(seen);  // it waits
    { auto done = std::move(*a); }
    // Moving lease a into a local that ends at once returns the connection. The waiter must
    // receive that same backend pid and no error.
    waiter.join();
    ASSERT_EQ(wait_error, "");
    EXPECT_EQ(got_pid.load(), pid);
  }
  // Both leases have come back, so both connections sit idle.
  EXPECT_EQ((*pool)->GetStats().idle, 2);
  // A connection left inside a transaction is not reused.
  {
    auto l = (*pool)->Acquire(c_);
    // The lease goes back while still inside "begin". The pool must close that connection rather
    // than keep it, so the total drops from 2 to 1.
    ASSERT_TRUE((*l)->Exec(c_, "begin"));
  }
  EXPECT_EQ((*pool)->GetStats().total, 1);
  // A backend ended by the server is dropped and replaced.
  {
    auto l = (*pool)->Acquire(c_);
    ASSERT_TRUE(l);
    // The backend is ended from outside while the lease is held. Later Acquires may still return
    // the broken one until the pool notices, so the loop below waits for another pid.
    ASSERT_TRUE(conn_->Exec(c_, "select pg_terminate_backend($1)", {(*l)->BackendPid()}));
    pid = (*l)->BackendPid();
  }
  // Retries up to 200 times at 10 ms. The connection it finally gets must differ from the ended
  // backend and must run a statement.
  for (int i = 0; i < 200; ++i) {
    auto l = (*pool)->Acquire(c_);
    ASSERT_TRUE(l) << l.error().Text();
    if ((*l)->BackendPid() != pid) {
      EXPECT_TRUE((*l)->Exec(c_, "select 1"));
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // An error from Ping is what EXPECT_FALSE rejects, so a working pool passes. After Close,
  // Acquire fails with ErrPoolClosed and no connections remain.
  EXPECT_FALSE((*pool)->Ping(c_));
  (*pool)->Close();
  EXPECT_TRUE(commerr::Is((*pool)->Acquire(c_).error(), ErrPoolClosed));
  EXPECT_EQ((*pool)->GetStats().total, 0);
}

TEST_F(PgTest, PoolClosesIdleConnections) {
  PoolOptions o;
  o.max_conns = 3;
  // An idle connection older than 50 ms is closed by checks every 20 ms. The loop allows up to
  // about 5 s for the total to reach 0.
  o.max_idle_time = 50ms;
  o.health_check_period = 20ms;
  auto pool = Pool::New(ConnInfo(db_->params()), o);
  ASSERT_TRUE(pool);
  { auto l = (*pool)->Acquire(c_); }
  EXPECT_EQ((*pool)->GetStats().idle, 1);
  for (int i = 0; i < 500 && (*pool)->GetStats().total > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*pool)->GetStats().total, 0);
}

TEST_F(PgTest, PoolKeepsItsSmallestSizeOpenAndRunsTheAfterConnectStatement) {
  PoolOptions o;
  o.max_conns = 4;
  o.min_conns = 2;
  // A zero idle time makes every idle connection too old. Only min_conns can keep any open.
  o.max_idle_time = 0ms;  // idle at all is idle too long
  o.health_check_period = 20ms;
  // Each new connection runs this statement first. The "show" below must read "off" on all four
  // connections, including the two opened in advance.
  o.after_connect = "set standard_conforming_strings=off;";
  std::atomic<int> rounds{0};
  // Counts finished health-check rounds and wakes the test. The first wait returns after round
  // one, by which point the pool's own task has opened min_conns = 2.
  o.after_health_check = [&rounds] {
    rounds.fetch_add(1);
    rounds.notify_all();
  };
  auto pool = Pool::New(ConnInfo(db_->params()), o);
  ASSERT_TRUE(pool);
  // Made by the pool's own task in its first round, without a caller.
  rounds.wait(0);
  EXPECT_EQ((*pool)->GetStats().total, 2);
  {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 4; ++i) {
      auto l = (*pool)->Acquire(c_);
      ASSERT_TRUE(l) << l.error().Text();
      auto r = (*l)->Exec(c_, "show standard_conforming_strings");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Text(0, 0), "off");
      held.push_back(std::move(*l));
    }
    EXPECT_EQ((*pool)->GetStats().total, 4);
  }
  // A round that runs wholly after they came back (two round ends later) closes the idle
  // ones beyond the smallest size and keeps the two.
  const int after = rounds + 2;
  // A round that began before the leases came back may still see them in use. Waiting for two more
  // round ends makes sure one full round saw them idle.
  for (int n = rounds; n < after; n = rounds) rounds.wait(n);
  EXPECT_EQ((*pool)->GetStats().total, 2);
  EXPECT_EQ((*pool)->GetStats().idle, 2);
  PoolOptions bad;
  // A failing after-connect statement makes each new connection unusable. Acquire fails, and no
  // connection is kept.
  bad.after_connect = "select no_such_function();";
  auto failing = Pool::New(ConnInfo(db_->params()), bad);
  ASSERT_TRUE(failing);
  EXPECT_FALSE((*failing)->Acquire(c_));
  EXPECT_EQ((*failing)->GetStats().total, 0);
  // A min_conns of 5 is larger than max_conns of 4, so Pool::New must refuse the options.
  o.min_conns = 5;
  EXPECT_FALSE(Pool::New(ConnInfo(db_->params()), o));
}

TEST_F(PgTest, StatementMeetingAnEndedSessionRunsOnceOnAFreshConnection) {
  // Ends its own session (as a shutdown or an administrator would) the first time it runs
  // on the victim's backend, before any answer; runs normally elsewhere.
  MustExec("create table hits(pid int)");
  // The function ends its own backend and then sleeps, so no answer can reach the client before
  // the session ends. On any other backend it returns that backend's pid.
  MustExec(R"(create function ends_session_of(victim int) returns int language plpgsql as $$
    begin
      if pg_backend_pid() = victim then
        perform pg_terminate_backend(victim);
        perform pg_sleep(10);
      end if;
      return pg_backend_pid();
    end $$)");
  // The insert records the pid of the backend that ran it. The hits count then shows whether the
  // row landed once, twice or never.
  const std::string insert = "insert into hits select ends_session_of($1) returning pid";
  struct Case {
    const char* name;
    // Inside a block, a fresh connection would have lost the transaction's earlier work, so the
    // statement must not run again.
    bool in_tx;  // a transaction would be lost: not retried
    std::function<commerr::Result<int64_t>(Conn&, const ctx::Context&, int)> run;
  };
  auto first = [](const commerr::Result<Result>& r) -> commerr::Result<int64_t> {
    if (!r) return commerr::Unexpected(r.error());
    return r->Int(0, 0);
  };
  const Case cases[] = {
      {"Exec", false, [&](Conn& cn, auto& c, int v) { return first(cn.Exec(c, insert, {v})); }},
      {"ExecPrepared", false,
       [&](Conn& cn, auto& c, int v) { return first(cn.ExecPrepared(c, insert, {v})); }},
      {"ForEachRow", false,
       [&](Conn& cn, auto& c, int v) -> commerr::Result<int64_t> {
         int64_t pid = 0;
         Error err = cn.ForEachRow(c, insert, {v}, [&](const Result& row) {
           pid = *row.Int(0, 0);
           return Error();
         });
         if (err) return commerr::Unexpected(err);
         return pid;
       }},
      {"in a transaction", true,
       [&](Conn& cn, auto& c, int v) { return first(cn.Exec(c, insert, {v})); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MustExec("truncate hits");
    PoolOptions o;
    o.max_conns = 1;
    // Ping-before-use is cleared so the lease arrives without a round trip. With max_conns at 1,
    // the victim is the only backend the pool can hand out.
    o.ping_after_idle.reset();
    auto pool = Pool::New(ConnInfo(db_->params()), o);
    ASSERT_TRUE(pool);
    {
      auto l = (*pool)->Acquire(c_);
      ASSERT_TRUE(l) << l.error().Text();
      const int victim = (*l)->BackendPid();
      if (tc.in_tx) {
        ASSERT_TRUE((*l)->Exec(c_, "begin"));
      }
      // Retried paths must return a pid that differs from the victim's, and the lease's Conn must
      // now report that pid because it took over the fresh connection.
      auto pid = tc.run(**l, c_, victim);
      if (tc.in_tx) {
        ASSERT_FALSE(pid);
        EXPECT_EQ(SqlState(pid.error()), "57P01") << pid.error().Text();
      } else {
        ASSERT_TRUE(pid) << pid.error().Text();
        EXPECT_NE(*pid, victim);
        EXPECT_EQ((*l)->BackendPid(), *pid);
      }
    }
    // Stored once when retried, never when not; a broken connection is not kept.
    EXPECT_EQ(*MustExec("select count(*) from hits").Int(0, 0), tc.in_tx ? 0 : 1);
    // A retried run stores one row and keeps the replacement connection. The transaction case
    // stores none, and its broken connection is dropped, leaving the pool empty.
    EXPECT_EQ((*pool)->GetStats().total, tc.in_tx ? 0 : 1);
  }
}

TEST_F(PgTest, ByteaTravelsAsBinary) {
  // Ten tricky bytes (NUL, quote, backslash, CR/LF, high bytes) followed by all 256 byte values
  // make 266 bytes that must survive the round trip unchanged.
  std::string bytes("\0\x01'\\x\xff\xfe\r\n\"", 10);
  for (int i = 0; i < 256; ++i) bytes += char(i);
  MustExec("create table b(data bytea)");
  // Inserting once through each path gives two rows, and both must read back byte for byte, with a
  // length of 266.
  for (bool prepared : {false, true}) {
    auto ins = prepared
                   ? conn_->ExecPrepared(c_, "insert into b values($1)", {Param::Binary(bytes)})
                   : conn_->Exec(c_, "insert into b values($1)", {Param::Binary(bytes)});
    ASSERT_TRUE(ins) << ins.error().Text();
  }
  auto r = MustExec("select data, length(data), null::bytea from b");
  ASSERT_EQ(r.Rows(), 2);
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(*r.Bytes(row, 0), bytes);
    EXPECT_EQ(*r.Int(row, 1), int64_t(bytes.size()));
  }
  EXPECT_TRUE(commerr::Is(r.Bytes(0, 2).error(), ErrNullValue));
  // In binary results, bytea comes back as raw bytes and a text column still as its UTF-8 text.
  auto bin = conn_->ExecBinary(c_, "select data, 'я'::text from b limit 1");
  ASSERT_TRUE(bin) << bin.error().Text();
  EXPECT_EQ(*bin->Bytes(0, 0), bytes);
  EXPECT_EQ(bin->Text(0, 1), "я");
  // Binary and text parameters side by side.
  auto mixed = MustExec("select $1::text, length($2::bytea), $3::bigint",
                        {"t", Param::Binary(std::string(3, '\0')), 7});
  EXPECT_EQ(mixed.Text(0, 0), "t");
  EXPECT_EQ(*mixed.Int(0, 1), 3);
  EXPECT_EQ(*mixed.Int(0, 2), 7);
}

TEST_F(PgTest, PipelineRunsInOrderAndStopsAtTheFirstFailure) {
  MustExec("create table p(id bigint primary key, data bytea)");
  // The three statements run in order in one round trip. The count sees the first insert (1), and
  // the last returns 2·10 = 20.
  auto ok = conn_->Pipeline(
      c_, {{"insert into p values ($1, $2)", {1, Param::Binary(std::string("\0x", 2))}},
           {"select count(*) from p", {}},
           {"insert into p values ($1, null) returning id * 10", {2}}});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ(*(*ok)[1].Int(0, 0), 1);
  EXPECT_EQ(*(*ok)[2].Int(0, 0), 20);
  // Inside a transaction: the failure stops what follows, and the block can be rolled back.
  auto tx = Tx::Begin(c_, *conn_);
  ASSERT_TRUE(tx);
  // Inside the open block, 3 is inserted, the duplicate key 1 fails with 23505, and 4 is never
  // run. The rollback leaves the two earlier rows.
  auto bad = conn_->Pipeline(c_, {{"insert into p values (3, null)", {}},
                                  {"insert into p values (1, null)", {}},
                                  {"insert into p values (4, null)", {}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlState(bad.error()), "23505") << bad.error().Text();
  EXPECT_FALSE(tx->Rollback(c_));
  EXPECT_EQ(*MustExec("select count(*) from p").Int(0, 0), 2);
  // Outside one, the statements are a transaction of their own: all of it or none.
  auto alone = conn_->Pipeline(
      c_, {{"insert into p values (5, null)", {}}, {"insert into p values (1, null)", {}}});
  ASSERT_FALSE(alone);
  EXPECT_FALSE(conn_->InTransaction());
  // Outside a block, the pipeline was its own transaction. The failed duplicate also undid 5, and
  // the connection is not left inside a block.
  EXPECT_EQ(*MustExec("select count(*) from p").Int(0, 0), 2);
  ASSERT_TRUE(conn_->Pipeline(
      c_, {{"insert into p values (5, null)", {}}, {"insert into p values (6, null)", {}}}));
  EXPECT_EQ(*MustExec("select count(*) from p").Int(0, 0), 4);
  // A NUL in a pipeline parameter is refused before anything is sent, and the connection stays
  // usable.
  auto refused = conn_->Pipeline(c_, {{"select $1::text", {std::string("a\0b", 3)}}});
  EXPECT_TRUE(commerr::Is(refused.error(), ErrNulInParam));
  EXPECT_EQ(*MustExec("select 1").Int(0, 0), 1);
}

// A statement marked prepared is prepared once per connection, in the pipeline that first
// sends it (once for several copies of it), and kept; a preparation that fails fails the
// pipeline and keeps nothing; past the connection's bound the texts are parsed each time.
TEST_F(PgTest, PipelinePreparesMarkedStatementsOnceUpToABound) {
  MustExec("create table p(id bigint primary key)");
  auto kept = [&] {
    return *MustExec("select count(*) from pg_prepared_statements where not from_sql").Int(0, 0);
  };
  const std::string ins = "insert into p values ($1) returning id * 10";
  for (int round = 0; round < 2; ++round) {
    // Both copies of ins in one pipeline share one preparation. Two rounds insert 1 and 2, then 3
    // and 4, and the count between them shows 1, then 3.
    auto r = conn_->Pipeline(c_, {{"begin", {}},
                                  {ins, {round * 2 + 1}, true},
                                  {"select count(*) from p", {}},
                                  {ins, {round * 2 + 2}, true},
                                  {"commit", {}}});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ(*(*r)[1].Int(0, 0), (round * 2 + 1) * 10);
    EXPECT_EQ(*(*r)[2].Int(0, 0), round * 2 + 1);
    EXPECT_EQ(*(*r)[3].Int(0, 0), (round * 2 + 2) * 10);
    EXPECT_EQ(kept(), 1) << round;
  }
  // "selec 1" fails at preparation with 42601. The whole pipeline fails, so row 9 is not stored
  // and the text is not kept.
  auto bad = conn_->Pipeline(c_, {{"insert into p values (9)", {}}, {"selec 1", {}, true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlState(bad.error()), "42601") << bad.error().Text();
  EXPECT_EQ(kept(), 1);
  EXPECT_EQ(*MustExec("select count(*) from p").Int(0, 0), 4);
  // 67 new prepared texts through one-statement pipelines leave exactly 64 kept, so ins is among
  // those replaced.
  for (size_t i = 0; i < Conn::kPipelinePrepared + 3; ++i) {
    auto r = conn_->Pipeline(c_, {{fmt::format("select {}::int + $1", i), {1}, true}});
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(*(*r)[0].Int(0, 0), int64_t(i) + 1);
  }
  EXPECT_EQ(kept(), int64_t(Conn::kPipelinePrepared));
}

// A connection serving more texts than it keeps (one per mailbox) goes on preparing the
// new ones in place of those it used least recently, through either path.
TEST_F(PgTest, PreparedTextsPastTheBoundReplaceTheLeastRecentlyUsed) {
  using Send = std::function<commerr::Result<Result>(Conn&, const std::string&)>;
  // The same replacement scenario runs over ExecPrepared and over a one-statement Pipeline. The
  // test checks that both paths share one least-recently-used bookkeeping.
  const std::pair<const char*, Send> paths[] = {
      {"ExecPrepared",
       [&](Conn& conn, const std::string& sql) { return conn.ExecPrepared(c_, sql, {1}); }},
      {"Pipeline",
       [&](Conn& conn, const std::string& sql) -> commerr::Result<Result> {
         auto r = conn.Pipeline(c_, {{sql, {1}, true}});
         if (!r) return commerr::Err(r.error());
         return std::move((*r)[0]);
       }},
  };
  for (const auto& [path, send] : paths) {
    SCOPED_TRACE(path);
    auto conn = MustConnect();
    ASSERT_TRUE(conn);
    auto text = [](size_t i) { return fmt::format("select {}::int + $1", i); };
    // The lambda copies send by reference explicitly because a structured binding cannot be
    // captured implicitly before C++20.
    auto run = [&, &send = send](size_t i) {
      auto r = send(*conn, text(i));
      ASSERT_TRUE(r) << i << ": " << r.error().Text();
      EXPECT_EQ(*r->Int(0, 0), int64_t(i) + 1);
    };
    const size_t n = Conn::kPipelinePrepared;
    // Texts 0..63 fill the bound. Reusing 0 makes it the most recent, so the three new texts
    // 64..66 push out 1, 2 and 3 instead.
    for (size_t i = 0; i < n; ++i) run(i);
    run(0);  // used again: now among the most recent
    for (size_t i = n; i < n + 3; ++i) run(i);
    auto kept = conn->Exec(c_, "select statement from pg_prepared_statements");
    ASSERT_TRUE(kept) << kept.error().Text();
    std::set<std::string> texts;
    for (int i = 0; i < kept->Rows(); ++i) texts.emplace(kept->Text(i, 0));
    EXPECT_EQ(texts.size(), n);
    for (size_t i : {size_t{0}, n, n + 1, n + 2}) EXPECT_TRUE(texts.contains(text(i))) << i;
    for (size_t i : {size_t{1}, size_t{2}, size_t{3}}) EXPECT_FALSE(texts.contains(text(i))) << i;
    // Text 1 was pushed out, so running it again prepares it afresh in place of the next least
    // recent (4). The count stays at 64.
    run(1);  // evicted, prepared again
    auto count = conn->Exec(c_, "select count(*) from pg_prepared_statements");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count->Int(0, 0), int64_t(n));
  }
}

TEST(PgConnect, BadConnectionStrings) {
  auto c = ctx::Background();
  // The unclosed quote makes the string unparseable, so the call fails with ErrBadConnString. The
  // password value must not show in the message.
  auto r = Conn::Open(c, "host='x password=secret-value");
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ErrBadConnString));
  EXPECT_EQ(r.error().Text().find("secret-value"), std::string::npos);
  EXPECT_FALSE(Pool::New("nonsense"));
  PoolOptions none;
  none.max_conns = 0;
  EXPECT_FALSE(Pool::New("", none));
  // Port 0 is refused by libpq.
  ConnParams p;
  p.host = "127.0.0.1";
  // With the default port turned off and no port set, the URL carries a port libpq refuses. The
  // failure counts as a connection error, and the password in the URL must not appear.
  p.default_port_when_unset = false;
  p.password = "pw-in-url";
  auto zero = Conn::Open(c, ConnUrl(p));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(IsConnectionError(zero.error()));
  EXPECT_EQ(zero.error().Text().find("pw-in-url"), std::string::npos) << zero.error().Text();
}

TEST(PgConnect, RefusedPortFailsWithTheLibraryError) {
  ConnParams p;
  p.host = "127.0.0.1";
  // Nothing listens on port 1, so the failure is a connection error whose text names the host that
  // was tried.
  p.port = 1;  // nothing listens there
  p.user = "u";
  p.dbname = "d";
  auto r = Conn::Open(ctx::Background(), ConnInfo(p));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsConnectionError(r.error()));
  EXPECT_NE(r.error().Text().find("127.0.0.1"), std::string::npos) << r.error().Text();
}

class PrivateClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed when the cluster tools are missing.
    if (!testing::PrivateCluster::Available()) GTEST_SKIP() << "initdb/pg_ctl not found";
    auto pc = testing::PrivateCluster::Create(kPassword);
    ASSERT_TRUE(pc) << pc.error().Text();
    cluster_ = std::move(*pc);
  }
  // The space and quote force quoting in keyword/value form and escaping in URL form, and the
  // right password works both ways.
  static constexpr const char* kPassword = "S3cret pass'word";
  std::unique_ptr<testing::PrivateCluster> cluster_;
};

TEST_F(PrivateClusterTest, WrongPasswordFailsWithoutShowingIt) {
  auto c = ctx::Background();
  ConnParams p = cluster_->params();
  ASSERT_TRUE(Conn::Open(c, ConnInfo(p)));
  ASSERT_TRUE(Conn::Open(c, ConnUrl(p)));
  p.password = "wrong-Pa55 word";
  // The wrong password is checked in both the keyword/value and the URL form. Neither its plain
  // nor its percent-encoded spelling may appear in the error.
  for (const std::string& s : {ConnInfo(p), ConnUrl(p)}) {
    auto r = Conn::Open(c, s);
    ASSERT_FALSE(r);
    std::string text = r.error().Text();
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-Pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-Pa55%20"), std::string::npos) << text;
  }
}

TEST_F(PrivateClusterTest, PoolPicksUpARestartedServer) {
  auto c = ctx::Background();
  auto pool = Pool::New(ConnInfo(cluster_->params()));
  ASSERT_TRUE(pool);
  // The first Ping opens a connection while the server is up. After Stop, the same pool must
  // report a connection error.
  ASSERT_FALSE((*pool)->Ping(c));
  ASSERT_FALSE(cluster_->Stop());
  Error down = (*pool)->Ping(c);
  ASSERT_TRUE(down);
  EXPECT_TRUE(IsConnectionError(down)) << down.Text();
  ASSERT_FALSE(cluster_->Start());
  // After Start, Ping must succeed, so the pool replaced the connection the stop broke.
  Error up = (*pool)->Ping(c);
  EXPECT_FALSE(up) << up.Text();
}

}  // namespace
}  // namespace pgsql
