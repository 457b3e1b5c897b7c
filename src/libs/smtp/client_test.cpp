/*
 * Tests the SMTP client against scripted peers on loopback. ScriptedPeer runs one thread that
 * sends a greeting and checks each client line against a Step. It writes that step's reply and
 * records every line and the DATA payload, which the test reads after joining the thread.
 * Conversations covers HELO fallback, keyword case, two-digit code matching, multi-line replies
 * and a refused recipient. Other tests cover argument checks that send nothing, timeouts per
 * command and per data piece over small socket buffers, STARTTLS followed by AUTH PLAIN, and
 * DotWriter and ParseReplyLine directly.
 */
#include "libs/smtp/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "libs/net/listener.h"
#include "libs/net/test_cert.h"

namespace smtp {
namespace {

using namespace std::chrono_literals;

// One step of a scripted server: the line it expects to start with, and what it answers.
// "<TLS>" answers 220 and then runs the server side of the handshake; "<STALL>" answers
// nothing until the client goes away. After the step expecting "DATA" the peer reads the
// message up to its final "." and keeps it.
struct Step {
  std::string expect;
  std::string reply;
};

// The thread starts in the constructor. Lines and Data join it before returning, so lines_ and
// data_ are read only after the peer stopped, without a lock.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<Step> steps, net::TlsContext tls = {})
      : steps_(std::move(steps)), tls_(std::move(tls)) {
    // Port 0 lets the system pick a free port, which port() reports for dialing.
    auto l = net::Listener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Run(); });
  }
  // Joins before closing the listener; a peer nobody dials gives up after Accept's 5 s.
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    listener_->Close();
  }
  int port() const { return listener_->Port(); }
  // Joins the peer, then answers what it read.
  const std::vector<std::string>& Lines() {
    if (thread_.joinable()) thread_.join();
    return lines_;
  }
  const std::string& Data() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void Run() {
    auto c = listener_->Accept(5s);
    if (!c) return;
    auto& conn = *c;
    // One deadline bounds the whole conversation, so a stuck client cannot hold the peer past 5 s.
    conn->SetDeadline(net::Clock::now() + 5s);
    conn->Write("220 peer ready\r\n");
    bool data_read = false;
    for (const auto& s : steps_) {
      // The data step has already consumed the final ".\r\n", so the step after it is handed "."
      // instead of reading again.
      auto line = data_read ? commerr::Result<std::string>(".") : conn->ReadLine(100000);
      data_read = false;
      if (!line) return;
      lines_.push_back(*line);
      // Steps match by prefix. On a mismatch the marker is recorded and the peer stops answering.
      if (!line->starts_with(s.expect)) {
        lines_.push_back("!unexpected");
        return;
      }
      // Reads and discards until the client closes, so the client never gets a reply.
      if (s.reply == "<STALL>") {
        char b[16];
        while (conn->Read(b)) {
        }
        return;
      }
      if (s.reply == "<TLS>") {
        conn->Write("220 go ahead\r\n");
        if (conn->StartTLS(tls_)) return;
        continue;
      }
      conn->Write(s.reply + "\r\n");
      // Only a DATA accepted with 354 makes the peer read the message. Lines are kept with their
      // CR LF, so the test can check the exact line ends.
      if (s.expect == "DATA" && s.reply.starts_with("354")) {
        for (;;) {
          std::string raw;
          auto got = conn->ReadUntilLF(raw, 100000);
          if (!got) return;
          if (raw == ".\r\n") break;
          data_ += raw;
        }
        data_read = true;
      }
    }
  }

  std::vector<Step> steps_;
  net::TlsContext tls_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
  std::vector<std::string> lines_;
  std::string data_;
};

commerr::Result<std::unique_ptr<Client>> dialPeer(ScriptedPeer& p, std::string host,
                                                  std::chrono::milliseconds timeout = 3s) {
  auto conn = net::Dial("127.0.0.1", p.port(), 2s);
  if (!conn) return commerr::Err(conn.error());
  return Client::New(std::move(*conn), std::move(host), timeout);
}

const std::string kEhlo = "EHLO mail.ostel.test";

// Each case runs Hello, Mail, Rcpt and Data, stopping at the first error, then compares what the
// client saw and what the peer read.
TEST(SmtpClient, Conversations) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sent;  // the peer's lines that must appear, in order
    std::string data_reply;         // text of the end-of-data reply, or the error's text
    bool quit_ok;
  } cases[] = {
      {"EHLO refused: HELO, no extensions, bare MAIL",
       {{"EHLO", "502 no"},
        {"HELO", "250 hi"},
        {"MAIL", "250 ok"},
        {"RCPT", "250 ok"},
        {"DATA", "354 go"},
        {".", "250 queued as 1"},
        {"QUIT", "221 bye"}},
       {"HELO mail.ostel.test", "MAIL FROM:<a@ostel.test>", "RCPT TO:<b@remote.test>"},
       "queued as 1",
       true},
      {"keywords in any case; 251; multi-line end of data; QUIT failing after 250",
       {{"EHLO", "250-peer\r\n250-8bitmime\r\n250-SmtpUtf8\r\n250 SIZE 100"},
        {"MAIL", "250 ok"},
        {"RCPT", "251 will forward"},
        {"DATA", "354 go"},
        {".", "250-first\r\n250 second"},
        {"QUIT", "421 gone"}},
       {"MAIL FROM:<a@ostel.test> BODY=8BITMIME SMTPUTF8"},
       "first\nsecond",
       false},
      {"RCPT refused",
       {{"EHLO", "250 peer"}, {"MAIL", "250 ok"}, {"RCPT", "550-no such\r\n550 user"}},
       {},
       "550 no such\nuser",
       false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer(tc.steps);
    auto cl = dialPeer(peer, "mx.remote.test");
    ASSERT_TRUE(cl) << cl.error().Text();
    auto& c = **cl;
    // Succeeds in every case, because the 502 to EHLO is followed by a 250 to HELO.
    ASSERT_FALSE(c.Hello("mail.ostel.test"));
    EXPECT_FALSE(c.Extension("STARTTLS").first);
    std::string got;
    commerr::Error err = c.Mail("a@ostel.test");
    if (!err) err = c.Rcpt("b@remote.test");
    if (!err) {
      // The bare LFs must reach the peer as CR LF, as checked at the end of the loop.
      auto r = c.Data("Subject: x\n\nbody\n");
      if (r) got = *r;
      else err = r.error();
    }
    if (err) {
      // The text of a reply error is the code, a space and the joined lines: "550-no such" and
      // "550 user" give "550 no such\nuser".
      got = commerr::UnTrace(err).Text();
      auto rep = AsReply(err);
      // Only the refused recipient produces an error, so any error here must carry that 550.
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->Code, 550);
    }
    EXPECT_EQ(got, tc.data_reply);
    if (!err) {
      // In the second case the end of data already succeeded, yet Quit reports the 421.
      EXPECT_EQ(!c.Quit(), tc.quit_ok);
    }
    // After Quit this does nothing, since Quit already closed; in the error case it ends the
    // connection.
    c.Close();
    const auto& lines = peer.Lines();
    size_t at = 0;
    for (const auto& want : tc.sent) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << "missing: " << want;
    }
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "!unexpected"), lines.end());
    if (!err) {
      EXPECT_EQ(peer.Data(), "Subject: x\r\n\r\nbody\r\n");
    }
  }
}

TEST(SmtpClient, RefusalsBeforeAnythingIsSent) {
  ScriptedPeer peer({{"EHLO", "250-peer\r\n250 AUTH PLAIN LOGIN"}, {"QUIT", "221 bye"}});
  auto cl = dialPeer(peer, "mx.remote.test");
  ASSERT_TRUE(cl);
  auto& c = **cl;
  // The line-break check runs before any greeting is sent, so the next Hello still goes through.
  EXPECT_TRUE(commerr::Is(c.Hello("bad\r\nMAIL FROM:<x>"), ErrLineBreak));
  ASSERT_FALSE(c.Hello("mail.ostel.test"));
  // After a greeting, Hello is refused.
  EXPECT_TRUE(commerr::Is(c.Hello("again"), ErrHelloAfterOther));
  EXPECT_TRUE(commerr::Is(c.Mail("a@x\nRCPT TO:<y>"), ErrLineBreak));
  EXPECT_TRUE(commerr::Is(c.Rcpt("b@x\r"), ErrLineBreak));
  // The keyword matches in any case, and the parameter is kept as offered.
  EXPECT_EQ(c.Extension("auth").second, "PLAIN LOGIN");
  // Plaintext to a host that is not loopback: the credentials never leave.
  auto a = PlainAuth("", "user", "s3cret", "mx.remote.test");
  // The connection is plaintext and the name is not a loopback one, so PlainAuth's Start refuses.
  // DoAuth then sends only QUIT, which meets the peer's second step.
  auto e = c.DoAuth(*a);
  EXPECT_EQ(e.Text().find("s3cret"), std::string::npos);
  EXPECT_NE(commerr::UnTrace(e).Text().find("unencrypted connection"), std::string::npos);
  for (const auto& l : peer.Lines()) {
    EXPECT_FALSE(l.starts_with("AUTH")) << l;
    EXPECT_FALSE(l.starts_with("MAIL")) << l;
  }
}

// With a 300 ms timeout and no reply to MAIL, the error comes from net's deadline, not from a
// reply.
TEST(SmtpClient, StalledReplyTimesOut) {
  ScriptedPeer peer({{"EHLO", "250 peer"}, {"MAIL", "<STALL>"}});
  auto cl = dialPeer(peer, "mx.remote.test", 300ms);
  ASSERT_TRUE(cl);
  ASSERT_FALSE((*cl)->Hello("mail.ostel.test"));
  auto e = (*cl)->Mail("a@ostel.test");
  EXPECT_TRUE(commerr::Is(e, net::ErrTimeout)) << e.Text();
  EXPECT_FALSE(AsReply(e));
  (*cl)->Close();
}

// A peer that takes the message data through a small receive window, either a piece every
// 20 ms or not at all; the client's send buffer is small too, so its writes block on the peer.
TEST(SmtpClient, SlowButMovingDataIsServedASilentPeerIsNot) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "slow");
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    // 16 KiB buffers on both ends make the client's writes wait on the peer's reads. SO_RCVBUF is
    // set before listen so the accepted socket takes it.
    int small = 16 * 1024;
    ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    // sin_port was 0, so getsockname supplies the port the system chose.
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    size_t taken = 0;
    std::thread peer([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      net::Conn conn(fd);
      conn.SetDeadline(net::Clock::now() + 20s);
      conn.Write("220 peer\r\n");
      // Answers EHLO, MAIL, RCPT and DATA in that order.
      for (const char* r : {"250 peer", "250 ok", "250 ok", "354 go"}) {
        if (!conn.ReadLine(1000)) return;
        conn.Write(std::string(r) + "\r\n");
      }
      std::string tail;
      std::vector<char> buf(16 * 1024);
      for (;;) {
        if (silent) {
          // Reads nothing for longer than the client waits: a client that waited on would
          // see the connection closed, not its own timeout.
          std::this_thread::sleep_for(1s);
          return;
        }
        // About 16 KiB per 20 ms: 1 MiB needs roughly 64 reads, about 1.3 s in all, while a 64 KiB
        // piece needs about four reads, around 80 ms, well inside 300 ms.
        std::this_thread::sleep_for(20ms);
        auto n = conn.Read(buf);
        if (!n || *n == 0) return;
        taken += *n;
        tail = (tail + std::string(buf.data(), *n));
        // Only the last five bytes are kept, enough to see "\r\n.\r\n" even when a read boundary
        // splits it.
        if (tail.size() > 5) tail.erase(0, tail.size() - 5);
        if (tail == "\r\n.\r\n") break;
      }
      conn.Write("250 all taken\r\n");
    });
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    auto cl = Client::New(std::make_unique<net::Conn>(cfd), "mx.remote.test", 300ms);
    ASSERT_TRUE(cl) << cl.error().Text();
    ASSERT_FALSE((*cl)->Hello("mail.ostel.test"));
    ASSERT_FALSE((*cl)->Mail("a@ostel.test"));
    ASSERT_FALSE((*cl)->Rcpt("b@remote.test"));
    std::string msg = "Subject: big\r\n\r\n";
    while (msg.size() < 1024 * 1024) msg += std::string(998, 'x') + "\r\n";
    auto start = std::chrono::steady_clock::now();
    auto r = (*cl)->Data(msg);
    auto took = std::chrono::steady_clock::now() - start;
    (*cl)->Close();
    peer.join();
    ::close(lfd);
    if (silent) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(commerr::Is(r.error(), net::ErrTimeout)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, "all taken");
      // `taken` includes the end-of-data bytes, so it is at least the message size.
      EXPECT_GE(taken, msg.size());
      // Far longer than one timeout: each stretch of data had its own.
      EXPECT_GT(took, 900ms);
    }
  }
}

TEST(SmtpClient, StartTlsThenAuthPlain) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "smtp_client_XXXXXX").string();
  // mkdtemp fills in the X's of tmpl in place and returns that buffer.
  std::string dir = ::mkdtemp(tmpl.data());
  auto files = net::testing::WriteSelfSignedCert(dir);
  auto server_tls = net::NewServerTlsContext(files.cert, files.key);
  ASSERT_TRUE(server_tls);
  // AHVzZXIAczNjcmV0 is "\0user\0s3cret".
  ScriptedPeer peer({{"EHLO", "250-peer\r\n250 STARTTLS"},
                     {"STARTTLS", "<TLS>"},
                     {"EHLO", "250-peer\r\n250 AUTH PLAIN"},
                     {"AUTH PLAIN AHVzZXIAczNjcmV0", "235 ok"},
                     {"QUIT", "221 bye"}},
                    *server_tls);
  auto cl = dialPeer(peer, "mx.remote.test");
  ASSERT_TRUE(cl);
  auto& c = **cl;
  ASSERT_FALSE(c.Hello("mail.ostel.test"));
  // AUTH is offered only in the EHLO after TLS, so before StartTLS the keyword is absent.
  EXPECT_FALSE(c.Extension("AUTH").first);
  ASSERT_TRUE(c.Extension("starttls").first);
  auto client_tls = net::NewClientTlsContext(net::TlsVersion::kTLS12, false);
  ASSERT_TRUE(client_tls);
  // "localhost" is only the handshake's server name; PlainAuth still compares against the name
  // given to New.
  ASSERT_FALSE(c.StartTLS(*client_tls, "localhost"));
  EXPECT_TRUE(c.IsTLS());
  // The second EHLO replaced the keyword map, and STARTTLS is no longer in it.
  EXPECT_FALSE(c.Extension("STARTTLS").first);
  auto a = PlainAuth("", "user", "s3cret", "mx.remote.test");
  // TLS is on and the names match, so the initial response rides in the AUTH line, and the 235
  // ends the exchange through Next with more = false.
  auto e = c.DoAuth(*a);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(c.Quit());
  EXPECT_EQ(std::find(peer.Lines().begin(), peer.Lines().end(), "!unexpected"),
            peer.Lines().end());
  fs::remove_all(dir);
}

// Each case feeds the chunks in order to one writer and appends Finish.
TEST(SmtpDataWriter, LineEndsAndDots) {
  struct {
    std::vector<std::string> chunks;
    std::string out;
  } cases[] = {
      {{"a\nb"}, "a\r\nb\r\n.\r\n"},
      {{"a\rb\r\n"}, "a\r\nb\r\n.\r\n"},
      // What a peer could take for an end of data inside the message stays data.
      {{"x\r.\ry\n.\nz"}, "x\r\n..\r\ny\r\n..\r\nz\r\n.\r\n"},
      {{".lead\r\n..two\r\n"}, "..lead\r\n...two\r\n.\r\n"},
      // A CR at the end of one piece and its LF at the start of the next are one line end.
      {{"a\r", "\n.b\r"}, "a\r\n..b\r\n.\r\n"},
      {{""}, ".\r\n"},
  };
  for (auto& tc : cases) {
    DotWriter w;
    std::string got;
    for (auto& ch : tc.chunks) got += w.Feed(ch);
    got += w.Finish();
    EXPECT_EQ(got, tc.out);
  }
}

// Bad inputs: "" and "25" are too short, "2500" and "250_x" have a wrong fourth character, "25x
// ok" has a non-digit, and "650 no" and "050 no" have a first digit outside 1 to 5.
TEST(SmtpReplyLine, Parse) {
  auto ok = ParseReplyLine("250-SIZE 10");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Code, 250);
  EXPECT_TRUE(ok->More);
  EXPECT_EQ(ok->Text, "SIZE 10");
  EXPECT_EQ(ParseReplyLine("221")->Text, "");
  for (const char* bad : {"", "25", "2500", "25x ok", "650 no", "050 no", "250_x"}) {
    EXPECT_TRUE(commerr::Is(ParseReplyLine(bad).error(), ErrBadReply)) << bad;
  }
}

}  // namespace
}  // namespace smtp
