// Fixture of the PostgreSQL queue store tests: a pass with a real settings database and a
// database of its own on the shared test server, migrated, with a pool on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/conninfo.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/smtpqueue/pgsql/store.h"

namespace plugins::modules::smtpqueue::pgsql {

inline std::shared_ptr<osteltypes::QueueMessage> TestMessage(std::string bytes) {
  auto m = std::make_shared<osteltypes::QueueMessage>();
  m->ReaderWriter = helpers::NewBytesReaderWriter(ctx::Background(), std::move(bytes));
  m->IP = "192.0.2.7";
  m->Helo = "mx.client.test";
  m->SenderEmail = "a@x.test";
  m->ID = "0123456789abcdef0123456789abcdef@srv.test";
  return m;
}

// Taking settings: schedule, batch size, taking period.
inline void SetTaking(ostel_testing::PassEnv& env, std::vector<int64_t> schedule, int64_t batch,
                      int64_t ttl_minutes) {
  ASSERT_FALSE(env.db().SetIntList(env.c, "SMTPRetryStrategy", schedule));
  ASSERT_FALSE(env.db().SetInt(env.c, Root() + "|MaxQueueItems", batch));
  ASSERT_FALSE(env.settings().Queue->JobTtlMinutes.Set(env.c, ttl_minutes));
}

class PgQueueEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
    conninfo = ::pgsql::ConnInfo(db_->params());
    ASSERT_FALSE(Migrate(env.c, conninfo));
    auto p = Pool::New(conninfo);
    ASSERT_TRUE(p);
    pool = *p;
  }
  void TearDown() override {
    if (pool) pool->Close();
  }

  ::pgsql::Result Query(const std::string& sql, const ::pgsql::Params& params = {}) {
    auto conn = ::pgsql::Conn::Open(ctx::Background(), conninfo);
    EXPECT_TRUE(conn);
    auto r = (*conn)->Exec(ctx::Background(), sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    return r ? *r : ::pgsql::Result();
  }
  int64_t Int(const std::string& sql) { return *Query(sql).Int(0, 0); }
  // An entry written directly; last_try and recv relative to the server's clock.
  void Row(const std::string& id, int64_t retry, int64_t last_try_ago, int64_t recv_ago,
           const std::string& sender = "a@x.test", const std::string& rcpt = "b@y.test") {
    Query(
        "insert into smtp_queue(id, retry_count, last_try_time, recv_time, message_id, helo, ip, "
        "tls, sender_email, rcpt_email) values($1, $2, extract(epoch from now())::integer - $3, "
        "extract(epoch from now())::integer - $4, 'm', 'h', 'i', false, $5, $6)",
        {id, retry, last_try_ago, recv_ago, sender, rcpt});
  }

  ostel_testing::PassEnv env;
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
  std::string conninfo;
  std::shared_ptr<Pool> pool;
};

}  // namespace plugins::modules::smtpqueue::pgsql
