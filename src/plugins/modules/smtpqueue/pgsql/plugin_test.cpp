/*
 * Tests the plugin against real PostgreSQL servers. The PgQueueEnv fixture covers the settings
 * form, the check action and a full queue pass on the shared test database. Separate private
 * clusters test the empty-password check and reconnection after a server stops, the latter under a
 * fake monotonic clock. The fake clock lets the test step precisely through the reconnect pause.
 */
#include "plugins/modules/smtpqueue/pgsql/plugin.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "libs/osteltypes/errors.h"
#include "plugins/modules/smtpqueue/pgsql/test_env.h"

namespace plugins::modules::smtpqueue::pgsql {
namespace {

// Builds a settings post from connection parameters, with MaxConn "4" and MaxQueueItems "20"
// unless given.
osteltypes::FormValues Form(const ::pgsql::ConnParams& p, std::string max_conn = "4",
                            std::string max_items = "20") {
  return {{"Host", p.host},
          {"Port", std::to_string(p.port)},
          {"Db", p.dbname},
          {"User", p.user},
          {"Pass", p.password},
          {"MaxConn", max_conn},
          {"MaxQueueItems", max_items}};
}

int64_t StoredInt(ostel_testing::PassEnv& env, const char* key) {
  return *env.db().GetInt(env.c, Root() + "|" + key);
}

class PgQueuePlugin : public PgQueueEnv {
 protected:
  // When the environment is skipped, q stays null, which is why TearDown tests it before calling
  // Close.
  void SetUp() override {
    PgQueueEnv::SetUp();
    if (IsSkipped()) return;
    q = std::make_shared<PgsqlQueue>();
    ASSERT_TRUE(q->Init(env.c));
  }
  void TearDown() override {
    if (q) {
      EXPECT_FALSE(q->Close(env.c));
    }
    PgQueueEnv::TearDown();
  }
  std::shared_ptr<PgsqlQueue> q;
};

TEST_F(PgQueuePlugin, SettingsFormAndConfig) {
  EXPECT_EQ(*q->GetName(env.c), "pgsqlSmtpQueue");
  EXPECT_EQ(*q->GetVersion(env.c), "1.3.0");
  EXPECT_TRUE(q->IsShared(env.c));
  // Before anything was saved: empty texts and zeros.
  auto rows = q->GetSettings(env.c, "");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 7u);
  // Before any save, the Host row (index 0) holds empty text and the Port row (index 1) holds 0,
  // because unsaved keys read as empty values.
  EXPECT_EQ(*(*rows)[0][3].get<std::string>(), "");
  EXPECT_EQ(*(*rows)[1][3].get<int64_t>(), 0);

  ASSERT_FALSE(q->SetSettings(env.c, "", Form(db_->params(), "1", "5")));
  // MaxConn "1" is raised to 3 by PoolSize. MaxQueueItems 5 is kept even though the form's minimum
  // is 20.
  EXPECT_EQ(StoredInt(env, "MaxConn"), 3);
  EXPECT_EQ(StoredInt(env, "MaxQueueItems"), 5);
  // The password is written straight to the settings so the empty form field can be seen to keep
  // it.
  ASSERT_FALSE(env.db().SetString(env.c, Root() + "|Pass", "s3cret"));
  auto form = Form(db_->params());
  form["Pass"] = "";
  ASSERT_FALSE(q->SetSettings(env.c, "", form));  // empty: the stored password stays
  EXPECT_EQ(*env.db().GetString(env.c, Root() + "|Pass"), "s3cret");
  rows = q->GetSettings(env.c, "");
  // The Pass row is always empty, whatever is stored.
  EXPECT_EQ(*(*rows)[4][3].get<std::string>(), "");
  auto cfg = q->Do(env.c, "get_config", {});
  ASSERT_TRUE(cfg);
  auto j = std::any_cast<nlohmann::ordered_json>(*cfg);
  EXPECT_EQ(j["Pass"], "");
  EXPECT_EQ(j["Db"], db_->name());
  EXPECT_EQ(*osteltypes::DoAs<osteltypes::Text>(*q, env.c, "get_host", {}), db_->params().host);

  // A port that is not a number: the host is stored, nothing after it.
  form["Host"] = "other.test";
  form["Port"] = "x";
  form["Db"] = "changed";
  EXPECT_TRUE(q->SetSettings(env.c, "", form));
  EXPECT_EQ(*env.db().GetString(env.c, Root() + "|Host"), "other.test");
  EXPECT_EQ(*env.db().GetString(env.c, Root() + "|Db"), db_->name());
}

// Leaving out MaxConn must give ErrGlobalParamNotSet itself, which works only because Do passes
// that error through unwrapped. A database that does not exist must fail the check.
TEST_F(PgQueuePlugin, CheckAction) {
  osteltypes::DoArgs args;
  for (auto& [k, v] : Form(db_->params())) args[k] = v;
  args.erase("MaxConn");
  auto missing = q->Do(env.c, "check", args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), common::ErrGlobalParamNotSet);
  args["MaxConn"] = std::string("1");
  auto ok = q->Do(env.c, "check", args);
  EXPECT_TRUE(ok) << ok.error().Text();
  args["Db"] = std::string("no_such_database_q17");
  EXPECT_FALSE(q->Do(env.c, "check", args));
}

TEST_F(PgQueuePlugin, QueueThroughThePlugin) {
  ASSERT_FALSE(q->SetSettings(env.c, "", Form(db_->params())));
  ASSERT_FALSE(env.db().SetIntList(env.c, "SMTPRetryStrategy", {300}));
  ASSERT_FALSE(q->Open(env.c));
  auto m = TestMessage("Subject: s\r\n\r\nbody\r\n");
  ASSERT_FALSE(
      osteltypes::DoNoResult(*q, env.c, "add_message_for_rcpt",
                             {{"rcpt", osteltypes::Text("r@y.test")},
                              {"header", osteltypes::Bytes{"H: 1\r\n"}},
                              {"message", osteltypes::Record<osteltypes::QueueMessage>(m)}}));
  auto items = q->GetQueueItems(env.c);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  auto rw = q->GetQueueItemReaderWriter(env.c, (*items)[0].QId);
  ASSERT_TRUE(rw && *rw);
  // The stored header bytes come first, followed by the message.
  EXPECT_EQ(*(*rw)->ReadAll(), "H: 1\r\nSubject: s\r\n\r\nbody\r\n");
  auto none = q->GetQueueItemReaderWriter(env.c, "nope");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  ASSERT_FALSE(q->UpdateQueueRetry(env.c, (*items)[0].QId, 1, 7));
  // The node id recorded by Init is empty under PassEnv, and UpdateQueueRetry writes it as it
  // stands.
  EXPECT_EQ(Query("select nodeid from smtp_queue").Text(0, 0), "");  // PassEnv has no node id
  ASSERT_FALSE(q->MarkAsSeen(env.c, "<id>", "Bob@Y.test"));
  // Matches because the recipient is lowercased on both the write and the read.
  EXPECT_TRUE(*q->IsSeen(env.c, "<id>", "bob@y.TEST"));
  ASSERT_FALSE(q->DeleteQueueItem(env.c, (*items)[0].QId));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
  // A delivered copy is settled at once: its mark written, expired marks dropped, its entry
  // and payload gone.
  ASSERT_FALSE(
      osteltypes::DoNoResult(*q, env.c, "add_message_for_rcpt",
                             {{"rcpt", osteltypes::Text("s@y.test")},
                              {"header", osteltypes::Bytes{""}},
                              {"message", osteltypes::Record<osteltypes::QueueMessage>(m)}}));
  // A mark with time 1 counts as expired, and settling the next copy is expected to drop it.
  Query("insert into id_rcpt_map(id, rcpt, time) values ('<old>', 'o@y.test', 1)");
  auto next = q->GetQueueItems(env.c);
  ASSERT_TRUE(next && next->size() == 1u);
  ASSERT_FALSE(q->MarkAsSeenAndDelete(env.c, "<id2>", "S@y.test", (*next)[0].QId));
  EXPECT_TRUE(*q->IsSeen(env.c, "<id2>", "s@y.test"));
  EXPECT_FALSE(*q->IsSeen(env.c, "<old>", "o@y.test"));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
  EXPECT_EQ(Int("select count(*) from message_payload"), 0);
  // A copy the mailbox holds with its own mark is settled the same way, without the wait.
  ASSERT_FALSE(
      osteltypes::DoNoResult(*q, env.c, "add_message_for_rcpt",
                             {{"rcpt", osteltypes::Text("t@y.test")},
                              {"header", osteltypes::Bytes{""}},
                              {"message", osteltypes::Record<osteltypes::QueueMessage>(m)}}));
  next = q->GetQueueItems(env.c);
  ASSERT_TRUE(next && next->size() == 1u);
  ASSERT_FALSE(q->SettleMarkedCopy(env.c, "<id3>", "t@y.test", (*next)[0].QId));
  EXPECT_TRUE(*q->IsSeen(env.c, "<id3>", "t@y.test"));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
}

// Password logins need a cluster of their own (the shared test server trusts loopback).
TEST(PgQueueCheck, EmptyPasswordIsTheStoredOneForTheSameServerOnly) {
  if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no PostgreSQL binaries";
  auto cluster = ::pgsql::testing::PrivateCluster::Create("Qu3ue check pw");
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ostel_testing::PassEnv env;
  auto q = std::make_shared<PgsqlQueue>();
  q->Init(env.c);
  ASSERT_FALSE(q->SetSettings(env.c, "", Form((*cluster)->params())));
  struct Case {
    const char* key;  // the field posted otherwise than stored; null: none
    const char* value;
    bool ok;
  } cases[] = {{nullptr, "", true}, {"Db", "template1", false}};
  for (const auto& tc : cases) {
    osteltypes::DoArgs args;
    for (auto& [k, v] : Form((*cluster)->params())) args[k] = v;
    args["Pass"] = std::string();
    if (tc.key) args[tc.key] = std::string(tc.value);
    auto r = q->Do(env.c, "check", args);
    EXPECT_EQ(r.has_value(), tc.ok) << (tc.key ? tc.key : "same server");
  }
}

// A server of its own: stopped and started again, with a password that needs escaping.
TEST(PgQueueReconnect, StoppedAndRestartedServer) {
  if (!::pgsql::testing::PrivateCluster::Available()) GTEST_SKIP() << "no PostgreSQL binaries";
  // The password contains a space and the characters @, /, : and ?, each of which ConnString must
  // escape in the URL.
  auto cluster = ::pgsql::testing::PrivateCluster::Create("p @ss/w:rd?");
  ASSERT_TRUE(cluster) << cluster.error().Text();
  ostel_testing::PassEnv env;
  ASSERT_FALSE(env.db().SetIntList(env.c, "SMTPRetryStrategy", {300}));
  std::atomic<int64_t> ms{0};
  Timing t;
  // The fake clock returns ms as its time, so the test steps the reconnect pause by hand.
  t.mono_now = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms)); };
  auto q = std::make_shared<PgsqlQueue>(t);
  q->Init(env.c);
  ASSERT_FALSE(q->SetSettings(env.c, "", Form((*cluster)->params())));
  ASSERT_FALSE(q->Open(env.c));
  ASSERT_FALSE(q->MarkAsSeen(env.c, "<a>", "b@y.test"));

  ASSERT_FALSE((*cluster)->Stop());
  // With a cancelled context, Use skips the check after a failure, so no reconnection starts and
  // BadConnection stays false.
  auto [cancelled, cancel] = ctx::WithCancel(env.c);
  cancel();
  EXPECT_FALSE(q->IsSeen(cancelled, "<a>", "b@y.test"));
  EXPECT_FALSE(q->BadConnection()) << "a cancelled request starts no reconnection";
  // With a live context, the failure triggers Checked. Its ping and ReplacePool both fail, setting
  // the bad flag with the time at 0.
  EXPECT_FALSE(q->IsSeen(env.c, "<a>", "b@y.test"));
  EXPECT_TRUE(q->BadConnection());
  // At 4000 ms, which is under 5000, Use goes straight to Checked and gets ErrWaitingReconnect.
  ms += 4000;
  auto waiting = q->IsSeen(env.c, "<a>", "b@y.test");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(commerr::Is(waiting.error(), ErrWaitingReconnect));

  // At 5001 ms a new attempt runs and fails with the real error, which moves the pause's start to
  // 5001. An immediate second call therefore waits again.
  ms += 1001;  // the pause is over: a new attempt, which fails again
  auto again = q->IsSeen(env.c, "<a>", "b@y.test");
  ASSERT_FALSE(again);
  EXPECT_FALSE(commerr::Is(again.error(), ErrWaitingReconnect));
  EXPECT_TRUE(commerr::Is(q->IsSeen(env.c, "<a>", "b@y.test").error(), ErrWaitingReconnect));

  ASSERT_FALSE((*cluster)->Start());
  // At 10001 ms, which is exactly 5000 ms after the last failure, Checked may try again. The mark
  // written before the stop is still found.
  ms += 5000;
  auto seen = q->IsSeen(env.c, "<a>", "b@y.test");
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_TRUE(*seen);
  EXPECT_FALSE(q->Close(env.c));
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::pgsql
