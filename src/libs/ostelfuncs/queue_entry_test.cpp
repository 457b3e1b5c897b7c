/*
 * Tests the mail queue entry code: QueueEntryHeader's exact output, its refusal of control
 * characters, and how it escapes, quotes, cuts or drops client text so every line stays within 998
 * bytes; LocalRFC5322Date under several TZ settings; and AddToQueue against FakeQueue with a
 * counting reader-writer. The AddToQueue tests check one copy per recipient, that a failure
 * anywhere stores no copy, that the message store is destroyed on every way out, and that a
 * failing destroy is only logged.
 */
#include "libs/ostelfuncs/queue_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "libs/helpers/bytes_reader_writer.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/registry_errors.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ostelfuncs {
namespace {

using osteltypes::testing::ErrFakeFailure;
using osteltypes::testing::FakeQueue;
using ostel_testing::PassEnv;

// Passes every call to an in-memory store and counts how the store was ended.
class TrackingRW final : public osteltypes::MessageReaderWriter {
 public:
  // Every call other than Close and Destroy goes straight to an in-memory store holding data, so
  // reads see exactly the bytes given here.
  explicit TrackingRW(std::string data)
      : rw_(helpers::NewBytesReaderWriter(ctx::Background(), std::move(data))) {}
  // Counts of Close and Destroy calls, which the tests read to check that AddToQueue ends the
  // store once and only by destroying it.
  int closed = 0;
  int destroyed = 0;
  // What Destroy reports; the underlying store is destroyed anyway, so a test can make destruction
  // fail without leaving the store behind.
  commerr::Error destroy_err;

  commerr::Error Close() override {
    ++closed;
    return rw_->Close();
  }
  commerr::Error Destroy() override {
    ++destroyed;
    (void)rw_->Destroy();
    return destroy_err;
  }
  std::string FileName() override { return rw_->FileName(); }
  std::vector<std::string> GetFlags() override { return rw_->GetFlags(); }
  std::string Name() override { return rw_->Name(); }
  osteltypes::MessageParams& Params() override { return rw_->Params(); }
  commerr::Error ReOpen() override { return rw_->ReOpen(); }
  commerr::Result<size_t> Read(char* b, size_t n) override { return rw_->Read(b, n); }
  commerr::Result<std::string> ReadAll() override { return rw_->ReadAll(); }
  commerr::Result<int64_t> Seek(int64_t o, int w) override { return rw_->Seek(o, w); }
  void SetFlags(std::vector<std::string> f) override { rw_->SetFlags(std::move(f)); }
  commerr::Result<int64_t> Size() override { return rw_->Size(); }
  commerr::Error Sync() override { return rw_->Sync(); }
  commerr::Result<size_t> Write(const char* b, size_t n) override { return rw_->Write(b, n); }

 private:
  std::shared_ptr<osteltypes::MessageReaderWriter> rw_;
};

// Ordinary baseline values; each test changes one field, so any difference in the output comes
// from that field.
QueueEntryFields Fields() {
  return {.IP = "192.0.2.7",
          .Helo = "mx.sender.test",
          .ServerName = "mail.ostel.test",
          .TLS = false,
          .Sender = "alice@sender.test",
          .ID = "0123456789abcdef0123456789abcdef@mail.ostel.test",
          .Rcpt = "bob@ostel.test",
          .Date = "Tue, 05 Mar 2024 09:07:03 +0300",
          .SmartHost = "",
          .ModeratedSender = ""};
}

TEST(QueueEntryHeader, ByteForByte) {
  auto h = QueueEntryHeader(Fields());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h,
            "Received: from [192.0.2.7] (helo=mx.sender.test)\r\n"
            "\tby mail.ostel.test (Ostel mail server) with ESMTP\r\n"
            "\t(envelope-from <alice@sender.test>)\r\n"
            "\tid 0123456789abcdef0123456789abcdef@mail.ostel.test\r\n"
            "\tfor bob@ostel.test; Tue, 05 Mar 2024 09:07:03 +0300\r\n"
            "X-Ostel-Smart-Host: \r\n"
            "X-Ostel-Moderated-Msg-Sender: \r\n");

  // In this second variant, TLS switches the protocol to ESMTPS, an empty sender still gets its
  // angle brackets, and the two private lines carry their values unchanged.
  auto f = Fields();
  f.TLS = true;
  f.Sender = "";
  f.SmartHost = "user:pw@relay.test:587";
  f.ModeratedSender = "alice@sender.test";
  auto tls = QueueEntryHeader(f);
  ASSERT_TRUE(tls);
  EXPECT_NE(tls->find("\tby mail.ostel.test (Ostel mail server) with ESMTPS\r\n"),
            std::string::npos);
  EXPECT_NE(tls->find("\t(envelope-from <>)\r\n"), std::string::npos);
  EXPECT_NE(tls->find("\r\nX-Ostel-Smart-Host: user:pw@relay.test:587\r\n"
                      "X-Ostel-Moderated-Msg-Sender: alice@sender.test\r\n"),
            std::string::npos);
}

TEST(QueueEntryHeader, ControlCharactersAreRefused) {
  // Pointers to members let one loop put each bad value into every string field in turn: nine
  // fields times seven values.
  std::string QueueEntryFields::*members[] = {
      &QueueEntryFields::IP,     &QueueEntryFields::Helo,      &QueueEntryFields::ServerName,
      &QueueEntryFields::Sender, &QueueEntryFields::ID,        &QueueEntryFields::Rcpt,
      &QueueEntryFields::Date,   &QueueEntryFields::SmartHost, &QueueEntryFields::ModeratedSender};
  for (auto m : members) {
    for (const std::string& bad : std::vector<std::string>{
             "x\r\nX-Injected: 1", "x\n", "x\r", "x\ty", "\x01", "x\x7f", std::string("x\0y", 3)}) {
      auto f = Fields();
      f.*m = bad;
      auto h = QueueEntryHeader(f);
      ASSERT_FALSE(h) << f.*m;
      EXPECT_EQ(h.error(), ErrQueueHeaderValue);
    }
  }
  // Non-ASCII (internationalised addresses) is text, not control.
  auto f = Fields();
  // Bytes of 0x80 and above are not counted as control characters.
  f.Rcpt = "пользователь@почта.test";
  EXPECT_TRUE(QueueEntryHeader(f));
}

TEST(QueueEntryHeader, ClientWordsStayInTheirPlace) {
  const std::string id_line = "\tid 0123456789abcdef0123456789abcdef@mail.ostel.test";
  const std::string date = "; Tue, 05 Mar 2024 09:07:03 +0300\r\n";
  // Builds inputs and expectations made of many escaped or multi-byte units.
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string QueueEntryFields::*field;
    std::string value;
    // Only a substring is checked, and the recipient cases include the date after it, which shows
    // the "for" clause sits on the date's line. That line spends 5 + 2 + 31 bytes around the
    // recipient, so a recipient above 960 bytes drops the clause and the date follows the id line
    // directly.
    std::string want;  // a part of the header
  } cases[] = {
      {"helo closing its comment", &QueueEntryFields::Helo, "a) by trusted.example (x",
       "Received: from [192.0.2.7] (helo=a\\) by trusted.example \\(x)\r\n\tby mail"},
      {"helo ending in a backslash", &QueueEntryFields::Helo, "a\\", "(helo=a\\\\)\r\n"},
      {"helo that fills its line", &QueueEntryFields::Helo, std::string(964, 'h'),
       "(helo=" + std::string(964, 'h') + ")\r\n"},
      {"helo one byte longer", &QueueEntryFields::Helo, std::string(965, 'h'),
       "(helo=" + std::string(961, 'h') + "...)\r\n"},
      {"long helo of escapes", &QueueEntryFields::Helo, std::string(4000, '('),
       "(helo=" + repeat("\\(", 480) + "...)\r\n"},
      {"long helo in UTF-8", &QueueEntryFields::Helo, repeat("ж", 3000),
       "(helo=" + repeat("ж", 480) + "...)\r\n"},
      {"sender closing its comment", &QueueEntryFields::Sender, "x)(y@remote.test",
       "\t(envelope-from <x\\)\\(y@remote.test>)\r\n"},
      {"long sender", &QueueEntryFields::Sender, std::string(4000, 'l') + "@remote.test",
       "\t(envelope-from <" + std::string(976, 'l') + "...>)\r\n"},
      {"recipient with specials", &QueueEntryFields::Rcpt, "a) by evil (x@relay.test",
       "\tfor \"a) by evil (x\"@relay.test" + date},
      {"recipient with quote and backslash", &QueueEntryFields::Rcpt, "a\"b\\c@relay.test",
       "\tfor \"a\\\"b\\\\c\"@relay.test" + date},
      {"recipient with a leading dot", &QueueEntryFields::Rcpt, ".a@relay.test",
       "\tfor \".a\"@relay.test" + date},
      {"recipient in UTF-8", &QueueEntryFields::Rcpt, "пользователь@почта.test",
       "\tfor пользователь@почта.test" + date},
      {"recipient too long for its line", &QueueEntryFields::Rcpt,
       std::string(4000, 'r') + "@relay.test", id_line + date + "X-Ostel-Smart-Host: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = Fields();
    f.*tc.field = tc.value;
    auto h = QueueEntryHeader(f);
    ASSERT_TRUE(h);
    EXPECT_NE(h->find(tc.want), std::string::npos) << *h;
    // Walks the header line by line and checks every line, CRLF excluded, against the 998-byte
    // limit, whatever the case changed.
    for (size_t at = 0, end; (end = h->find("\r\n", at)) != std::string::npos; at = end + 2)
      EXPECT_LE(end - at, 998u);
  }
}

// Sets TZ for one scope and restores the previous value, or its absence, on exit; tzset makes
// localtime_r see each change.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The extra 900 ms checks that seconds are floored, not rounded, since every case still shows :03.
// The zones include a half-hour offset, the widest positive offset, and a negative one that moves
// the date back to Monday.
TEST(LocalRFC5322Date, Zones) {
  // 2024-03-05 06:07:03 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709618823)) +
           std::chrono::milliseconds(900);
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "Tue, 05 Mar 2024 06:07:03 +0000"},
      {"Europe/Moscow", "Tue, 05 Mar 2024 09:07:03 +0300"},
      {"America/New_York", "Tue, 05 Mar 2024 01:07:03 -0500"},
      {"Asia/Kolkata", "Tue, 05 Mar 2024 11:37:03 +0530"},
      {"Pacific/Kiritimati", "Tue, 05 Mar 2024 20:07:03 +1400"},
      {"Pacific/Pago_Pago", "Mon, 04 Mar 2024 19:07:03 -1100"},
  };
  // Each ScopedTZ lives for one iteration, so a zone does not leak into the next case or into
  // other tests.
  for (const auto& tc : cases) {
    ScopedTZ tz(tc.tz);
    EXPECT_EQ(LocalRFC5322Date(t), tc.want) << tc.tz;
  }
}

class AddToQueueTest : public ::testing::Test {
 protected:
  // Stores the server name that AddToQueue reads and makes the fake the open queue; Set returns no
  // error on success.
  AddToQueueTest() {
    EXPECT_FALSE(env_.settings().Srv->ServerName.Set(env_.c, "mail.ostel.test"));
    env_.cv->Queue = queue_;
  }
  // Every message shares rw_, so the tests can read back how its store was ended.
  osteltypes::QueueMessage Message(std::vector<std::string> rcpts) {
    osteltypes::QueueMessage m;
    m.ReaderWriter = rw_;
    m.IP = "192.0.2.7";
    m.Helo = "mx.sender.test";
    m.SenderEmail = "alice@sender.test";
    m.Recipients = std::move(rcpts);
    m.TLS = true;
    m.ID = "0123456789abcdef0123456789abcdef@mail.ostel.test";
    return m;
  }

  // Declaration order matters: queue_ is registered with env_ and rw_ is built from body_, so each
  // must come after what it uses.
  PassEnv env_;
  std::shared_ptr<FakeQueue> queue_ = env_.Add(std::make_shared<FakeQueue>("fakeQueue"));
  const std::string body_ = "Subject: hi\r\n\r\nhello\r\n";
  std::shared_ptr<TrackingRW> rw_ = std::make_shared<TrackingRW>(body_);
};

TEST_F(AddToQueueTest, OneCopyPerRecipient) {
  // The reader-writer is read from offset 0 whatever its position.
  ASSERT_TRUE(rw_->Seek(5, osteltypes::kSeekStart));
  ASSERT_FALSE(AddToQueue(env_.c, Message({"bob@ostel.test", "carol@ostel.test"}), "", "mod"));
  // One copy per recipient, in recipient order, each holding the whole body.
  ASSERT_EQ(queue_->copies.size(), 2u);
  const auto& a = queue_->copies[0];
  const auto& b = queue_->copies[1];
  EXPECT_EQ(a.rcpt, "bob@ostel.test");
  EXPECT_EQ(b.rcpt, "carol@ostel.test");
  EXPECT_EQ(a.message, body_);
  EXPECT_EQ(b.message, body_);

  std::smatch m;
  // In ECMAScript "[^]*" matches any text, line breaks included; the capture takes the date
  // between the recipient and the private lines.
  ASSERT_TRUE(std::regex_match(a.header, m,
                               std::regex("[^]*\tfor bob@ostel.test; (.*)\r\n"
                                          "X-Ostel-Smart-Host: \r\n"
                                          "X-Ostel-Moderated-Msg-Sender: mod\r\n")))
      << a.header;
  std::string date = m[1];
  // The date is only checked for shape, since it comes from the clock at the time of the call.
  EXPECT_TRUE(std::regex_match(
      date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} [0-9]{4} "
                       "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}")))
      << date;
  // With the captured date, the whole header must equal what QueueEntryHeader builds from the
  // message's values.
  auto want = QueueEntryHeader({.IP = "192.0.2.7",
                                .Helo = "mx.sender.test",
                                .ServerName = "mail.ostel.test",
                                .TLS = true,
                                .Sender = "alice@sender.test",
                                .ID = "0123456789abcdef0123456789abcdef@mail.ostel.test",
                                .Rcpt = "bob@ostel.test",
                                .Date = date,
                                .SmartHost = "",
                                .ModeratedSender = "mod"});
  EXPECT_EQ(a.header, *want);
  // The copies differ only in the recipient of the Received field.
  std::string b_as_a = b.header;
  b_as_a.replace(b_as_a.find("carol@ostel.test"), 16, "bob@ostel.test");
  EXPECT_EQ(b_as_a, a.header);

  // AddToQueue ends the store by Destroy alone, once, and never by Close.
  EXPECT_EQ(rw_->destroyed, 1);
  EXPECT_EQ(rw_->closed, 0);
}

TEST_F(AddToQueueTest, NoRecipients) {
  // No queue is open, yet the call succeeds, because an empty recipient list returns before the
  // queue is looked at; the store is still destroyed.
  env_.cv->Queue = nullptr;
  EXPECT_FALSE(AddToQueue(env_.c, Message({}), "", ""));
  EXPECT_TRUE(queue_->Calls().empty());
  EXPECT_EQ(rw_->destroyed, 1);
}

TEST_F(AddToQueueTest, NoOpenQueue) {
  env_.cv->Queue = nullptr;
  auto err = AddToQueue(env_.c, Message({"bob@ostel.test"}), "", "");
  // The error is traced and still matches its cause through commerr::Is.
  EXPECT_TRUE(commerr::Is(err, osteltypes::ErrSmtpQueueNoQueue));
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_EQ(rw_->destroyed, 1);
}

// The copies of one message are queued all together or not at all: a sender told to try
// again must not make the recipients queued before the failure get the message twice.
TEST_F(AddToQueueTest, AnyFailureStoresNoCopy) {
  const std::vector<std::string> rcpts = {"a@ostel.test", "b@ostel.test", "c@ostel.test"};
  struct Case {
    const char* name;
    std::function<void(osteltypes::QueueMessage&)> spoil;
    commerr::Error want;
  } cases[] = {
      {"queue fails at the second copy", [this](auto&) { queue_->fail_add_at = 2; },
       ErrFakeFailure},
      {"unsafe HELO", [](auto& m) { m.Helo = "evil\r\nX-Ostel-Smart-Host: attacker.test"; },
       ErrQueueHeaderValue},
      {"unsafe second recipient", [](auto& m) { m.Recipients[1] = "b@ostel.test\r\nX: y"; },
       ErrQueueHeaderValue},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake's counters and copies and a fresh rw_ are reset for each case, so each destroyed
    // count and empty copy list belongs to that case alone; rw_ is replaced before Message takes
    // it.
    queue_->fail_add_at = 0;
    queue_->add_calls = 0;
    queue_->copies.clear();
    rw_ = std::make_shared<TrackingRW>(body_);
    auto msg = Message(rcpts);
    // The cases cover a queue that fails partway through, and header values refused before the
    // queue is reached, one of them only at the second recipient after the first header was built.
    tc.spoil(msg);
    auto err = AddToQueue(env_.c, msg, "", "");
    EXPECT_TRUE(commerr::Is(err, tc.want)) << err.Text();
    EXPECT_TRUE(commerr::IsTracedError(err));
    // Nothing is stored in any case, including the one where the queue failed at the second copy.
    EXPECT_TRUE(queue_->copies.empty());
    EXPECT_EQ(rw_->destroyed, 1);
  }
}

TEST_F(AddToQueueTest, ServerNameUnreadable) {
  // Closing the settings database makes the read of the server name fail.
  ASSERT_FALSE(env_.db().Close(env_.c));
  auto err = AddToQueue(env_.c, Message({"bob@ostel.test"}), "", "");
  EXPECT_TRUE(err);
  EXPECT_TRUE(commerr::IsTracedError(err));
  EXPECT_TRUE(queue_->copies.empty());
  EXPECT_EQ(rw_->destroyed, 1);
}

TEST_F(AddToQueueTest, DestroyFailureIsOnlyLogged) {
  // Captures journal output so the logged destroy error can be found.
  journal::ScopedCapture log;
  rw_->destroy_err = commerr::New("cannot remove spool file");
  // A failing Destroy does not turn a stored message into a failure; the copy stays queued.
  EXPECT_FALSE(AddToQueue(env_.c, Message({"bob@ostel.test"}), "", ""));
  EXPECT_TRUE(log.sink().HasSubstr("cannot remove spool file"));
  EXPECT_EQ(queue_->copies.size(), 1u);
}

}  // namespace
}  // namespace ostelfuncs
