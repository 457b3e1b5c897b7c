#include "mailengine/imap/engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "libs/journal/journal.h"
#include "mailengine/mbox/mbox_test_env.h"

namespace mailengine::imap {
namespace {

using namespace std::chrono_literals;
using mbox::testing::EngineEnv;
using mbox::testing::MemStorage;

// The client end of a loopback TCP connection whose server end an engine serves.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // The next line without CR LF; "<closed>" at the end of the stream, "<timeout>" after 5 s.
  std::string Line() {
    while (true) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return buf_.empty() ? "<closed>" : std::exchange(buf_, "");
      buf_.append(tmp, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    e_.udb->users[mbox::testing::kSource]["boss@example.test"] = {"boss@example.test", "bosspw",
                                                                  true, -1, "boss@example.test"};
  }
  ~EngineTest() override {
    client_.reset();
    if (server_.joinable()) server_.join();
  }

  // Starts an engine on a fresh connection and returns the greeting.
  // A connected loopback pair: the client end goes to client_, the server end is returned.
  int Pair() {
    client_.reset();
    if (server_.joinable()) server_.join();
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), len), 0);
    int sfd = ::accept(l, nullptr, nullptr);
    ::close(l);
    client_ = std::make_unique<Client>(cfd);
    return sfd;
  }
  std::string Start(EngineParams params = Fast()) {
    int sfd = Pair();
    server_ = std::thread([this, sfd, params] {
      result_ = EngineWith(c_, std::make_unique<net::Conn>(sfd), false, params);
    });
    return client_->Line();
  }
  static EngineParams Fast() {
    EngineParams p;
    p.inactivity = 2s;
    p.session = 10s;
    return p;
  }
  // Sends one line and returns the replies up to and including the tagged one.
  std::vector<std::string> Cmd(const std::string& line, std::string tag = "") {
    if (tag.empty()) tag = line.substr(0, line.find(' '));
    client_->Send(line + "\r\n");
    std::vector<std::string> out;
    while (true) {
      out.push_back(client_->Line());
      const std::string& l = out.back();
      if (l.starts_with(tag + " ") || l.starts_with("<")) return out;
    }
  }
  std::string Line() { return client_->Line(); }
  void Finish() {
    if (server_.joinable()) server_.join();
  }
  const ostelsettings::Settings& S() { return e_.env.settings(); }
  // bob's session with INBOX selected, over a fresh connection that conn_ keeps.
  std::unique_ptr<Session> InboxSession() {
    conn_ = std::make_unique<net::Conn>(Pair());
    auto s = Session::New(c_, false, *conn_, Fast());
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (!s) return nullptr;
    (*s)->authenticated = true;
    (*s)->Mbox = e_.Open();
    EXPECT_TRUE((*s)->Mbox->SelectFolder(c_, "INBOX", false));
    return std::move(*s);
  }

  std::shared_ptr<MemStorage> st_ = std::make_shared<MemStorage>("mem");
  EngineEnv e_{st_};
  const ctx::Context& c_ = e_.c;
  std::unique_ptr<Client> client_;
  std::unique_ptr<net::Conn> conn_;
  std::thread server_;
  commerr::Error result_;
};

using Lines = std::vector<std::string>;

// A session that cannot read what it needs to start tells the client why it is closed, as
// SMTP's 421 does, instead of closing without a word.
TEST_F(EngineTest, ASessionThatCannotStartSaysByeUnavailable) {
  ASSERT_FALSE(e_.env.db().Close(c_));
  EXPECT_EQ(Start(), "* BYE [UNAVAILABLE] Service is currently unavailable. Try again later");
  EXPECT_EQ(Line(), "<closed>");
  Finish();
  EXPECT_TRUE(result_);
}

TEST_F(EngineTest, GreetingFollowsTheSettings) {
  EXPECT_EQ(Start(), "* OK [CAPABILITY IMAP4rev1 ID]");
  EXPECT_EQ(Cmd("a CAPABILITY"), (Lines{"* CAPABILITY IMAP4rev1 ID", "a OK Capabilities listed"}));
  // No certificate: STARTTLS is refused as a counted syntax error.
  EXPECT_EQ(Cmd("a STARTTLS"), (Lines{"a BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("a LOGOUT"), (Lines{"* BYE Logging out", "a OK Logout completed."}));
  EXPECT_EQ(Line(), "<closed>");

  EXPECT_FALSE(S().Auth->NeedTLS.Set(c_, true));
  EXPECT_EQ(Start(), "* OK [CAPABILITY IMAP4rev1 ID LOGINDISABLED]");
  EXPECT_EQ(Cmd("a LOGIN bob@example.test pw"),
            (Lines{"* BAD Plaintext authentication not allowed without SSL/TLS",
                   "a NO Plaintext authentication not allowed without SSL/TLS"}));
  EXPECT_EQ(Cmd("a AUTHENTICATE PLAIN"),
            (Lines{"* BAD Plaintext authentication not allowed without SSL/TLS",
                   "a NO Plaintext authentication not allowed without SSL/TLS"}));
  EXPECT_EQ(Cmd("a NOOP"), (Lines{"a OK NOOP completed"}));
}

TEST_F(EngineTest, SyntaxErrorsAreCountedToTheFifth) {
  Start();
  EXPECT_EQ(Cmd("   ", "*"), (Lines{"* BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("t1 FROBNICATE"), (Lines{"t1 BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("t2 SELECT INBOX"), (Lines{"t2 BAD Error in IMAP command"}));
  // A command that needs a selected folder is refused without counting.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Cmd("t3 FETCH 1 FLAGS", "t3"), (Lines{"t3 NO mailbox selected"}));
  EXPECT_EQ(Cmd("t4 LOGIN a b c", "t4"), (Lines{"t4 BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("t5 NOOP", "t5"), (Lines{"t5 OK NOOP completed"}));
  EXPECT_EQ(Cmd("t6 ID word", "t6"), (Lines{"t6 BAD Error in IMAP command"}));
  EXPECT_EQ(Line(), "* BYE Too many invalid IMAP commands");
  EXPECT_EQ(Line(), "<closed>");
  Finish();
  EXPECT_FALSE(result_);
}

TEST_F(EngineTest, OverLongLinesAreOneErrorEach) {
  Start();
  // 4094 bytes and CR LF fit the 4096-byte buffer; one byte more does not, and the rest of
  // that line is discarded rather than read as a command.
  std::string fits = "a NOOP" + std::string(4094 - 6, ' ');
  EXPECT_EQ(Cmd(fits), (Lines{"a OK NOOP completed"}));
  std::string over = "a NOOP" + std::string(4095 - 6, ' ');
  EXPECT_EQ(Cmd(over, "*"), (Lines{"* BAD Error in IMAP command"}));
  std::string huge = "b NOOP " + std::string(20000, 'x');
  EXPECT_EQ(Cmd(huge, "*"), (Lines{"* BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("c NOOP", "c"), (Lines{"c OK NOOP completed"}));
}

TEST_F(EngineTest, InactivityAndSessionLimits) {
  EngineParams p = Fast();
  p.inactivity = 150ms;
  Start(p);
  EXPECT_EQ(Line(), "* BYE Disconnected for inactivity.");
  EXPECT_EQ(Line(), "<closed>");
  Finish();

  // The cap counts from the connection, busy or not, and ends it without a BYE. The clock
  // says the session began most of its life ago.
  p = Fast();
  p.now = [] { return net::Clock::now() - 29min - 59'800ms; };
  p.session = 30min;
  Start(p);
  auto t0 = net::Clock::now();
  std::string last;
  while ((last = Cmd("a NOOP").back()) == "a OK NOOP completed") std::this_thread::sleep_for(20ms);
  EXPECT_EQ(last, "<closed>");
  EXPECT_LT(net::Clock::now() - t0, 3s);
}

TEST_F(EngineTest, LoginForms) {
  Start();
  // The password arrives as a literal and keeps its quote, backslash and spaces.
  e_.User("eve@example.test", -1);
  e_.udb->users[mbox::testing::kSource]["eve@example.test"].password = "p\"w\\  x";
  client_->Send("a LOGIN \"eve@example.test\" {7}\r\n");
  EXPECT_EQ(Line(), "+");
  client_->Send("p\"w\\  x\r\n");
  EXPECT_EQ(Line(), "* CAPABILITY IMAP4rev1 ID QUOTA NAMESPACE");
  EXPECT_EQ(Line(), "a OK Logged in.");
  EXPECT_EQ(Cmd("b LOGIN x y", "b"), (Lines{"b BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("c NAMESPACE", "c"), (Lines{"* NAMESPACE ((\"\" \".\")) NIL NIL", "c OK NAMESPACE command completed"}));
  EXPECT_EQ(Cmd("d ID NIL", "d").back(), "d OK ID command completed");
  EXPECT_EQ(Cmd("e LOGOUT", "e").back(), "e OK Logout completed.");
  Finish();

  // Master user: the mailbox before the separator, the master after it.
  EXPECT_FALSE(S().Auth->MasterUserSep.Set(c_, "*"));
  journal::ScopedCapture log;
  Start();
  EXPECT_EQ(Cmd("a LOGIN \"bob@example.test*boss@example.test\" bosspw").back(), "a OK Logged in.");
  EXPECT_TRUE(log.sink().HasSubstr(
      "Master-user (boss@example.test) logged in to mailbox (bob@example.test) from host (127.0.0.1)"));
  EXPECT_FALSE(log.sink().HasSubstr("bosspw"));
  Cmd("z LOGOUT", "z");
  Finish();

  // A wrong password ends the connection after the NO.
  Start();
  EXPECT_EQ(Cmd("a LOGIN bob@example.test nope"), (Lines{"a NO Authentication failed."}));
  EXPECT_EQ(Line(), "<closed>");
}

TEST_F(EngineTest, SaslExchanges) {
  // "\0bob@example.test\0pw"
  const std::string plain = "AGJvYkBleGFtcGxlLnRlc3QAcHc=";
  Start();
  EXPECT_EQ(Cmd("a AUTHENTICATE CRAM-MD5"),
            (Lines{"a NO CRAM-MD5 authentication mechanism not supported. Use LOGIN or PLAIN."}));
  EXPECT_EQ(Cmd("a authenticate plain " + plain).back(), "a OK Logged in.");
  Cmd("z LOGOUT", "z");
  Finish();

  Start();
  client_->Send("a AUTHENTICATE PLAIN\r\n");
  EXPECT_EQ(Line(), "+");
  EXPECT_EQ(Cmd(plain, "a").back(), "a OK Logged in.");
  Cmd("z LOGOUT", "z");
  Finish();

  Start();
  client_->Send("a AUTHENTICATE LOGIN\r\n");
  EXPECT_EQ(Line(), "+ VXNlcm5hbWU6");
  client_->Send("Ym9iQGV4YW1wbGUudGVzdA==\r\n");
  EXPECT_EQ(Line(), "+ UGFzc3dvcmQ6");
  EXPECT_EQ(Cmd("cHc=", "a").back(), "a OK Logged in.");
  Cmd("z LOGOUT", "z");
  Finish();

  // Malformed exchanges end the connection but are not counted as failed logins.
  EXPECT_FALSE(S().Auth->Security.Enable.Set(c_, true));
  EXPECT_FALSE(S().Auth->Security.MaxFailedAuthAttempts.Set(c_, 1));
  for (std::string bad : {"AGJvYg==" /* two pieces */, "!!!!", "*"}) {
    SCOPED_TRACE(bad);
    Start();
    client_->Send("a AUTHENTICATE PLAIN\r\n");
    EXPECT_EQ(Line(), "+");
    EXPECT_EQ(Cmd(bad, "a"), (Lines{"a NO Authentication failed."}));
    EXPECT_EQ(Line(), "<closed>");
    Finish();
  }
  // The first real failure reaches the limit of one: only the ban reply.
  Start();
  EXPECT_EQ(Cmd("a LOGIN bob@example.test nope"), (Lines{"a NO Authentication failed. You have banned."}));
  EXPECT_EQ(Line(), "<closed>");
}

TEST_F(EngineTest, LiteralsOutsideLoginAndTheirLimit) {
  Start();
  // A literal above the limit is refused before the continuation, so the client sends
  // nothing more.
  EXPECT_EQ(Cmd("a LOGIN bob@example.test {99999999999999999999}"),
            (Lines{"a BAD Error in IMAP command"}));
  EXPECT_EQ(Cmd("a LOGIN bob@example.test {70000}"), (Lines{"a BAD Error in IMAP command"}));
  // APPEND's message literal is its own: no continuation from the session.
  EXPECT_EQ(Cmd("a APPEND INBOX {5}"), (Lines{"a BAD Error in IMAP command"}));
  // Two literals in a row, the first a mailbox name: each gets its continuation.
  client_->Send("b EXAMINE {5}\r\n");
  EXPECT_EQ(Line(), "+");
  client_->Send("INBOX\r\n");
  EXPECT_EQ(Line(), "b BAD Error in IMAP command");
}

TEST_F(EngineTest, NoopAndCheckReportTheSelectedFolder) {
  auto& env = e_;
  auto box = st_->Box("bob@example.test");
  box->Put("INBOX", "Subject: a\r\n\r\nx\r\n");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  box->Put("INBOX", "Subject: b\r\n\r\ny\r\n");
  client_->Send("a NOOP\r\nb CHECK\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
  EXPECT_EQ(Line(), "* 2 EXISTS");
  EXPECT_EQ(Line(), "* 1 RECENT");
  EXPECT_EQ(Line(), "a OK NOOP completed");
  EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
  EXPECT_EQ(Line(), "* 2 EXISTS");
  EXPECT_EQ(Line(), "* 0 RECENT");
  EXPECT_EQ(Line(), "b OK CHECK completed");
  s->Mbox->Close(env.c);
}

TEST_F(EngineTest, FetchClosesItsResultWhenAValueCannotBeRead) {
  auto& env = e_;
  auto box = st_->Box("bob@example.test");
  box->Put("INBOX", "Subject: a\r\n\r\nx\r\n");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  box->fail["FetchVal"] = commerr::New("message file gone");
  client_->Send("a FETCH 1:* FLAGS\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
  EXPECT_EQ(Line(), "a NO [UNAVAILABLE] Service is currently unavailable. Try again later");
  EXPECT_EQ(box->unreadable_fetch_closes, 1);
  // The session goes on: the next FETCH reads the message.
  box->fail.clear();
  client_->Send("b FETCH 1 UID\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
  EXPECT_EQ(Line(), "* 1 FETCH (UID 1)");
  EXPECT_EQ(Line(), "b OK FETCH completed.");
  EXPECT_EQ(box->unreadable_fetch_closes, 1);
  s->Mbox->Close(env.c);
}

// A store the server cannot reach now is the server's failure: NO [UNAVAILABLE], never
// counted against the client, and never a FETCH that answers OK without the messages.
TEST_F(EngineTest, StorageFailuresAreAnsweredNoAndTheSessionGoesOn) {
  auto& env = e_;
  auto box = st_->Box("bob@example.test");
  box->Put("INBOX", "Subject: a\r\n\r\nx\r\n");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  struct Case {
    const char* op;
    const char* cmd;
  } cases[] = {
      {"GetFetchIterEmpty", "FETCH 1:* FLAGS"},
      {"GetFetchIter", "UID FETCH 1:* FLAGS"},
      {"ListFolders", "LIST \"\" *"},
      {"ListFolders", "LSUB \"\" *"},
      {"GetCurrentMsgCount", "STATUS INBOX (MESSAGES)"},
      {"AddFolder", "CREATE Jobs"},
      {"ExpungeReturnNums", "EXPUNGE"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cmd);
    box->fail[tc.op] = commerr::New("connection refused");
    std::string tag = fmt::format("t{}", ++n);
    client_->Send(tag + " " + tc.cmd + "\r\n");
    EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
    EXPECT_EQ(Line(), tag + " NO [UNAVAILABLE] Service is currently unavailable. Try again later");
    box->fail.clear();
  }
  // Past five such answers the session is there, and a client's own error is still BAD.
  client_->Send("a FETCH 1 UID\r\nb FETCH 9 UID\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(env.c), ErrContinue));
  EXPECT_EQ(Line(), "* 1 FETCH (UID 1)");
  EXPECT_EQ(Line(), "a OK FETCH completed.");
  s->Process(env.c);
  EXPECT_EQ(Line(), "b BAD Error in IMAP command");
  s->Mbox->Close(env.c);
}

// A STORE whose change the storage fails to commit is not acknowledged: NO [UNAVAILABLE],
// none of the new flags told, and an error line in the log.
TEST_F(EngineTest, StoreThatIsNotCommittedIsAnsweredNo) {
  auto box = st_->Box("bob@example.test");
  box->Put("INBOX", "Subject: a\r\n\r\nx\r\n");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  journal::ScopedCapture log;
  box->fail["StoreCommit"] = commerr::New("connection lost at commit");
  for (const char* item : {"+FLAGS", "+FLAGS.SILENT"}) {
    SCOPED_TRACE(item);
    client_->Send(fmt::format("a STORE 1 {} ($x)\r\n", item));
    EXPECT_TRUE(commerr::Is(s->Process(c_), ErrContinue));
    EXPECT_EQ(Line(), "a NO [UNAVAILABLE] Service is currently unavailable. Try again later");
  }
  EXPECT_TRUE(log.sink().HasSubstr("STORE failed: connection lost at commit"));
  box->fail.clear();
  client_->Send("b STORE 1 +FLAGS ($y)\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(c_), ErrContinue));
  EXPECT_EQ(Line().substr(0, 13), "* 1 FETCH (FL");
  EXPECT_EQ(Line(), "b OK STORE completed.");
  s->Mbox->Close(c_);
}

// A message the storage fails to keep after its whole literal was read is the server's
// failure: NO each time, none of them counted among the syntax errors that end the session.
TEST_F(EngineTest, AppendTheStorageFailsToKeepIsRefusedUncounted) {
  auto box = st_->Box("bob@example.test");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  box->fail["AddMsg"] = commerr::New("disk full");
  for (int i = 0; i < 5; ++i) {
    client_->Send("a APPEND INBOX {3}\r\nabc\r\n");
    EXPECT_TRUE(commerr::Is(s->Process(c_), ErrContinue));
    EXPECT_EQ(Line(), "+ Ready for literal data");
    EXPECT_EQ(Line(), "a NO [SERVERBUG] Message not stored.");
  }
  EXPECT_TRUE(box->inbox->Msgs().empty());
  s->Mbox->Close(c_);
}

// A session whose replies can no longer be sent runs no further command: its client would
// never learn the outcome. Shutting the server's sending side leaves the socket readable,
// as a write that timed out does.
TEST_F(EngineTest, ASessionWhoseRepliesFailRunsNothingMore) {
  auto box = st_->Box("bob@example.test");
  auto s = InboxSession();
  ASSERT_TRUE(s);
  ASSERT_EQ(::shutdown(conn_->fd(), SHUT_WR), 0);
  client_->Send("a CREATE Jobs\r\nb CREATE Kids\r\n");
  EXPECT_TRUE(commerr::Is(s->Process(c_), ErrContinue));
  EXPECT_TRUE(commerr::Is(s->Process(c_), ErrLogout));
  EXPECT_TRUE(box->Find("Jobs"));
  EXPECT_FALSE(box->Find("Kids"));
  s->Mbox->Close(c_);
}

}  // namespace
}  // namespace mailengine::imap
