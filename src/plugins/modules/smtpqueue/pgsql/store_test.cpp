#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "libs/pgsql/errors.h"
#include "plugins/modules/smtpqueue/pgsql/console.h"
#include "plugins/modules/smtpqueue/pgsql/test_env.h"

extern char** environ;

namespace plugins::modules::smtpqueue::pgsql {
namespace {

using PgQueueStore = PgQueueEnv;

std::vector<std::string> Ids(const std::vector<osteltypes::QueueItem>& items) {
  std::vector<std::string> out;
  // The ids of these tests are short; char(32) pads them.
  for (const auto& i : items) out.push_back(i.QId.substr(0, i.QId.find(' ')));
  return out;
}

TEST_F(PgQueueStore, MigratesToVersionFiveOnce) {
  ASSERT_FALSE(Migrate(env.c, conninfo));
  EXPECT_EQ(Int("select version from schema_migrations where not dirty"), 5);
  EXPECT_EQ(Int("select count(*) from pg_indexes where indexname in ('idx_smtp_queue_last_taken', "
                "'msg_pl_smtp_q_id_uniq_idx', 'id_rcpt_uniqe_idx', 'idx_smtp_queue_arrival', "
                "'idx_id_rcpt_map_time')"),
            5);
}

TEST_F(PgQueueStore, AddStoresRowAndExactCopy) {
  std::string body = "Subject: x\r\n\r\n";
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);  // every byte value survives
  auto m = TestMessage(body);
  m->ListedAt = {"bl.one.test", "bl.two.test"};
  m->TLS = true;
  ASSERT_TRUE(m->ReaderWriter->Seek(0, osteltypes::kSeekEnd));
  for (std::string rcpt : {"r1@y.test", "r2@y.test"})
    ASSERT_FALSE(AddCopies(env.c, *pool, {m, {{rcpt, "H: " + rcpt + "\r\n"}}}));
  auto r = Query(
      "select id, message_id, helo, ip, tls, sender_email, rcpt_email, retry_count, nodeid, "
      "last_taken = timestamptz 'epoch' from smtp_queue order by rcpt_email");
  ASSERT_EQ(r.Rows(), 2);
  EXPECT_NE(r.Text(0, 0), r.Text(1, 0));
  EXPECT_EQ(r.Text(0, 1), m->ID);
  EXPECT_EQ(r.Text(0, 4), "t");
  EXPECT_EQ(r.Text(0, 6), "r1@y.test");
  EXPECT_EQ(r.Text(0, 7), "0");
  EXPECT_EQ(r.Text(0, 8), "");
  EXPECT_EQ(r.Text(0, 9), "t");
  auto rw = getQueueItemRW(env.c, *pool, std::string(r.Text(1, 0)));
  ASSERT_TRUE(rw && *rw);
  EXPECT_EQ(*(*rw)->ReadAll(),
            "H: r2@y.test\r\nX-Blacklisted-At: bl.one.test, bl.two.test\r\n" + body);
  EXPECT_EQ(*getQueueItemRW(env.c, *pool, "nope"), nullptr);

  ASSERT_FALSE(deleteQueueItem(env.c, *pool, std::string(r.Text(1, 0))));
  EXPECT_EQ(Int("select count(*) from message_payload"), 1);  // the payload went with it
  EXPECT_FALSE(deleteQueueItem(env.c, *pool, "nope"));
}

// The payloads of one add are put together by the server from each copy's header and the
// message sent once: each must still be exactly its own header, the listing line and the
// whole message, whatever the headers' lengths (none at all included), the bytes of the
// message and the characters of the recipients.
TEST_F(PgQueueStore, EachCopyOfOneAddHoldsItsOwnHeaderAndTheWholeMessage) {
  std::string every_byte = "Subject: x\r\n\r\n";
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  const std::vector<std::string> odd = {"\"q\\uote\"@y.test", "{a,b}@y.test", "NULL@y.test",
                                        "\xd0\xbf\xd0\xb5@y.test"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> listed_at;
    std::vector<std::pair<std::string, std::string>> copies;  // recipient, header
  };
  const std::vector<Case> cases = {
      {"headers of every length, listed",
       every_byte,
       {"bl.one.test"},
       {{"long@y.test", "Received: " + std::string(3000, 'r') + "\r\n"},
        {"none@y.test", ""},
        {"short@y.test", "H: 1\r\n"},
        {odd[0], "H: \xff\x01\r\n"},
        {odd[1], "H: 22\r\n"},
        {odd[2], "H: 333\r\n"},
        {odd[3], "H: 4444\r\n"}}},
      {"empty message", "", {}, {{"a@y.test", "H: a\r\n"}, {"b@y.test", ""}}},
      {"one copy", every_byte, {}, {{"one@y.test", "H: one\r\n"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Query("delete from smtp_queue");
    auto m = TestMessage(tc.body);
    m->ListedAt = tc.listed_at;
    m->TLS = true;
    common::AddArgs add{m, {}};
    for (const auto& [rcpt, header] : tc.copies) add.copies.push_back({rcpt, header});
    ASSERT_FALSE(AddCopies(env.c, *pool, add));
    EXPECT_EQ(Int("select count(*) from message_payload"), static_cast<int64_t>(tc.copies.size()));
    for (const auto& [rcpt, header] : tc.copies) {
      SCOPED_TRACE(rcpt);
      auto r = Query(
          "select id, message_id, helo, ip, tls, sender_email from smtp_queue where rcpt_email "
          "= $1",
          {rcpt});
      ASSERT_EQ(r.Rows(), 1);
      EXPECT_EQ(std::vector<std::string>({std::string(r.Text(0, 1)), std::string(r.Text(0, 2)),
                                          std::string(r.Text(0, 3)), std::string(r.Text(0, 4)),
                                          std::string(r.Text(0, 5))}),
                std::vector<std::string>({m->ID, m->Helo, m->IP, "t", m->SenderEmail}));
      auto rw = getQueueItemRW(env.c, *pool, std::string(r.Text(0, 0)));
      ASSERT_TRUE(rw && *rw);
      EXPECT_EQ(*(*rw)->ReadAll(), common::CopyPrefix(header, tc.listed_at) + tc.body);
    }
  }
}

// The copies of one add are one transaction: a refused row leaves no row and no payload
// of that add, so a client that retries after the failure makes no recipient get the
// message twice.
TEST_F(PgQueueStore, CopiesOfOneAddAreAllOrNothing) {
  common::AddArgs three{
      TestMessage("Subject: x\r\n\r\nb\r\n"),
      {{"r1@y.test", "H: 1\r\n"}, {"r2@y.test", "H: 2\r\n"}, {"r3@y.test", "H: 3\r\n"}}};
  Query(
      "create function refuse() returns trigger language plpgsql as $$ begin "
      "if new.rcpt_email = 'r2@y.test' then raise exception 'refused'; end if; "
      "return new; end $$");
  Query("create trigger refuse before insert on smtp_queue for each row execute function refuse()");
  EXPECT_TRUE(AddCopies(env.c, *pool, three));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 0);
  EXPECT_EQ(Int("select count(*) from message_payload"), 0);

  Query("drop trigger refuse on smtp_queue");
  ASSERT_FALSE(AddCopies(env.c, *pool, three));
  EXPECT_EQ(Int("select count(*) from smtp_queue"), 3);
  EXPECT_EQ(Int("select count(*) from message_payload"), 3);
}

// Payloads are written with lz4 from the migration on; one written before keeps the method
// it was written with and reads back as one written after.
TEST_F(PgQueueStore, APayloadWrittenBeforeTheLz4MigrationReadsAsANewOne) {
  Query("alter table message_payload alter column data set compression default");
  Query("update schema_migrations set version = version - 1");
  std::string body = "Subject: x\r\n\r\n";
  for (int i = 0; body.size() < 100000; ++i)
    body += fmt::format("{}{}\r\n", i % 10, std::string(79, 'X'));
  ASSERT_FALSE(AddCopies(env.c, *pool, {TestMessage(body), {{"old@y.test", ""}}}));
  ASSERT_FALSE(Migrate(env.c, conninfo));
  ASSERT_FALSE(AddCopies(env.c, *pool, {TestMessage(body), {{"new@y.test", ""}}}));
  auto r = Query(
      "select q.id, pg_column_compression(p.data) from smtp_queue q join message_payload p on "
      "p.smtp_queue_id = q.id order by q.rcpt_email desc");
  ASSERT_EQ(r.Rows(), 2);
  EXPECT_EQ(r.Text(0, 1), "pglz");
  EXPECT_EQ(r.Text(1, 1), "lz4");
  for (int i = 0; i < 2; ++i) {
    auto rw = getQueueItemRW(env.c, *pool, std::string(r.Text(i, 0)));
    ASSERT_TRUE(rw && *rw) << i;
    EXPECT_EQ(*(*rw)->ReadAll(), body) << i;
  }
}

TEST_F(PgQueueStore, TakingFollowsTheScheduleAndThePeriod) {
  SetTaking(env, {300, 600, 1800}, 20, 15);
  Row("new", 0, 0, 50);
  Row("twice-due", 2, 600, 40);    // second wait (600) passed
  Row("twice-early", 2, 590, 30);  // not yet
  Row("stuck", 4, 100000, 20);     // count beyond the schedule
  EXPECT_EQ(Ids(*getQueueItems(env.c, *pool)), (std::vector<std::string>{"new", "twice-due"}));
  EXPECT_TRUE(getQueueItems(env.c, *pool)->empty()) << "taken within the period";
  EXPECT_FALSE(updateQueueRetry(env.c, *pool, "node-a", "new", 1, 0));
  EXPECT_EQ(Query("select nodeid from smtp_queue where id = 'new'").Text(0, 0), "node-a");
  EXPECT_TRUE(getQueueItems(env.c, *pool)->empty()) << "a failed try keeps the taking mark";

  // Period 0 is the default period, not "take again at once".
  SetTaking(env, {300, 600, 1800}, 20, 0);
  EXPECT_TRUE(getQueueItems(env.c, *pool)->empty());
  Query("update smtp_queue set last_taken = now() - interval '16 minutes'");
  EXPECT_EQ(Ids(*getQueueItems(env.c, *pool)), (std::vector<std::string>{"new", "twice-due"}));

  // Retried from the console until within the schedule: due again.
  Query("update smtp_queue set last_taken = timestamptz 'epoch'");
  ASSERT_FALSE(retryItem(env.c, *pool, "stuck"));
  EXPECT_EQ(Ids(*getQueueItems(env.c, *pool)),
            (std::vector<std::string>{"new", "twice-due", "stuck"}));

  // An empty schedule: only new entries; batch 0: nothing.
  Query("update smtp_queue set last_taken = timestamptz 'epoch'");
  Row("fresh", 0, 0, 10);
  SetTaking(env, {}, 20, 15);
  EXPECT_EQ(Ids(*getQueueItems(env.c, *pool)), (std::vector<std::string>{"fresh"}));
  Query("update smtp_queue set last_taken = timestamptz 'epoch'");
  SetTaking(env, {300}, 0, 15);
  EXPECT_TRUE(getQueueItems(env.c, *pool)->empty());
}

// A runner skips the search for an earlier try's copy only where the taking says that no
// taking of any node marked the entry before; every other way back into a taking says no.
TEST_F(PgQueueStore, TakingTellsWhichEntriesNoRunnerHeldBefore) {
  SetTaking(env, {0, 0}, 20, 15);
  auto take = [&] {
    std::map<std::string, bool> out;
    auto items = getQueueItems(env.c, *pool);
    EXPECT_TRUE(items);
    for (const auto& i : items.value_or(std::vector<osteltypes::QueueItem>{}))
      out[i.QId.substr(0, i.QId.find(' '))] = i.NeverHeld;
    return out;
  };
  auto expire = [&] { Query("update smtp_queue set last_taken = now() - interval '16 minutes'"); };
  Row("lease", 0, 0, 50);
  Row("failed", 0, 0, 40);
  Row("console", 0, 0, 30);
  EXPECT_EQ(take(),
            (std::map<std::string, bool>{{"lease", true}, {"failed", true}, {"console", true}}));
  // A lease that ran out (the node was killed, or its delivery outlived the period), a try
  // that failed (after storing, perhaps), a retry ordered from the console.
  ASSERT_FALSE(updateQueueRetry(env.c, *pool, "node-a", "failed", 1, 0));
  ASSERT_FALSE(retryItem(env.c, *pool, "console"));
  expire();
  Row("new", 0, 0, 10);
  EXPECT_EQ(take(), (std::map<std::string, bool>{
                        {"lease", false}, {"failed", false}, {"console", false}, {"new", true}}));
  expire();
  EXPECT_EQ(take().at("new"), false) << "held once is held for good";
}

TEST_F(PgQueueStore, MarksAndModeration) {
  ASSERT_FALSE(insertMidRcptMap(env.c, *pool, "<m>", "b@y.test"));
  ASSERT_FALSE(insertMidRcptMap(env.c, *pool, "<m>", "b@y.test"));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 1);
  EXPECT_TRUE(*checkDup(env.c, *pool, "<m>", "b@y.test"));
  EXPECT_FALSE(*checkDup(env.c, *pool, "<m>", "c@y.test"));
  // Well past the week: the server rounds its epoch to the nearest second. An expired mark
  // no longer counts before anything deletes it, and marking the copy again renews it.
  auto expire = [&] {
    Query("update id_rcpt_map set time = extract(epoch from now())::integer - 604810");
  };
  expire();
  EXPECT_FALSE(*checkDup(env.c, *pool, "<m>", "b@y.test"));
  ASSERT_FALSE(insertMidRcptMap(env.c, *pool, "<m>", "b@y.test"));
  EXPECT_TRUE(*checkDup(env.c, *pool, "<m>", "b@y.test"));
  expire();
  ASSERT_FALSE(markAndDelete(env.c, *pool, "<m>", "b@y.test", "none", false));
  EXPECT_TRUE(*checkDup(env.c, *pool, "<m>", "b@y.test"));
  // A taking drops the expired marks.
  expire();
  SetTaking(env, {300}, 20, 15);
  ASSERT_TRUE(getQueueItems(env.c, *pool));
  EXPECT_EQ(Int("select count(*) from id_rcpt_map"), 0);

  auto id = AddModerated(env.c, *pool, "s@x.test");
  ASSERT_TRUE(id);
  EXPECT_EQ(*GetModerated(env.c, *pool, *id), "s@x.test");
  ASSERT_FALSE(DeleteModerated(env.c, *pool, *id));
  EXPECT_TRUE(commerr::Is(GetModerated(env.c, *pool, *id).error(), ::pgsql::ErrNoRows));
  EXPECT_FALSE(DeleteModerated(env.c, *pool, *id));
}

TEST_F(PgQueueStore, ConsoleOperations) {
  Row("e1", 0, 0, 30, "Alice@x.test", "billing@y.test");
  Row("e2", 3, 0, 40, "bob@x.test", "ALICE.billing@y.test");
  Row("e3", 1, 0, 20, "billing@x.test", "alice@y.test");
  auto [n, err] = queueStatus(env.c, *pool);
  ASSERT_FALSE(err);
  EXPECT_EQ(n.all, 3);
  EXPECT_EQ(n.fresh, 1);
  EXPECT_EQ(n.waiting, 2);
  EXPECT_EQ(*searchItemsCount(env.c, *pool, " alice  billing "), 1u);
  EXPECT_EQ(Ids(*getSearchItemsChunk(env.c, *pool, "alice", 0, 50)),
            (std::vector<std::string>{"e2", "e1", "e3"}));
  EXPECT_EQ(Ids(*getItemsChunk(env.c, *pool, 1, 1)), (std::vector<std::string>{"e1"}));
  EXPECT_TRUE(getItemsChunk(env.c, *pool, 50, 50)->empty());
  ASSERT_FALSE(retryAll(env.c, *pool));
  EXPECT_EQ(Int("select sum(retry_count) from smtp_queue"), 2);
  EXPECT_EQ(Int("select count(*) from smtp_queue where last_try_time = 0"), 2);
  ASSERT_FALSE(clearItem(env.c, *pool, "e1"));
  ASSERT_FALSE(clearQueue(env.c, *pool, false));
  EXPECT_EQ(Ids(*getItemsChunk(env.c, *pool, 0, 50)), (std::vector<std::string>{"e3"}));

  // More than one clearing batch, in one transaction.
  Query(
      "insert into smtp_queue(id, message_id, helo, ip, tls, sender_email, rcpt_email) "
      "select md5(g::text), 'm', 'h', 'i', false, 's', 'r' from generate_series(1, 2500) g");
  Query("insert into message_payload select id, '\\x00' from smtp_queue");
  ASSERT_FALSE(clearQueue(env.c, *pool, true));
  EXPECT_EQ(*itemsCount(env.c, *pool), 0u);
  EXPECT_EQ(Int("select count(*) from message_payload"), 0);

  Query(
      "insert into smtp_queue(id, retry_count, message_id, helo, ip, tls, sender_email, "
      "rcpt_email, recv_time) select md5(g::text), 2, 'm', 'h', 'i', false, 'x@match.test', "
      "'r', g from generate_series(1, 120) g");
  retryAllSearchItems(env.c, *pool, "match", 120);
  EXPECT_EQ(Int("select count(*) from smtp_queue where retry_count = 1"), 120);
  clearAllSearchItems(env.c, *pool, "match", 120);
  EXPECT_EQ(*itemsCount(env.c, *pool), 0u);
}

// Two takers in processes of their own get disjoint sets.
constexpr const char* kTakerEnv = "OSTEL_TEST_QUEUE_TAKER";

TEST(QueueTakerChild, Run) {
  const char* arg = std::getenv(kTakerEnv);
  if (!arg) GTEST_SKIP() << "runs only as a child of the taking test";
  // "<conninfo>\n<go file>\n<out file>"
  std::string a(arg);
  size_t p1 = a.find('\n'), p2 = a.find('\n', p1 + 1);
  std::string conninfo = a.substr(0, p1), go = a.substr(p1 + 1, p2 - p1 - 1),
              out = a.substr(p2 + 1);
  ostel_testing::PassEnv env;
  SetTaking(env, {300}, 20, 15);
  auto pool = Pool::New(conninfo);
  ASSERT_TRUE(pool);
  ASSERT_FALSE((*pool)->Ping(env.c));
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto items = getQueueItems(env.c, **pool);
  ASSERT_TRUE(items) << items.error().Text();
  std::ofstream f(out + ".tmp");
  for (const auto& i : *items) f << i.QId << "\n";
  f.close();
  std::filesystem::rename(out + ".tmp", out);
}

TEST_F(PgQueueStore, TwoTakerProcessesGetDisjointSets) {
  for (int i = 0; i < 30; ++i) Row(fmt::format("{:032d}", i), 0, 0, 100 - i);
  std::string dir = env.dir();
  std::vector<pid_t> pids;
  for (int t = 0; t < 2; ++t) {
    std::string kv = std::string(kTakerEnv) + "=" + conninfo + "\n" + dir + "/go\n" + dir +
                     "/taken" + std::to_string(t);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=QueueTakerChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    pids.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both connected
  std::ofstream(dir + "/go") << "go";
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> all;
  size_t total = 0;
  for (int t = 0; t < 2; ++t) {
    std::ifstream in(dir + "/taken" + std::to_string(t));
    std::string id;
    size_t n = 0;
    while (std::getline(in, id)) {
      all.insert(id);
      ++n;
    }
    EXPECT_LE(n, 20u);
    total += n;
  }
  EXPECT_EQ(total, all.size()) << "an entry was handed to both";
  EXPECT_EQ(all.size(), 30u);
}

}  // namespace
}  // namespace plugins::modules::smtpqueue::pgsql
