// A mail domain on the shared test server for the tests of the storage's IMAP side: a
// database of its own, the domain's settings in a real settings database (listed as the
// console lists it), a plugin pool for fake user databases, and the pool set.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/ostelfuncs/registry.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/pool/pool.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace plugins::modules::mailstorage::pgsql2::testenv {

inline const std::string kRoot = "plugins|2|pgStorage";
inline const std::string kDomain = "d.test";

class PgDomain : public ::testing::Test {
 public:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
    PutDomain(kDomain);
    pools = std::make_shared<pool::Pool>(kRoot);
    auto admin = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = std::move(*admin);
  }
  void TearDown() override {
    if (pools) pools->Close();
  }
  // A mail domain of this storage on the test database.
  void PutDomain(const std::string& d) {
    using settings::Key;
    const auto& p = db_->params();
    auto& s = env.db();
    EXPECT_FALSE(s.StrListAppend(c, kRoot + "|mailDomains", d));
    EXPECT_FALSE(s.SetString(c, Key(kRoot, d, "User"), p.user));
    EXPECT_FALSE(s.SetString(c, Key(kRoot, d, "Pass"), p.password));
    EXPECT_FALSE(s.SetString(c, Key(kRoot, d, "Host"), p.host));
    EXPECT_FALSE(s.SetInt(c, Key(kRoot, d, "Port"), int64_t(p.port)));
    EXPECT_FALSE(s.SetString(c, Key(kRoot, d, "MboxesDb"), p.dbname));
    EXPECT_FALSE(s.SetInt(c, Key(kRoot, d, "MaxConn"), 20));
    for (const auto& [k, v] : settings::EmptyParams().IMAPDefaultFolders) {
      if (k != "Recovery" && k != "SharedRoot") {
        EXPECT_FALSE(s.SetString(c, Key(kRoot, d, k), v));
      }
    }
  }
  void Set(const std::string& key, const std::string& v) {
    EXPECT_FALSE(env.db().SetString(c, settings::Key(kRoot, kDomain, key), v));
  }
  // A user-database source of the domain answering "user_groups" from a table, or failing.
  std::shared_ptr<osteltypes::testing::FakeUserDB> Source(
      const std::string& name, std::map<std::string, std::vector<std::string>> groups,
      bool fail = false) {
    auto u = env.Add(std::make_shared<osteltypes::testing::FakeUserDB>(name));
    u->actions["user_groups"] = [groups, fail](const ctx::Context&,
                                               osteltypes::DoArgs& a) -> commerr::Result<std::any> {
      if (fail) return commerr::Err(commerr::New("source down"));
      auto it = groups.find(std::any_cast<std::string>(a["email"]));
      return std::any(osteltypes::TextList(it == groups.end() ? osteltypes::TextList{}
                                                              : it->second));
    };
    EXPECT_FALSE(ostelfuncs::SetUserDBProvider(
        c, {"p-" + name, kDomain, name, name, std::string(32, name[0]), false}));
    return u;
  }
  ::pgsql::Result Sql(const std::string& q, const ::pgsql::Params& args = {}) {
    auto r = admin_->Exec(c, q, args);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
    return r ? *r : ::pgsql::Result();
  }
  // A connection of its own to the test database, as another session's.
  std::unique_ptr<::pgsql::Conn> Connect() {
    auto conn = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
  // Until done is set or a statement on the test database waits for another's lock.
  void AwaitDoneOrBlocked(const std::atomic<bool>& done) {
    ::pgsql::testing::AwaitDoneOrBlocked(c, *admin_, done);
  }
  int64_t Count(const std::string& q, const ::pgsql::Params& args = {}) {
    auto r = Sql(q, args);
    return r.Rows() ? *r.Int(0, 0) : -1;
  }
  std::vector<std::string> Column(const std::string& q, const ::pgsql::Params& args = {}) {
    auto r = Sql(q, args);
    std::vector<std::string> out;
    for (int i = 0; i < r.Rows(); ++i) out.push_back(*r.String(i, 0));
    return out;
  }

  ostel_testing::PassEnv env;
  const ctx::Context& c = env.c;
  std::shared_ptr<pool::Pool> pools;
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
  std::unique_ptr<::pgsql::Conn> admin_;
};

}  // namespace plugins::modules::mailstorage::pgsql2::testenv
