// Fixture of the SQLite queue store tests: a pass with a real settings database, a queue
// root in its temporary folder, a clock moved by hand, and helpers to queue copies and to
// look at the database file and the spool folder directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "libs/helpers/bytes_reader_writer.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/smtpqueue/sqlitefiles/spool.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"

namespace plugins::modules::smtpqueue::sqlitefiles {

// Builds a queue message whose bytes are served from memory, with a fixed client IP, HELO name,
// TLS flag and message ID. The store tests compare queue rows against these exact values, so
// changing one means changing those expectations. listed_at fills ListedAt, which the store turns
// into the extra header line the copy test checks.
inline std::shared_ptr<osteltypes::QueueMessage> TestMessage(
    std::string bytes, std::vector<std::string> listed_at = {}, std::string sender = "a@x.test") {
  auto m = std::make_shared<osteltypes::QueueMessage>();
  m->ReaderWriter = helpers::NewBytesReaderWriter(ctx::Background(), std::move(bytes));
  m->IP = "192.0.2.7";
  m->Helo = "mx.client.test";
  m->SenderEmail = std::move(sender);
  m->TLS = true;
  m->ID = "0123456789abcdef0123456789abcdef@srv.test";
  m->ListedAt = std::move(listed_at);
  return m;
}

// Returns only the permission bits (07777 drops the file-type bits), so a private folder reads as
// 0700. It returns -1 when stat fails, so a missing file never equals an expected mode.
inline int FileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Each test gets its own pass environment and queue folder. SetUp only points the queue setting at
// that folder, so a test must call OpenStore before it uses store. TearDown closes whatever store
// is still held.
class QueueEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    qdir = env.dir() + "/queue";
    // The queue directory setting must be in place before Store::Open reads it; otherwise the
    // store would not use the test's temporary folder.
    ASSERT_FALSE(env.db().SetString(env.c, Root() + "|SMTPQueueDir", qdir));
  }
  void TearDown() override {
    if (store) (void)store->Close();
  }

  Store& OpenStore() {
    // The store reads the current time through this lambda, so a test moves its clock by changing
    // now. An example is the vacuum test, which steps it by one second past the interval.
    auto s = Store::Open(env.c, [this] { return now.load(); });
    EXPECT_TRUE(s) << s.error().Text();
    // Replaces any earlier store. Tests that reopen call Close first, so two stores never hold the
    // same database at once.
    store = std::move(*s);
    return *store;
  }

  commerr::Error Add(const std::string& rcpt, const std::string& header,
                     const std::shared_ptr<osteltypes::QueueMessage>& m) {
    return store->Add(env.c, {m, {{rcpt, header}}});
  }

  // A connection of the test's own to the queue database.
  std::unique_ptr<sqlite::Db> Raw() {
    auto db = sqlite::Db::Open(qdir + "/meta/" + kDbFileName);
    EXPECT_TRUE(db) << db.error().Text();
    return std::move(*db);
  }
  void Exec(const std::string& sql) {
    auto db = Raw();
    commerr::Error err = db->Exec(sql);
    EXPECT_FALSE(err) << err.Text();
  }
  // Reads only the first column of the first row. A query that yields no row fails the
  // expectation, and its column value is still returned.
  int64_t Int(const std::string& sql) {
    auto db = Raw();
    auto st = db->Prepare(sql);
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row) << sql;
    return st->Int(0);
  }
  std::set<std::string> SpoolFiles() {
    std::set<std::string> out;
    std::error_code ec;
    // The error_code overload makes a missing spool folder give an empty set instead of throwing.
    for (auto& e : std::filesystem::directory_iterator(SpoolDir(qdir), ec))
      out.insert(e.path().filename().string());
    return out;
  }
  // The file names the queue rows point to. Tests compare this set with SpoolFiles to check that
  // every row has its file and that no file is left behind.
  std::set<std::string> RowFiles() {
    std::set<std::string> out;
    auto db = Raw();
    auto st = db->Prepare("select file_name from queue");
    while (*st->Step()) out.insert(st->Text(0));
    return out;
  }
  // An entry row written directly (no spool file unless make_file).
  void Row(const std::string& id, int64_t retry, int64_t recv, const std::string& sender,
           const std::string& rcpt, bool make_file = true) {
    // The file name is the id followed by 'f', padded with '0' to 32 characters, or cut to 32. For
    // example, id "ab" gives "abf" and then 29 zeros.
    std::string file = id + "f";
    file.resize(32, '0');
    Exec(
        "insert into queue(id, retry_count, last_try_time, message_id, helo, ip, tls, recv_time, "
        "sender_email, rcpt_email, file_name) values('" +
        id + "'," + std::to_string(retry) + ",100,'m','h','i',0," + std::to_string(recv) + ",'" +
        sender + "','" + rcpt + "','" + file + "')");
    if (make_file) {
      std::filesystem::create_directories(SpoolDir(qdir));
      FILE* f = std::fopen((SpoolDir(qdir) + "/" + file).c_str(), "w");
      std::fclose(f);
    }
  }

  ostel_testing::PassEnv env;
  std::string qdir;
  // The value is atomic because the store's writer threads read the clock while a test may change
  // it.
  std::atomic<int64_t> now{1'700'000'000};
  std::unique_ptr<Store> store;
};

}  // namespace plugins::modules::smtpqueue::sqlitefiles
