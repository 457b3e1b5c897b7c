/*
 * Runs CheckMsg against a scripted Python filter started as a child process for each case, then
 * checks the answer and the filter's log of what it received. Peer picks a free loopback port,
 * forks the script with the port, the mode and a log path, and waits for it to listen. Its
 * destructor kills the child and deletes the log. PacketReader feeds ParsePacket directly with
 * complete, partial and bad buffers.
 */
#include "milter/milter.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace milter {
namespace {

namespace fs = std::filesystem;

// Binds port 0 on loopback so the kernel picks a port, reads the port back and closes the socket.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True once a TCP connection to the loopback port succeeds; each probe opens and closes one
// connection to the peer.
bool Listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The scripted pymilter peer in one mode, for one test.
class Peer {
 public:
  // The child replaces itself with python3 and exits with 127 if exec fails. The wait below gives
  // up after 100 tries of 50 ms, about five seconds.
  explicit Peer(const std::string& mode) : port_(FreePort()) {
    log_ = (fs::temp_directory_path() / ("milter_peer_" + std::to_string(port_) + ".log")).string();
    std::string script = (fs::path(__FILE__).parent_path() / "testdata/milter_peer.py").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(port_).c_str(),
              mode.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !Listening(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Peer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    fs::remove(log_);
  }
  // The whole log file as text, or empty when it cannot be opened.
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The default gives five seconds for each dial, read and write.
  MilterConnParams Params(int timeout_ms = 5000) const {
    return {"127.0.0.1:" + std::to_string(port_), "mx.example.test",
            std::chrono::milliseconds(timeout_ms)};
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string log_;
};

// The Subject is folded, so the header step must carry the continuation line together with its
// line break.
const std::string kMsg =
    "Received: from a by b\r\nSubject: hi\r\n\tthere\r\n\r\nbody line\r\n";

commerr::Result<LastAction> Converse(const MilterConnParams& p, std::string_view msg = kMsg) {
  return CheckMsg(ctx::Background(), p, "joe@example.org", {"a@example.test", "b@example.test"},
                  msg);
}

TEST(MilterClient, Conversations) {
  // The expected Accept for each peer mode; every mode must also show the full step sequence below
  // in its log.
  struct {
    const char* mode;
    bool accept;
  } cases[] = {{"accept", true},   {"reject", false},  {"tempfail", false},
               {"continue", false}, {"discard", false}, {"rcptreject", true}};
  for (const auto& tc : cases) {
    Peer peer(tc.mode);
    auto r = Converse(peer.Params());
    ASSERT_TRUE(r) << tc.mode << ": " << r.error().Text();
    EXPECT_EQ(r->Accept, tc.accept) << tc.mode;
    std::string log = peer.Log();
    // Each header appears as a name and a value without the space after the colon, and the folded
    // Subject keeps its CRLF and tab.
    EXPECT_NE(log.find("mail <joe@example.org>\nrcpt a@example.test\nrcpt b@example.test\n"
                       "header Received 'from a by b'\nheader Subject 'hi\\r\\n\\tthere'\neoh\n"
                       "body b'body line\\r\\n'\neom\n"),
              std::string::npos)
        << tc.mode << "\n" << log;
  }
}

TEST(MilterClient, Modifications) {
  {
    Peer peer("addheader");
    auto r = Converse(peer.Params());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->AddHeaders.size(), 1u);
    EXPECT_EQ(r->AddHeaders[0], (std::pair<std::string, std::string>{"X-Scanned", "clean"}));
  }
  {
    Peer peer("chgheader");
    auto r = Converse(peer.Params());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->ChangeHeaders.size(), 1u);
    EXPECT_EQ(r->ChangeHeaders[0].Key, "Received");
    // The index comes from the first four bytes of the change request.
    EXPECT_EQ(r->ChangeHeaders[0].Idx, 2u);
    EXPECT_EQ(r->ChangeHeaders[0].Val, "by filter");
  }
  {
    Peer peer("replbody");
    auto r = Converse(peer.Params());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "new body\r\n");
  }
  {
    Peer peer("addrcpt");
    auto r = Converse(peer.Params());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Accept);
    // An add-recipient request is not applied, so the answer holds no changes.
    EXPECT_TRUE(r->AddHeaders.empty() && r->ChangeHeaders.empty() && r->Body.empty());
  }
}

TEST(MilterClient, EmptyHeaderSendsNoHeaderSteps) {
  Peer peer("accept");
  // A leading empty line means the message has no header fields.
  auto r = Converse(peer.Params(), "\r\nonly body\r\n");
  ASSERT_TRUE(r);
  std::string log = peer.Log();
  EXPECT_EQ(log.find("header"), std::string::npos) << log;
  EXPECT_EQ(log.find("eoh"), std::string::npos) << log;
  EXPECT_NE(log.find("body b'only body\\r\\n'"), std::string::npos) << log;
}

TEST(MilterClient, DownOrSilentFails) {
  MilterConnParams down{"127.0.0.1:" + std::to_string(FreePort()), "mx",
                        std::chrono::milliseconds(2000)};
  // A port with nothing listening fails the dial, and an empty address fails before any socket is
  // made because it has no colon.
  EXPECT_FALSE(Converse(down));
  EXPECT_FALSE(Converse({"", "mx", std::chrono::milliseconds(2000)}));
  Peer peer("silent");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Converse(peer.Params(500)));
  // The 500 ms timeout must end the conversation well within ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(MilterClient, PacketReader) {
  struct {
    std::string buf;
    int want;  // 1 packet, 0 more needed, -1 error
  } cases[] = {
      {std::string("\0\0\0\1a", 5), 1},
      {std::string("\0\0\0\3h", 5), 0},
      {std::string("\0\0", 2), 0},
      {std::string("\0\0\0\0a", 5), -1},
      {std::string("\xff\xff\xff\xff", 4), -1},
      {std::string("\0\x20\0\0", 4), -1},
  };
  // "\0\0\0\3h" announces 3 bytes but holds only 1, and "\0\x20\0\0" announces 2 MiB, which is
  // above the 1 MiB limit.
  for (auto& tc : cases) {
    Packet p;
    auto r = ParsePacket(tc.buf, p);
    EXPECT_EQ(r ? *r : -1, tc.want);
  }
}

}  // namespace
}  // namespace milter
