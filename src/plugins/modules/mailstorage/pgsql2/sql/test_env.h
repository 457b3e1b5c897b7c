// A mail domain on the shared test server for the statement tests: a database of its own,
// the domain's settings in memory, the pool registry, and mailbox table sets made by the
// real migration.
#pragma once

#include <gtest/gtest.h>

#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "plugins/modules/mailstorage/pgsql2/pool/test_settings.h"
#include "plugins/modules/mailstorage/pgsql2/sql/sql.h"

namespace plugins::modules::mailstorage::pgsql2::sql::testenv {

using testing::kRoot;
inline const std::string kDomain = "d.test";
inline const std::string kPfx = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kPfx2 = "89abcdef0123456789abcdef0123456789abcdef";

class MailDb : public ::testing::Test, public testing::Settings {
 public:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
    Domain(kDomain, db_->params(), 8);
    pools = std::make_shared<Pool>(kRoot);
    auto admin = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    ASSERT_TRUE(admin) << admin.error().Text();
    admin_ = std::move(*admin);
    ASSERT_TRUE(pools->Get(c, kDomain));
  }
  void TearDown() override {
    if (pools) pools->Close();
  }
  // Another mail domain on the same database.
  void PutDomainAlias(const std::string& d) { Domain(d, db_->params(), 4); }
  // A migrated table set with the default flags and the given folders.
  void Mailbox(const std::string& prefix, const std::vector<std::string>& folders) {
    ASSERT_FALSE(migrate::MboxMigrate(c, ::pgsql::ConnInfo(db_->params()), prefix));
    ASSERT_FALSE(CreateDefaultFlags(c, *pools, kDomain, prefix));
    for (const auto& f : folders) ASSERT_FALSE(AddFolder(c, *pools, kDomain, prefix, f, false));
  }
  ::pgsql::Result Sql(const std::string& q, const ::pgsql::Params& args = {}) {
    auto r = admin_->Exec(c, q, args);
    EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
    return r ? *r : ::pgsql::Result();
  }
  int64_t Count(const std::string& q, const ::pgsql::Params& args = {}) {
    auto r = Sql(q, args);
    return r.Rows() ? *r.Int(0, 0) : -1;
  }
  // A connection of its own to the test database, as another session's.
  std::unique_ptr<::pgsql::Conn> Connect() {
    auto conn = ::pgsql::Conn::Open(c, ::pgsql::ConnInfo(db_->params()));
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
  // A small message: one header block, a body, the given flags.
  Error Add(const std::string& prefix, const std::string& folder,
            const std::vector<std::string>& flags, const std::string& messageId = "",
            int64_t size = 100, int64_t date = 1700000000) {
    std::vector<HeaderField> fields = {{"Subject", "hi", "hi"}};
    if (!messageId.empty()) fields.push_back({"Message-ID", messageId, messageId});
    return AddMsg(c, *pools, kDomain, prefix, folder, date, size, flags, {"hello"}, {{}}, {fields},
                  "(env)", "(body)", "(bodystructure)", std::string(size_t(size), 'x'));
  }

  std::shared_ptr<Pool> pools;
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
  std::unique_ptr<::pgsql::Conn> admin_;
};

}  // namespace plugins::modules::mailstorage::pgsql2::sql::testenv
