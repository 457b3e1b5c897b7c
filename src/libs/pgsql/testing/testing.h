// PostgreSQL for tests: the shared test server named by TEST_PG_*, a database of its own
// per test (dropped afterwards, so tests can run side by side), and a throwaway cluster in
// a temporary folder for tests that stop the server or need password logins.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/pgsql/conninfo.h"

namespace pgsql {
class Conn;
}

namespace pgsql::testing {

// Returns once done is set or a statement in the database that watcher is connected to waits
// for another's lock: how a test knows that a concurrent writer has come to a lock.
void AwaitDoneOrBlocked(const ctx::Context& c, Conn& watcher, const std::atomic<bool>& done);

// The shared test server from TEST_PG_HOST, TEST_PG_PORT, TEST_PG_USER and TEST_PG_DB;
// nullopt when they are not set.
std::optional<ConnParams> ServerFromEnv();

// A database with a random name on a server, created at once and dropped (with its
// remaining connections ended) when the object goes.
class TempDatabase {
 public:
  static commerr::Result<std::unique_ptr<TempDatabase>> Create(const ConnParams& admin);
  ~TempDatabase();
  // The admin parameters with this database's name.
  const ConnParams& params() const { return params_; }
  const std::string& name() const { return params_.dbname; }

 private:
  TempDatabase(ConnParams admin, ConnParams params)
      : admin_(std::move(admin)), params_(std::move(params)) {}
  ConnParams admin_;
  ConnParams params_;
};

// In a fixture's SetUp: `slot` (a std::unique_ptr<TempDatabase>) takes a new database of the
// shared test server; the test is skipped when TEST_PG_* is not set and fails when the
// database cannot be made. A macro, since GTEST_SKIP and ASSERT_* leave the function they
// stand in.
#define OSTEL_PG_TEMP_DATABASE(slot)                                      \
  do {                                                                   \
    auto pg_server = ::pgsql::testing::ServerFromEnv();                  \
    if (!pg_server) GTEST_SKIP() << "TEST_PG_* not set";                 \
    auto pg_db = ::pgsql::testing::TempDatabase::Create(*pg_server);     \
    ASSERT_TRUE(pg_db) << pg_db.error().Text();                          \
    slot = std::move(*pg_db);                                            \
  } while (0)

// A PostgreSQL 15 cluster of its own: initdb into a temporary folder (as the postgres user
// when run as root), password logins only (scram-sha-256) for the superuser "postgres",
// listening on 127.0.0.1 at a free port. Stop and Start keep the folder and the port.
class PrivateCluster {
 public:
  // nullopt-like failure with a reason when initdb or pg_ctl are missing.
  static commerr::Result<std::unique_ptr<PrivateCluster>> Create(const std::string& password);
  ~PrivateCluster();
  commerr::Error Stop();
  commerr::Error Start();
  // host, port, user "postgres", the password, database "postgres".
  const ConnParams& params() const { return params_; }
  // Whether the server binaries exist on this machine.
  static bool Available();

 private:
  PrivateCluster() = default;
  commerr::Error Run(const std::vector<std::string>& argv, const std::string& log);
  std::string dir_;
  ConnParams params_;
  bool running_ = false;
};

}  // namespace pgsql::testing
