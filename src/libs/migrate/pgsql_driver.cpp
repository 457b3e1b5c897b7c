// The runner on PostgreSQL: a session advisory lock keyed by database, schema and version
// table, so runs of one set on one database queue up while other sets go on.
#include <fmt/format.h>

#include "libs/migrate/migrate.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/ident.h"
#include "libs/pgsql/tx.h"

namespace migrate {

namespace {

// FNV-1a over the three names (each ended by a NUL, so "ab"+"c" and "a"+"bc" differ),
// read as a signed bigint for pg_advisory_lock.
int64_t LockKey(std::string_view db, std::string_view schema, std::string_view table) {
  uint64_t h = 1469598103934665603ull;
  for (std::string_view part : {db, schema, table}) {
    for (unsigned char ch : part) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ 0) * 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

class PgDriverImpl final : public Driver {
 public:
  PgDriverImpl(pgsql::Conn& conn, std::string table) : conn_(conn), table_(std::move(table)) {
    auto quoted = pgsql::QuoteIdent(table_);
    if (quoted)
      quoted_ = std::move(*quoted);
    else
      bad_name_ = quoted.error();
  }
  ~PgDriverImpl() override {
    // Nobody to tell: Unlock first to see the error.
    if (locked_) (void)Unlock(ctx::Background());
  }

  commerr::Error Lock(const ctx::Context& c, std::chrono::milliseconds wait) override {
    if (locked_) return commerr::Trace(commerr::New("migration lock already held"));
    if (bad_name_) return commerr::Trace(bad_name_);
    auto names = conn_.Exec(c,
                            "select current_database(), coalesce(current_schema(), ''), "
                            "current_setting('lock_timeout')");
    if (!names) return commerr::Trace(names.error());
    key_ = LockKey(names->Text(0, 0), names->Text(0, 1), table_);
    std::string old_timeout(names->Text(0, 2));
    // lock_timeout bounds the wait for the advisory lock as for any other lock.
    auto set = conn_.Exec(c, "select set_config('lock_timeout', $1, false)",
                          {fmt::format("{}ms", std::max<int64_t>(1, wait.count()))});
    if (!set) return commerr::Trace(set.error());
    auto got = conn_.Exec(c, "select pg_advisory_lock($1)", {static_cast<long long>(key_)});
    auto reset = conn_.Exec(c, "select set_config('lock_timeout', $1, false)", {old_timeout});
    if (!got) {
      if (pgsql::SqlState(got.error()) == "55P03") return commerr::Trace(ErrLockTimeout);
      return commerr::Trace(got.error());
    }
    locked_ = true;
    if (!reset) return commerr::Trace(reset.error());
    auto made = conn_.Exec(c, fmt::format("create table if not exists {} (version bigint not null "
                                          "primary key, dirty boolean not null)",
                                          quoted_));
    if (!made) return commerr::Trace(made.error());
    return {};
  }

  commerr::Error Unlock(const ctx::Context& c) override {
    if (!locked_) return {};
    locked_ = false;
    // A file that failed inside its own transaction block leaves it open and failed. A
    // rollback that fails too fails the unlock below, which reports it.
    if (conn_.InTransaction()) (void)conn_.Exec(c, "rollback");
    auto r = conn_.Exec(c, "select pg_advisory_unlock($1)", {static_cast<long long>(key_)});
    if (!r) return commerr::Trace(r.error());
    return {};
  }

  commerr::Result<State> Version(const ctx::Context& c) override {
    auto r = conn_.Exec(c, fmt::format("select version, dirty from {} limit 1", quoted_));
    if (!r) return commerr::Err(r.error());
    State s;
    if (r->Rows() > 0) {
      auto v = r->Int(0, 0);
      if (!v) return commerr::Err(v.error());
      auto d = r->Bool(0, 1);
      if (!d) return commerr::Err(d.error());
      s.version = *v;
      s.dirty = *d;
    }
    return s;
  }

  commerr::Error SetVersion(const ctx::Context& c, int64_t version, bool dirty) override {
    auto tx = pgsql::Tx::Begin(c, conn_);
    if (!tx) return commerr::Trace(tx.error());
    if (auto r = conn_.Exec(c, "delete from " + quoted_); !r) return commerr::Trace(r.error());
    if (version != kNoVersion) {
      auto r =
          conn_.Exec(c, fmt::format("insert into {} (version, dirty) values ($1, $2)", quoted_),
                     {static_cast<long long>(version), dirty});
      if (!r) return commerr::Trace(r.error());
    }
    if (auto e = tx->Commit(c)) return commerr::Trace(e);
    return {};
  }

  commerr::Error Run(const ctx::Context& c, std::string_view sql) override {
    if (auto e = conn_.ExecScript(c, sql)) return commerr::Trace(e);
    // A file that opened a transaction block without closing it must not take the version
    // row into it: what it did is not committed, so it did not run.
    if (conn_.InTransaction()) {
      (void)conn_.Exec(c, "rollback");  // the error below says what went wrong
      return commerr::Trace(commerr::New("migration left a transaction open"));
    }
    return {};
  }

 private:
  pgsql::Conn& conn_;
  std::string table_;
  std::string quoted_;
  commerr::Error bad_name_;
  int64_t key_ = 0;
  bool locked_ = false;
};

}  // namespace

std::unique_ptr<Driver> PgDriver(pgsql::Conn& conn, std::string table) {
  return std::make_unique<PgDriverImpl>(conn, std::move(table));
}

}  // namespace migrate
