#include "libs/helpers/net_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<net::Conn> a, b;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = std::make_unique<net::Conn>(fds[0]);
    b = std::make_unique<net::Conn>(fds[1]);
  }
};

// What ReadLine gave: the line, "+" appended when the too-long flag was set, or "!" and
// the error kind.
std::string Outcome(const commerr::Result<helpers::NetReader::Line>& r) {
  if (!r) {
    if (net::IsEOF(r.error())) return "!eof";
    if (net::IsTimeout(r.error())) return "!timeout";
    return "!" + r.error().Text();
  }
  return std::string(r->bytes) + (r->tooLong ? "+" : "");
}

TEST(NetReader, ReadLineTable) {
  struct Case {
    const char* name;
    int limit;
    std::string input;
    std::vector<std::string> outcomes;
  };
  const std::string x4095(4095, 'x'), x4096(4096, 'x');
  const std::vector<Case> cases = {
      {"crlf and bare lf", 4096, "EHLO a\r\nNOOP\n", {"EHLO a", "NOOP", "!eof"}},
      {"cr cr lf loses both", 4096, "QUIT\r\r\n", {"QUIT", "!eof"}},
      {"only lf is an empty line", 4096, "\n\r\n", {"", "", "!eof"}},
      {"inner cr stays", 4096, "a\rb\r\n", {"a\rb", "!eof"}},
      {"4095 bytes are a line", 4096, x4095 + "\n", {x4095, "!eof"}},
      {"4095 bytes with cr", 4096, x4095.substr(1) + "\r\n", {x4095.substr(1), "!eof"}},
      {"4096 bytes are too long", 4096, x4096 + "\n", {x4096 + "+", "!eof"}},
      // The byte that did not fit is dropped; the rest of the line stays for the caller.
      {"too long mid line", 4, "abcdefgh\nz\n", {"abcd+", "fgh", "z", "!eof"}},
      {"cr counts towards the limit", 3, "ab\r\n", {"ab\r+", "!eof"}},
      {"bytes before a failure are lost", 10, "partial", {"!eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread w([&] {
      ASSERT_FALSE(p.b->Write(c.input));
      p.b->Close();
    });
    auto reader = helpers::NewNetReader(c.limit, p.a.get(), 10s);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.outcomes.size(); ++i) got.push_back(Outcome(reader.ReadLine()));
    w.join();
    EXPECT_EQ(got, c.outcomes);
  }
}

TEST(NetReader, SilentPeerTimesOutWithATrace) {
  Pair p;
  auto reader = helpers::NewNetReader(4096, p.a.get(), 20ms);
  auto r = reader.ReadLine();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error()));
  EXPECT_TRUE(commerr::IsTracedError(r.error()));
}

TEST(NetReader, LinesThenALiteralThenLines) {
  Pair p;
  ASSERT_FALSE(p.b->Write("A1 APPEND INBOX {5}\r\nhello\r\nA2 NOOP\r\n"));
  auto reader = helpers::NewNetReader(4096, p.a.get(), 10s);
  EXPECT_EQ(Outcome(reader.ReadLine()), "A1 APPEND INBOX {5}");
  auto lit = reader.ReadSize(5);
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, "hello");
  EXPECT_EQ(Outcome(reader.ReadLine()), "");
  EXPECT_EQ(Outcome(reader.ReadLine()), "A2 NOOP");
}

TEST(NetReader, ReadSizeShortInputIsReturnedUnchanged) {
  Pair p;
  ASSERT_FALSE(p.b->Write("abc"));
  p.b->Close();
  auto reader = helpers::NewNetReader(4096, p.a.get(), 10s);
  auto r = reader.ReadSize(10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), net::ErrUnexpectedEOF));
  // The reader adds no frame of its own.
  EXPECT_EQ(commerr::Frames(r.error()).size(), 1u);
}

TEST(NetReader, ResetReadsFromTheNewConnection) {
  Pair first, second;
  ASSERT_FALSE(first.b->Write("one\n"));
  ASSERT_FALSE(second.b->Write("two\n"));
  auto reader = helpers::NewNetReader(4096, first.a.get(), 10s);
  EXPECT_EQ(Outcome(reader.ReadLine()), "one");
  reader.Reset(second.a.get());
  EXPECT_EQ(Outcome(reader.ReadLine()), "two");
}

TEST(NetReader, AClosedConnectionFailsTheDeadlineStep) {
  Pair p;
  p.a->Close();
  auto reader = helpers::NewNetReader(4096, p.a.get(), 10s);
  auto r = reader.ReadLine();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsClosed(r.error()));
}

TEST(SendMsg, WritesTheLineAndFlushes) {
  Pair p;
  net::BufferedWriter w(*p.a);
  ASSERT_FALSE(helpers::SendMsg(w, "250 OK"));
  EXPECT_EQ(w.Buffered(), 0u);
  std::string got(8, '\0');
  ASSERT_FALSE(p.b->ReadFull(got));
  EXPECT_EQ(got, "250 OK\r\n");
  p.a->Close();
  EXPECT_TRUE(net::IsClosed(helpers::SendMsg(w, "221 Bye")));
}

}  // namespace
