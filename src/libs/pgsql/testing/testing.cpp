/*
 * Test helpers for a PostgreSQL server. ServerFromEnv names a server from TEST_PG_* variables, and
 * TempDatabase creates and drops a throwaway database on it. PrivateCluster runs its own server
 * with initdb and pg_ctl in a temporary directory, listening on loopback. Every admin statement
 * and child process has its own timeout, and each destructor cleans up quietly. AwaitDoneOrBlocked
 * lets a test wait until another session is blocked on a lock.
 */
#include "libs/pgsql/testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/ident.h"

extern char** environ;

namespace pgsql::testing {

namespace fs = std::filesystem;

void AwaitDoneOrBlocked(const ctx::Context& c, Conn& watcher, const std::atomic<bool>& done) {
  // Polls every 5 ms through a separate connection. It returns once done is set, once a session in
  // this database is waiting on a lock, or once the query fails.
  while (!done) {
    auto r = watcher.Exec(c,
                          "select count(*) from pg_stat_activity where datname = "
                          "current_database() and wait_event_type = 'Lock'");
    if (!r || *r->Int(0, 0) > 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? v : nullptr;
}

std::string RandomHex(int n) {
  // One generator per thread, seeded once, so threads do not share its state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) out += kHex[rng() % 16];
  return out;
}

commerr::Error Admin(const ConnParams& admin, const std::string& sql) {
  // Each call opens its own connection, bounded by a 60-second timeout, and runs one statement;
  // the connection closes when conn goes out of scope.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(60));
  auto conn = Conn::Open(c, ConnInfo(admin));
  if (!conn) return conn.error();
  auto r = (*conn)->Exec(c, sql);
  cancel();
  return r ? commerr::Error() : r.error();
}

std::string BinDir() {
  // TEST_PG_CTL points at pg_ctl itself, so its directory also holds initdb.
  if (const char* ctl = Env("TEST_PG_CTL")) return fs::path(ctl).parent_path().string();
  return "/usr/lib/postgresql/15/bin";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Binding to port 0 lets the kernel choose a free port, read back with getsockname; the socket
  // is closed before the port is used, and 0 means none was found.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

std::optional<ConnParams> ServerFromEnv() {
  const char* host = Env("TEST_PG_HOST");
  const char* port = Env("TEST_PG_PORT");
  const char* user = Env("TEST_PG_USER");
  const char* db = Env("TEST_PG_DB");
  // All four variables must be set for a server to be named; a password is optional.
  if (!host || !port || !user || !db) return std::nullopt;
  ConnParams p;
  p.host = host;
  p.port = std::atoi(port);
  p.user = user;
  p.dbname = db;
  if (const char* pw = Env("TEST_PG_PASSWORD")) p.password = pw;
  return p;
}

commerr::Result<std::unique_ptr<TempDatabase>> TempDatabase::Create(const ConnParams& admin) {
  ConnParams p = admin;
  // Sixteen random hex digits keep the names of concurrent tests apart.
  p.dbname = "ostel_test_" + RandomHex(16);
  // CREATE DATABASE takes no bound parameters, so the name goes in quoted.
  auto ident = QuoteIdent(p.dbname);
  if (!ident) return commerr::Unexpected(ident.error());
  if (commerr::Error err = Admin(admin, "create database " + *ident))
    return commerr::Unexpected(err);
  return std::unique_ptr<TempDatabase>(new TempDatabase(admin, p));
}

TempDatabase::~TempDatabase() {
  auto ident = QuoteIdent(params_.dbname);
  // WITH (FORCE) ends sessions still using the database; a failure is ignored, since a destructor
  // has no way to report it.
  if (ident) (void)Admin(admin_, "drop database if exists " + *ident + " with (force)");
}

bool PrivateCluster::Available() {
  return ::access((BinDir() + "/initdb").c_str(), X_OK) == 0 &&
         ::access((BinDir() + "/pg_ctl").c_str(), X_OK) == 0;
}

commerr::Error PrivateCluster::Run(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> full;
  // initdb and the server refuse to run as root.
  if (::geteuid() == 0) full = {"runuser", "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads nothing, and its stdout and stderr both go, appended, to the log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return commerr::New("cannot start " + full[0]);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit and a death by signal both fail, naming the log to read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return commerr::New(fmt::format("{} failed (see {})", argv[0], log));
  return {};
}

commerr::Result<std::unique_ptr<PrivateCluster>> PrivateCluster::Create(
    const std::string& password) {
  if (!Available()) return commerr::Unexpected(commerr::New("initdb/pg_ctl not found"));
  std::unique_ptr<PrivateCluster> pc(new PrivateCluster());
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the directory's path.
  std::string tmpl = (fs::temp_directory_path() / "ostel_pgc_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return commerr::Unexpected(commerr::New("mkdtemp failed"));
  pc->dir_ = tmpl;
  // When run as root the tools run as postgres, so that user must own the directory.
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (!pw) return commerr::Unexpected(commerr::New("no postgres user"));
    if (::chown(pc->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return commerr::Unexpected(commerr::New("chown failed"));
  }
  std::string pwfile = pc->dir_ + "/pwfile";
  {
    std::ofstream f(pwfile);
    // initdb reads the superuser's password from this file; scram-sha-256 authentication needs
    // one.
    f << password << "\n";
  }
  ::chmod(pwfile.c_str(), 0600);
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (::chown(pwfile.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return commerr::Unexpected(commerr::New("chown failed"));
  }
  std::string log = pc->dir_ + "/log";
  if (commerr::Error err = pc->Run(
          {BinDir() + "/initdb", "-D", pc->dir_ + "/data", "-U", "postgres", "-A", "scram-sha-256",
           "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
          pc->dir_ + "/initdb.log"))
    return commerr::Unexpected(err);
  // The file is deleted once initdb has read it, so the password stays on disk only briefly.
  fs::remove(pwfile);
  pc->params_.host = "127.0.0.1";
  // The port is chosen now and passed to the server in Start.
  pc->params_.port = FreePort();
  pc->params_.user = "postgres";
  pc->params_.password = password;
  pc->params_.dbname = "postgres";
  if (commerr::Error err = pc->Start()) return commerr::Unexpected(err);
  return pc;
}

commerr::Error PrivateCluster::Start() {
  // The socket directory is the temporary directory, and durability is off for speed; pg_ctl -w
  // waits up to 60 seconds for the server to accept connections.
  std::string opts = fmt::format(
      "-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off -c synchronous_commit=off "
      "-c full_page_writes=off -c max_connections=50",
      params_.port, dir_);
  if (commerr::Error err = Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-l",
                                dir_ + "/server.log", "-w", "-t", "60", "-o", opts, "start"},
                               dir_ + "/pg_ctl.log"))
    return err;
  running_ = true;
  return {};
}

commerr::Error PrivateCluster::Stop() {
  if (commerr::Error err =
          Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"},
              dir_ + "/pg_ctl.log"))
    return err;
  running_ = false;
  return {};
}

PrivateCluster::~PrivateCluster() {
  // An immediate stop skips a clean shutdown, since the data is deleted next.
  if (running_)
    (void)Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
              dir_ + "/pg_ctl.log");
  if (!dir_.empty()) {
    std::error_code ec;
    // Errors are taken into ec so the destructor never throws.
    fs::remove_all(dir_, ec);
  }
}

}  // namespace pgsql::testing
