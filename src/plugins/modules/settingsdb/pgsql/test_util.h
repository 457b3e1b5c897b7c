// Fixtures of the PostgreSQL settings database tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/pgsql/conn.h"
#include "libs/pgsql/errors.h"
#include "libs/pgsql/testing/testing.h"
#include "plugins/modules/settingsdb/pgsql/pgsql_settings_db.h"

namespace plugins::modules::settingsdb::pgsql {

inline std::map<std::string, std::string> OpenParamsOf(const ::pgsql::ConnParams& p,
                                                       const std::string& max_conn = "4") {
  return {{"Host", p.host},
          {"Port", std::to_string(p.port)},
          {"Db", p.dbname},
          {"User", p.user},
          {"Pass", p.password.empty() ? "unused" : p.password},
          {"MaxConn", max_conn}};
}

// A pass context with the debug flag on, so that debug lines reach a capture sink.
inline ctx::Context PassContext(const std::string& node_id = "node-1") {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Debug = true;
  cv->NodeID = node_id;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

// Clocks the tests move by hand.
struct FakeClocks {
  std::atomic<int64_t> unix_now{1'700'000'000};
  std::atomic<int64_t> mono_ms{0};
  Timing Make(Timing t = DefaultTiming()) {
    t.unix_now = [this] { return unix_now.load(); };
    t.mono_now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms.load()));
    };
    return t;
  }
};

// A test database of its own on the shared test server.
class PgPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTEL_PG_TEMP_DATABASE(db_);
  }
  void TearDown() override { cancel_(); }

  std::shared_ptr<PgsqlSettingsDb> OpenPlugin(Timing t = DefaultTiming()) {
    auto p = NewWithTiming(std::move(t));
    p->Init(c_);
    commerr::Error err = p->Open(c_, OpenParamsOf(db_->params()));
    EXPECT_FALSE(err) << err.Text();
    return p;
  }

  // A plain connection of the test's own to the test database.
  std::unique_ptr<::pgsql::Conn> Raw() {
    auto conn = ::pgsql::Conn::Open(ctx::Background(), ::pgsql::ConnInfo(db_->params()));
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::move(*conn) : nullptr;
  }
  std::string Query(const std::string& sql, const ::pgsql::Params& params = {}) {
    auto raw = Raw();
    auto r = raw->Exec(ctx::Background(), sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().Text();
    std::string out;
    for (int i = 0; r && i < r->Rows(); ++i) {
      if (i) out += ";";
      for (int j = 0; j < r->Cols(); ++j) {
        if (j) out += ",";
        out += r->IsNull(i, j) ? "NULL" : std::string(r->Text(i, j));
      }
    }
    return out;
  }

  std::pair<ctx::Context, ctx::CancelFunc> pass_ = ctx::WithCancel(PassContext());
  ctx::Context c_ = pass_.first;
  ctx::CancelFunc cancel_ = pass_.second;
  std::unique_ptr<::pgsql::testing::TempDatabase> db_;
};

// Polls cond every 10 ms for up to 10 s; for effects of background tasks.
template <class F>
bool Eventually(F&& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace plugins::modules::settingsdb::pgsql
