// Queue passes over a real SQLite queue store and a real Maildir storage.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/testing/base64.h"
#include "libs/journal/journal.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/testing/fake_plugins.h"
#include "mailengine/mbox/mbox_test_env.h"
#include "mailengine/queue/process_queue.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/userdb/userdb.h"
#include "plugins/modules/mailstorage/maildir/maildir_storage.h"
#include "plugins/modules/mailstorage/maildir/tools.h"
#include "plugins/modules/smtpqueue/sqlitefiles/plugin.h"
#include "plugins/modules/smtpqueue/sqlitefiles/store.h"
#include "util/queue_message.h"

namespace mailengine::queue {
namespace {

namespace fs = std::filesystem;
using mbox::testing::EngineEnv;
using commerr::Error;
using commerr::Result;
using ctx::Context;
using osteltypes::QueueItem;

using helpers::testing::Base64Decode;

// A store that hands out at most `batch` entries a listing, each once, as a store shared by
// several nodes does; the entries' bytes are kept in memory.
class BatchTaking final : public osteltypes::testing::FakeBase, public osteltypes::SmtpQueuePlugin {
 public:
  explicit BatchTaking(size_t batch)
      : FakeBase("batchTaking", osteltypes::kSmtpQueue), batch_(batch) {}

  void Add(const std::string& rcpt, const std::string& bytes) {
    QueueItem q;
    q.QId = std::to_string(entries_.size() + 1);
    q.MessageId = q.QId + "@srv.test";
    q.SenderEmail = "alice@example.test";
    q.RcptEmail = rcpt;
    entries_[q.QId] = {q, bytes};
  }
  size_t Left() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

  Error Open(const Context&) override { return {}; }
  Error Close(const Context&) override { return {}; }
  Result<std::vector<QueueItem>> GetQueueItems(const Context&) override {
    std::lock_guard lk(mu_);
    std::vector<QueueItem> out;
    for (auto& [id, e] : entries_)
      if (out.size() < batch_ && taken_.insert(id).second) out.push_back(e.first);
    return out;
  }
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetQueueItemReaderWriter(
      const Context& c, const std::string& qid) override {
    std::lock_guard lk(mu_);
    return helpers::NewBytesReaderWriter(c, entries_.at(qid).second);
  }
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetNewMsgReaderWriter(
      const Context&) override {
    return commerr::Err(osteltypes::ErrNotImplemented);
  }
  Result<std::shared_ptr<osteltypes::MessageReaderWriter>> GetTempReaderWriter(
      const Context&) override {
    return commerr::Err(osteltypes::ErrNotImplemented);
  }
  Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
      const Context&, std::shared_ptr<osteltypes::ReadSeeker>) override {
    return commerr::Err(osteltypes::ErrNotImplemented);
  }
  Error UpdateQueueRetry(const Context&, const std::string&, int64_t, int64_t) override {
    return {};
  }
  Error DeleteQueueItem(const Context&, const std::string& qid) override {
    std::lock_guard lk(mu_);
    entries_.erase(qid);
    return {};
  }
  Result<bool> IsSeen(const Context&, const std::string&, const std::string&) override {
    return false;
  }
  Error MarkAsSeen(const Context&, const std::string&, const std::string&) override { return {}; }
  Error MarkAsSeenAndDelete(const Context& c, const std::string&, const std::string&,
                            const std::string& qid) override {
    return DeleteQueueItem(c, qid);
  }

 private:
  const size_t batch_;
  std::mutex mu_;
  std::map<std::string, std::pair<QueueItem, std::string>> entries_;
  std::set<std::string> taken_;
};

class QueuePass : public ::testing::Test {
 protected:
  QueuePass() {
    EXPECT_FALSE(storage_->SetSettings(c, mbox::testing::kDomain,
                                       {{"MailDirRoot", e_.env.dir() + "/mail"},
                                        {"dfArchive", "Archive"},
                                        {"dfDrafts", "Drafts"},
                                        {"dfJunk", "Junk"},
                                        {"dfSent", "Sent"},
                                        {"dfTrash", "Trash"},
                                        {"smart_host", ""},
                                        {"DefaultUserQuota", "0"},
                                        {"TrashAdditionalQuota", "0"},
                                        {"QuotaNotifyThreshold", "90"}}));
    for (const char* u : {"alice@example.test", "bob@example.test", "carol@example.test"})
      e_.User(u, 0);
    EXPECT_FALSE(e_.env.db().SetString(
        c, plugins::modules::smtpqueue::sqlitefiles::Root() + "|SMTPQueueDir",
        e_.env.dir() + "/queue"));
    EXPECT_FALSE(queue_->Open(c));
    e_.env.cv->Queue = queue_;
    const auto& s = e_.env.settings();
    EXPECT_FALSE(s.Srv->ServerName.Set(c, "mx.example.test"));
    EXPECT_FALSE(s.Queue->RetryStrategy.Set(c, {300, 600}));
    EXPECT_FALSE(s.Queue->ConcurrentJobs.Set(c, 0));
    EXPECT_FALSE(s.Reports->RetryBeforeNotify.Set(c, 2));
    EXPECT_FALSE(s.Reports->AllowNotifyExternalUsers.Set(c, false));
    EXPECT_FALSE(s.LMTP->Delivery.Set(c, false));
  }
  ~QueuePass() override { (void)queue_->Close(c); }

  void Queue(const std::string& from, const std::vector<std::string>& rcpts,
             const std::string& bytes) {
    helpers::StringSet set;
    for (const auto& r : rcpts) set.Add(r);
    auto m = util::NewQueueMessage(c, helpers::NewBytesReaderWriter(c, bytes), "192.0.2.1",
                                   "client.test", from, false, set, {});
    ASSERT_TRUE(m);
    ASSERT_FALSE(ostelfuncs::AddToQueue(c, *m, "", ""));
  }
  std::vector<QueueItem> Items() {
    auto items = queue_->GetQueueItems(c);
    EXPECT_TRUE(items);
    return items ? *items : std::vector<QueueItem>{};
  }
  std::optional<QueueItem> ItemTo(const std::string& rcpt) {
    for (auto& q : Items())
      if (q.RcptEmail == rcpt) return q;
    return std::nullopt;
  }
  // The stored messages of a user, oldest first by name.
  std::vector<std::string> Mail(const std::string& local_part) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& f : fs::recursive_directory_iterator(e_.env.dir() + "/mail", ec)) {
      auto dir = f.path().parent_path().filename().string();
      if (f.is_regular_file() && (dir == "cur" || dir == "new") &&
          f.path().string().find("/" + local_part) != std::string::npos)
        files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (auto& p : files) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }
  size_t Lines(const journal::CaptureSink& sink, const std::string& text) {
    size_t n = 0;
    for (auto& e : sink.Entries()) n += e.message == text;
    return n;
  }
  void Pass() { ASSERT_FALSE(ProcessQueue(c)); }
  // Local mail goes over LMTP to a listener that accepts and never answers; closing the
  // returned socket resets the waiting connections. -1 on failure.
  int SilentLmtp() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    const auto& s = e_.env.settings();
    EXPECT_FALSE(s.LMTP->Delivery.Set(c, true));
    EXPECT_FALSE(s.LMTP->Host.Set(c, "127.0.0.1"));
    EXPECT_FALSE(s.LMTP->Port.Set(c, ntohs(a.sin_port)));
    return fd;
  }

  std::shared_ptr<osteltypes::MailstoragePlugin> storage_ =
      plugins::modules::mailstorage::maildir::New();
  EngineEnv e_{"maildirStorage", storage_};
  const ctx::Context& c = e_.c;
  std::shared_ptr<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue> queue_ =
      std::make_shared<plugins::modules::smtpqueue::sqlitefiles::SqliteFilesQueue>();
};

TEST_F(QueuePass, LocalDeliveryHeadersArrivalAndDuplicates) {
  journal::ScopedCapture cap;
  const std::string msg =
      "Message-ID: <Loop.1@Client.Test>\r\nReturn-Path: <forged@x.test>\r\n"
      "Delivered-To: someone@x.test\r\nSubject: hi\r\n\r\nbody\r\n";
  Queue("alice@example.test", {"bob@example.test", "carol@example.test"}, msg);
  const std::string mid = Items().at(0).MessageId;
  Pass();
  EXPECT_TRUE(Items().empty());
  auto bob = Mail("bob");
  ASSERT_EQ(bob.size(), 1u);
  ASSERT_EQ(Mail("carol").size(), 1u);
  const std::string& got = bob[0];
  EXPECT_EQ(got.rfind("Return-Path: <alice@example.test>\r\nEnvelope-to: bob@example.test\r\n"
                     "Delivery-date: ",
                     0),
            0u)
      << got;
  size_t fourth = got.find("\r\n", got.find("Delivery-date: ")) + 2;
  EXPECT_EQ(got.compare(fourth, 9, "Received:"), 0) << got;
  EXPECT_EQ(got.find("X-Ostel-"), std::string::npos);
  EXPECT_EQ(got.find("Delivered-To"), std::string::npos);
  EXPECT_EQ(got.find("forged"), std::string::npos);
  EXPECT_NE(got.find("Subject: hi\r\n\r\nbody\r\n"), std::string::npos);
  // Two entries of one message: one arrival line.
  EXPECT_EQ(Lines(cap.sink(), "[SMTP queue MID=" + mid +
                                  "] <= alice@example.test from [192.0.2.1] HELO=client.test ESMTP"),
            1u);
  EXPECT_TRUE(cap.sink().HasSubstr("] => bob@example.test local deliver OK"));

  // The same message for bob again (a redirect loop) is dropped; for another user it goes.
  cap.sink().Clear();
  Queue("alice@example.test", {"bob@example.test"}, msg);
  Queue("alice@example.test", {"alice@example.test"}, msg);
  Pass();
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(Mail("bob").size(), 1u);
  EXPECT_EQ(Mail("alice").size(), 1u);
  EXPECT_TRUE(cap.sink().HasSubstr(
      "] ** => bob@example.test Discard message duplicate (possibly redirect loop)."));
  auto seen = queue_->IsSeen(c, "loop.1@client.test", "bob@example.test");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

TEST_F(QueuePass, MessageWithoutMessageIdGetsTheQueueId) {
  Queue("alice@example.test", {"bob@example.test"}, "Subject: no id\r\n\r\nbody\r\n");
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  std::string id = items[0].MessageId;
  Pass();
  auto bob = Mail("bob");
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_NE(bob[0].find("Message-ID: <" + id + ">\r\n"), std::string::npos) << bob[0];
  auto seen = queue_->IsSeen(c, id, "bob@example.test");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

TEST_F(QueuePass, RetriesOnTheScheduleWithNotices) {
  journal::ScopedCapture cap;
  ASSERT_FALSE(e_.env.settings().Reports->RetryBeforeNotify.Set(c, 0));
  ASSERT_FALSE(e_.env.settings().Queue->RetryStrategy.Set(c, {100, 200}));
  Queue("alice@example.test", {"far@remote.test"}, "Message-ID: <r1@x>\r\nSubject: s\r\n\r\nb\r\n");
  Pass();
  auto entry = ItemTo("far@remote.test");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->RetryCount, 1);
  // RetryBeforeNotify 0: the still-retrying notice goes out at the first failure.
  auto notice = ItemTo("alice@example.test");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->SenderEmail, "delivery-daemon@example.test");

  // Not due: untouched, no line; the notice is delivered meanwhile.
  cap.sink().Clear();
  Pass();
  EXPECT_EQ(ItemTo("far@remote.test")->RetryCount, 1);
  EXPECT_FALSE(cap.sink().HasSubstr("== Retry"));
  auto alice = Mail("alice");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_NE(alice[0].find("From: alice@example.test\r\n"), std::string::npos) << alice[0];
  EXPECT_NE(alice[0].find("To: far@remote.test\r\n"), std::string::npos);
  EXPECT_NE(alice[0].find("Subject: " + helpers::EncodeRFC2047("Ошибка доставки письма.")),
            std::string::npos);
  EXPECT_NE(Base64Decode(alice[0].substr(alice[0].find("\r\n\r\n"))).find(
                "Было предпринято несколько попыток доставки письма. Почтовый сервер будет "
                "продолжать\nпопытки доставки.\n\nID письма: " +
                entry->MessageId + "\nОтправитель: alice@example.test\nПолучатель: far@remote.test\n"),
            std::string::npos);

  // The first wait has passed: a retry.
  ASSERT_FALSE(queue_->UpdateQueueRetry(c, entry->QId, 1, std::time(nullptr) - 100));
  Pass();
  EXPECT_TRUE(cap.sink().HasSubstr("] == Retry alice@example.test => far@remote.test"));
  EXPECT_EQ(ItemTo("far@remote.test")->RetryCount, 2);

  // The second wait has passed: the last try fails, the entry goes with a notice.
  ASSERT_FALSE(queue_->UpdateQueueRetry(c, entry->QId, 2, std::time(nullptr) - 200));
  Pass();
  EXPECT_FALSE(ItemTo("far@remote.test"));
  EXPECT_TRUE(cap.sink().HasSubstr(
      "] ** => far@remote.test Discard message due to retry limit exceeded."));
  Pass();
  alice = Mail("alice");
  ASSERT_EQ(alice.size(), 2u);
  std::string last = alice[0].find(helpers::EncodeRFC2047(
                         "Ошибка доставки письма. Исчерпан лимит попыток доставки.")) !=
                             std::string::npos
                         ? alice[0]
                         : alice[1];
  EXPECT_NE(Base64Decode(last.substr(last.find("\r\n\r\n")))
                .find("Было предпринято несколько попыток доставки письма. Лимит количества "
                      "попыток исчерпан.\nID письма: " +
                      entry->MessageId + "\n"),
            std::string::npos)
      << last;
}

TEST_F(QueuePass, EmptyScheduleAndShortenedSchedule) {
  ASSERT_FALSE(e_.env.settings().Queue->RetryStrategy.Set(c, {}));
  Queue("alice@example.test", {"far@remote.test"}, "Subject: s\r\n\r\nb\r\n");
  Pass();
  EXPECT_FALSE(ItemTo("far@remote.test"));
  auto notice = ItemTo("alice@example.test");
  ASSERT_TRUE(notice);

  // Counted beyond a schedule that was shortened since: dropped at once, not retried.
  journal::ScopedCapture cap;
  ASSERT_FALSE(e_.env.settings().Queue->RetryStrategy.Set(c, {60}));
  Queue("alice@example.test", {"far2@remote.test"}, "Subject: s\r\n\r\nb\r\n");
  auto e = ItemTo("far2@remote.test");
  ASSERT_TRUE(e);
  ASSERT_FALSE(queue_->UpdateQueueRetry(c, e->QId, 5, std::time(nullptr)));
  Pass();
  EXPECT_FALSE(ItemTo("far2@remote.test"));
  EXPECT_FALSE(cap.sink().HasSubstr("== Retry"));
}

TEST_F(QueuePass, FullMailboxRefusesForGoodAndNotifies) {
  e_.User("bob@example.test", 1);
  {
    auto box = e_.Open("bob@example.test");
    osteltypes::DeliveryItem item;
    item.Rcpt = "bob@example.test";
    item.Body = "Subject: big\r\n\r\n" + std::string(1100 * 1024, 'x') + "\r\n";
    ASSERT_FALSE(box->Deliver(c, item, {}));
    box->Close(c);
  }
  journal::ScopedCapture cap;
  Queue("alice@example.test", {"bob@example.test"}, "Message-ID: <q1@x>\r\n\r\nb\r\n");
  Queue("ext@other.test", {"bob@example.test"}, "Message-ID: <q2@x>\r\n\r\nb\r\n");
  Pass();
  EXPECT_EQ(Mail("bob").size(), 1u);
  EXPECT_TRUE(cap.sink().HasSubstr("] => bob@example.test local deliver FAIL. Quota exceeded."));
  EXPECT_TRUE(cap.sink().HasSubstr(
      "] ** local deliver WARN. Destination malibox quota threshold reached."));
  auto seen = queue_->IsSeen(c, "q1@x", "bob@example.test");
  ASSERT_TRUE(seen && *seen);
  // Left: the mailbox-full notice to the local sender only, and a warning to bob per message.
  int to_alice = 0, to_bob = 0;
  ASSERT_EQ(Items().size(), 3u);
  for (auto& q : Items()) {
    EXPECT_EQ(q.SenderEmail, "delivery-daemon@example.test");
    EXPECT_EQ(q.RetryCount, 0);
    to_alice += q.RcptEmail == "alice@example.test";
    to_bob += q.RcptEmail == "bob@example.test";
  }
  EXPECT_EQ(to_alice, 1);
  EXPECT_EQ(to_bob, 2);
}

TEST_F(QueuePass, OnePassAtATimeAndLmtpFailureIsTemporary) {
  // The worker waits for the LMTP greeting.
  int fd = SilentLmtp();
  ASSERT_GE(fd, 0);

  journal::ScopedCapture cap;
  Queue("alice@example.test", {"bob@example.test"}, "Subject: s\r\n\r\nb\r\n");
  std::atomic<bool> first_done{false};
  std::jthread first([&] {
    EXPECT_FALSE(ProcessQueue(c));
    first_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Pass();  // finds the first pass running and returns while it still waits
  EXPECT_FALSE(first_done);
  EXPECT_EQ(Lines(cap.sink(), "[SMTP queue MID=" + Items().at(0).MessageId +
                                  "] <= alice@example.test from [192.0.2.1] HELO=client.test ESMTP"),
            1u);
  EXPECT_EQ(ItemTo("bob@example.test")->RetryCount, 0);
  ::close(fd);  // resets the waiting connection
  first.join();
  EXPECT_EQ(ItemTo("bob@example.test")->RetryCount, 1);
  EXPECT_TRUE(cap.sink().HasSubstr("] => bob@example.test local deliver FAIL"));
  EXPECT_EQ(Mail("bob").size(), 0u);
}

TEST_F(QueuePass, DomainRulesDecideAndTheReplyMarkerSkipsThem) {
  // The domain's rules: "reject" in the Subject refuses, "redirect" hands the message to alice.
  auto rule = [](const char* subject, std::vector<std::string> action) {
    auto r = std::make_shared<osteltypes::RuleStruct>();
    r->Condition = std::make_shared<osteltypes::RuleConditionStruct>(
        osteltypes::RuleConditionStruct{"and", {{"header", "Subject", "==", subject}}});
    r->Action = std::make_shared<osteltypes::RuleActionStruct>(
        osteltypes::RuleActionStruct{{std::move(action)}});
    return r;
  };
  ASSERT_FALSE(plugins::actions::mailstorage::SaveGlobalRules(
      c, "example.test",
      {rule("reject", {"reject"}), rule("redirect", {"redirect_to", "alice@example.test"})}));
  journal::ScopedCapture cap;
  Queue("alice@example.test", {"bob@example.test"}, "Message-ID: <j1@x>\r\nSubject: reject\r\n\r\nb\r\n");
  Queue("bob@example.test", {"carol@example.test"}, "Subject: redirect\r\n\r\nb\r\n");
  Queue("alice@example.test", {"alice@example.test"},
        "X-Ostel-Reply-Msg: true\r\nSubject: reject\r\n\r\nb\r\n");
  Pass();
  Pass();  // the redirected copy
  // Refused for good: no retry, no notice, the duplicate record written.
  EXPECT_TRUE(Items().empty());
  EXPECT_TRUE(cap.sink().HasSubstr("] => bob@example.test message rejected by rule"));
  EXPECT_TRUE(cap.sink().HasSubstr("] => carol@example.test message redirected by rule"));
  auto seen = queue_->IsSeen(c, "j1@x", "bob@example.test");
  ASSERT_TRUE(seen && *seen);
  EXPECT_TRUE(Mail("bob").empty());
  EXPECT_TRUE(Mail("carol").empty());
  // The server's own reply is stored without the rules and without its marker; the
  // redirected copy follows.
  auto alice = Mail("alice");
  ASSERT_EQ(alice.size(), 2u);
  for (const auto& m : alice) EXPECT_EQ(m.find("X-Ostel-Reply-Msg"), std::string::npos);
  EXPECT_EQ(std::count_if(alice.begin(), alice.end(),
                          [](const std::string& m) {
                            return m.find("Subject: redirect") != std::string::npos;
                          }),
            1);
}

// A domain whose settings were written with capitals, before registration lower-cased
// domains, gets its mail and runs its rules, though addresses name it in lower case.
TEST_F(QueuePass, DomainRegisteredWithCapitals) {
  namespace md = plugins::modules::mailstorage::maildir;
  const std::string root = md::sdbPluginRoot();
  auto& db = e_.env.db();
  ASSERT_FALSE(ostelfuncs::SetMailStorage(c, {"Old.Test", "maildirStorage", "Storage"}));
  ASSERT_FALSE(db.StrListAppend(c, root + "|mailDomains", "Old.Test"));
  for (auto [k, v] : {std::pair{"MailDirRoot", e_.env.dir() + "/mail"},
                      {"MaildirInboxPath", "%s/%s/.maildir"}, {"Archive", "Archive"},
                      {"Drafts", "Drafts"}, {"Junk", "Junk"}, {"Sent", "Sent"},
                      {"Trash", "Trash"}, {"SmartHost|Host", ""}})
    ASSERT_FALSE(db.SetString(c, md::DomainKey(root, "Old.Test", k), v));
  for (const char* k : {"DefaultUserQuota", "TrashAdditionalQuota"})
    ASSERT_FALSE(db.SetInt(c, md::DomainKey(root, "Old.Test", k), 0));
  ASSERT_FALSE(db.SetInt(c, md::DomainKey(root, "Old.Test", "QuotaNotifyThreshold"), 90));
  ASSERT_FALSE(ostelfuncs::SetUserDBProvider(
      c, {"old", "Old.Test", "udb", "UserDB", mbox::testing::kSource, false}));
  e_.User("dan@old.test", 0);
  auto seen = std::make_shared<osteltypes::RuleStruct>();
  seen->Condition = std::make_shared<osteltypes::RuleConditionStruct>(
      osteltypes::RuleConditionStruct{"and", {{"header", "Subject", "==", "flag"}}});
  seen->Action = std::make_shared<osteltypes::RuleActionStruct>(
      osteltypes::RuleActionStruct{{{"mark_as_seen"}}});
  auto saved = plugins::actions::mailstorage::SaveGlobalRules(c, "Old.Test", {seen});
  ASSERT_FALSE(saved) << commerr::UnTrace(saved).Text();
  Queue("alice@example.test", {"dan@old.test"}, "Subject: flag\r\n\r\nb\r\n");
  Pass();
  EXPECT_TRUE(Items().empty());
  ASSERT_EQ(Mail("dan").size(), 1u);
  auto box = mbox::MBox::New(c, "dan@old.test");
  ASSERT_TRUE(box) << commerr::UnTrace(box.error()).Text();
  auto status = (*box)->FolderStatus(c, "INBOX", {"UNSEEN"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Unseen, 0u);
  (*box)->Close(c);
}

// Mail queued while a pass runs is handled by that pass, not at the next tick; with no
// pass running, queued mail ends the queue loop's wait at once, and only once.
TEST_F(QueuePass, CopiesQueuedDuringAPassAreHandledByIt) {
  // The first copy's delivery waits for the LMTP greeting until the listener goes.
  int fd = SilentLmtp();
  ASSERT_GE(fd, 0);
  Queue("alice@example.test", {"bob@example.test"}, "Subject: 1\r\n\r\nb\r\n");
  std::jthread pass([&] { EXPECT_FALSE(ProcessQueue(c)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Queue("alice@example.test", {"carol@example.test"}, "Subject: 2\r\n\r\nb\r\n");
  NotifyQueued();
  ::close(fd);
  pass.join();
  // Both were tried (and failed for now) by the one pass.
  EXPECT_EQ(ItemTo("bob@example.test")->RetryCount, 1);
  EXPECT_EQ(ItemTo("carol@example.test")->RetryCount, 1);

  using Clock = std::chrono::steady_clock;
  NotifyQueued();
  auto t0 = Clock::now();
  EXPECT_FALSE(WaitQueued(c, std::chrono::seconds(20)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  t0 = Clock::now();
  EXPECT_FALSE(WaitQueued(c, std::chrono::milliseconds(100)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
}

// A store that hands out a batch at a time is listed again while its listings bring
// entries: one pass delivers a backlog of several batches, not one batch a tick.
TEST_F(QueuePass, APassTakesBatchAfterBatchUntilTheStoreHasNoMore) {
  auto store = std::make_shared<BatchTaking>(3);
  for (int i = 0; i < 10; ++i)
    store->Add("bob@example.test", "Subject: " + std::to_string(i) + "\r\n\r\nb\r\n");
  e_.env.cv->Queue = store;
  Pass();
  EXPECT_EQ(store->Left(), 0u);
  EXPECT_EQ(Mail("bob").size(), 10u);
}

// A try that stored its copy and was killed before settling the entry: the next pass finds
// the copy's delivery mark and settles the entry without storing a second copy.
TEST_F(QueuePass, ACopyStoredBeforeACrashIsSettledNotStoredAgain) {
  const std::string body = "Subject: once\r\n\r\nbody\r\n";
  Queue("alice@example.test", {"bob@example.test"}, body);
  auto q = ItemTo("bob@example.test");
  ASSERT_TRUE(q);
  osteltypes::DeliveryItem item;
  item.MID = q->MessageId;
  item.QId = q->QId;
  item.Sender = "alice@example.test";
  item.Rcpt = "bob@example.test";
  item.Body = body;
  auto user = plugins::actions::userdb::UserByEmail(c, item.Rcpt);
  ASSERT_TRUE(user);
  ASSERT_FALSE(DeliverMsg(c, item, *user, false));
  CloseKeptMailbox(c);
  EXPECT_TRUE(item.Marked);
  ASSERT_EQ(Mail("bob").size(), 1u);

  Pass();
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(Mail("bob").size(), 1u);
}

// The mailbox is asked for an earlier try's copy only when the store cannot tell that no
// runner held the entry before; either way a copy with the entry's mark is stored once.
TEST_F(QueuePass, OnlyAnEntryHeldBeforeIsLookedUpInTheMailbox) {
  const std::string body = "Subject: once\r\n\r\nbody\r\n";
  Queue("alice@example.test", {"bob@example.test"}, body);
  auto q = ItemTo("bob@example.test");
  ASSERT_TRUE(q);
  auto user = plugins::actions::userdb::UserByEmail(c, "bob@example.test");
  ASSERT_TRUE(user);
  auto deliver = [&](bool never_held) {
    osteltypes::DeliveryItem item;
    item.MID = q->MessageId;
    item.QId = q->QId;
    item.NeverHeld = never_held;
    item.Sender = "alice@example.test";
    item.Rcpt = "bob@example.test";
    item.Body = body;
    EXPECT_FALSE(DeliverMsg(c, item, *user, false));
    CloseKeptMailbox(c);
    EXPECT_TRUE(item.Marked);
  };
  deliver(true);
  ASSERT_EQ(Mail("bob").size(), 1u);
  const std::string looked_up = "[DEBUG] queue entry " + q->QId + " was stored by an earlier try";
  for (bool never_held : {false, true}) {
    SCOPED_TRACE(never_held);
    journal::ScopedCapture cap;
    deliver(never_held);
    EXPECT_EQ(Lines(cap.sink(), looked_up), never_held ? 0u : 1u);
    EXPECT_EQ(Mail("bob").size(), 1u);
  }
}

// QueueConcurrentJobs bounds the conversations with other servers, not the runners: while
// both places are held by copies waiting for a smart host that never answers, more runners
// start and deliver the backlog of local copies.
TEST_F(QueuePass, RunnersFollowTheBacklogBesideBusyOutboundPlaces) {
  namespace md = plugins::modules::mailstorage::maildir;
  const auto& s = e_.env.settings();
  ASSERT_FALSE(s.Queue->ConcurrentJobs.Set(c, 2));
  ASSERT_FALSE(s.Queue->SendMessages.TimeoutSec.Set(c, 600));
  int fd = SilentLmtp();  // a listener that never answers: here the smart host
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(s.LMTP->Delivery.Set(c, false));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto& db = e_.env.db();
  const std::string root = md::sdbPluginRoot();
  ASSERT_FALSE(
      db.SetString(c, md::DomainKey(root, mbox::testing::kDomain, "SmartHost|Host"), "127.0.0.1"));
  ASSERT_FALSE(db.SetInt(c, md::DomainKey(root, mbox::testing::kDomain, "SmartHost|Port"),
                         ntohs(a.sin_port)));
  for (const char* r : {"x@far.test", "y@far.test"})
    Queue("alice@example.test", {r}, "Subject: out\r\n\r\nb\r\n");
  constexpr size_t kLocal = 6;
  for (size_t i = 0; i < kLocal; ++i)
    Queue("alice@example.test", {"bob@example.test"}, "Subject: in\r\n\r\nb\r\n");

  std::jthread pass([&] { EXPECT_FALSE(ProcessQueue(c)); });
  // The limit only keeps a failing run from hanging.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Mail("bob").size() < kLocal && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Mail("bob").size(), kLocal);
  ::close(fd);  // the waiting conversations end; their copies fail for now
  pass.join();
  auto left = Items();
  ASSERT_EQ(left.size(), 2u);
  for (auto& q : left) EXPECT_EQ(q.RetryCount, 1) << q.RcptEmail;
}

TEST_F(QueuePass, PassDeadlineLeavesTheRestUntouched) {
  // One worker; the first entry waits for the LMTP greeting.
  int fd = SilentLmtp();
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(e_.env.settings().Queue->ConcurrentJobs.Set(c, 1));
  Queue("alice@example.test", {"bob@example.test"}, "Subject: 1\r\n\r\nb\r\n");
  Queue("alice@example.test", {"carol@example.test"}, "Subject: 2\r\n\r\nb\r\n");

  journal::ScopedCapture cap;
  auto [pass_ctx, cancel] = ctx::WithTimeout(c, std::chrono::milliseconds(200));
  std::jthread closer([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::close(fd);
  });
  EXPECT_FALSE(ProcessQueue(pass_ctx));
  cancel();
  // The entry in hand ran to its own end; the other was never tried and is as it was.
  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  bool bob = cap.sink().HasSubstr("=> bob@example.test local deliver FAIL");
  bool carol = cap.sink().HasSubstr("=> carol@example.test local deliver FAIL");
  EXPECT_NE(bob, carol);
  for (auto& q : items)
    if (q.RcptEmail == (bob ? "carol@example.test" : "bob@example.test")) {
      EXPECT_EQ(q.RetryCount, 0);
    }
}

}  // namespace
}  // namespace mailengine::queue
