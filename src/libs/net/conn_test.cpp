/*
 * Tests Conn over connected pairs (ends a and b) and over a real listener. They cover line framing
 * against limits, full reads and the two EOF kinds, deadline expiry and recovery, and cancellation
 * and Close from another thread. They also cover writes after the peer is gone, reset detection,
 * and BufferedWriter's batching and sticky failure.
 */
#include "libs/net/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "libs/net/buffered_writer.h"
#include "libs/net/listener.h"
#include "libs/net/testing/conn_pair.h"

namespace {

using namespace std::chrono_literals;

using Pair = net::testing::ConnPair;

struct LineCase {
  const char* name;
  size_t limit;
  std::string input;
  std::vector<std::string> lines;  // "!toolong", "!eof", "!unexpected" mark errors
};

// ErrLineTooLong and ErrUnexpectedEOF are matched before the general IsEOF test so the specific
// marker wins.
std::string Outcome(const commerr::Result<std::string>& r) {
  if (r) return *r;
  if (commerr::Is(r.error(), net::ErrLineTooLong)) return "!toolong";
  if (commerr::Is(r.error(), net::ErrUnexpectedEOF)) return "!unexpected";
  if (net::IsEOF(r.error())) return "!eof";
  return "!other:" + r.error().Text();
}

TEST(ConnReadLine, Table) {
  // Traced: limit 5 over "abcde\n" fails after five bytes and the leftover "\n" reads as an empty
  // line; limit 3 over "abcdef\n" fails twice ("abc", "def") before that empty line.
  const std::vector<LineCase> cases = {
      {"crlf and lf", 100, "a\r\nb\n", {"a", "b", "!eof"}},
      {"empty lines", 100, "\n\r\n", {"", "", "!eof"}},
      {"one cr removed", 100, "x\r\r\n", {"x\r", "!eof"}},
      {"just under the limit", 5, "abcd\nz\n", {"abcd", "z", "!eof"}},
      {"cr counts towards the limit", 5, "abc\r\n", {"abc", "!eof"}},
      {"at the limit", 5, "abcde\n", {"!toolong", "", "!eof"}},
      {"rest of long line stays", 3, "abcdef\n", {"!toolong", "!toolong", "", "!eof"}},
      {"end inside a line", 100, "abc", {"!unexpected"}},
      {"4095 bytes", 4096, std::string(4095, 'x') + "\n", {std::string(4095, 'x'), "!eof"}},
      {"4096 bytes", 4096, std::string(4096, 'x') + "\n", {"!toolong", "", "!eof"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::thread w([&] {
      ASSERT_FALSE(p.b->Write(c.input));
      // Closing after the write makes the reader's last call end with EOF.
      p.b->Close();
    });
    std::vector<std::string> got;
    for (size_t i = 0; i < c.lines.size(); ++i) got.push_back(Outcome(p.a->ReadLine(c.limit)));
    w.join();
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ConnRead, FullAndEof) {
  Pair p;
  ASSERT_FALSE(p.b->Write("hello world"));
  p.b->Close();
  char buf[5];
  EXPECT_FALSE(p.a->ReadFull(buf));
  EXPECT_EQ(std::string(buf, 5), "hello");
  char rest[10];
  size_t got = 0;
  // Only six bytes remain for ten requested, so the result is ErrUnexpectedEOF with got 6.
  auto err = p.a->ReadFull(rest, &got);
  EXPECT_TRUE(commerr::Is(err, net::ErrUnexpectedEOF)) << err.Text();
  EXPECT_EQ(std::string(rest, got), " world");
  // Nothing is left, so the end comes before the first byte: ErrEOF.
  EXPECT_TRUE(net::IsEOF(p.a->ReadFull(rest)));
}

TEST(ConnRead, LargeReadsBypassTheBuffer) {
  Pair p;
  std::string big(100000, 'q');
  // 100,000 bytes can exceed the socket buffers, so the writer runs concurrently with the reader.
  std::thread w([&] { ASSERT_FALSE(p.b->Write(big)); });
  std::string got(big.size(), '\0');
  EXPECT_FALSE(p.a->ReadFull(got));
  w.join();
  EXPECT_EQ(got, big);
}

TEST(ConnDeadline, ReadTimesOutAndRecovers) {
  Pair p;
  ASSERT_FALSE(p.a->SetReadDeadline(net::Clock::now() + 20ms));
  char c;
  auto r = p.a->Read({&c, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsTimeout(r.error())) << r.error().Text();
  // A new deadline lets the connection be used again.
  ASSERT_FALSE(p.a->SetReadDeadline(net::kNoDeadline));
  ASSERT_FALSE(p.b->Write("x"));
  auto r2 = p.a->Read({&c, 1});
  ASSERT_TRUE(r2);
  EXPECT_EQ(c, 'x');
}

TEST(ConnDeadline, PastDeadlineFailsAtOnce) {
  Pair p;
  // A deadline already past fails in Wait before any poll.
  ASSERT_FALSE(p.a->SetDeadline(net::Clock::now() - 1s));
  EXPECT_TRUE(net::IsTimeout(p.a->ReadLine(10).error()));
}

TEST(ConnCancel, CancellationUnblocksABlockedRead) {
  Pair p;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  p.a->BindContext(c);
  // Cancels while the reader is blocked in poll; the shutdown wakes it.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  char ch;
  auto r = p.a->Read({&ch, 1});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ctx::ErrCanceled)) << r.error().Text();
  // Later calls fail the same way.
  EXPECT_TRUE(commerr::Is(p.a->Write("x"), ctx::ErrCanceled));
}

TEST(ConnCancel, AlreadyCancelledContextFailsAtOnce) {
  Pair p;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  p.a->BindContext(c);
  EXPECT_TRUE(commerr::Is(p.a->ReadLine(10).error(), ctx::ErrCanceled));
}

TEST(ConnClose, CloseFromAnotherTaskUnblocksRead) {
  Pair p;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(p.a->Close());
  });
  char ch;
  auto r = p.a->Read({&ch, 1});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsClosed(r.error())) << r.error().Text();
  // Close after Close, and setting a deadline, also report ErrClosed.
  EXPECT_TRUE(net::IsClosed(p.a->Close()));
  EXPECT_TRUE(net::IsClosed(p.a->SetDeadline(net::kNoDeadline)));
}

TEST(ConnWrite, PeerGoneIsAnErrorNotASignal) {
  Pair p;
  // Destroying the peer closes its end; repeated 64 KiB writes eventually fail with an error, with
  // no SIGPIPE killing the test.
  p.b.reset();
  commerr::Error err;
  std::string chunk(65536, 'z');
  for (int i = 0; i < 100 && !err; ++i) err = p.a->Write(chunk);
  EXPECT_TRUE(err);
}

TEST(ConnRead, PeerResetIsErrReset) {
  auto l = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto client = net::Dial("127.0.0.1", (*l)->Port(), 5s);
  ASSERT_TRUE(client);
  auto server = (*l)->Accept(5s);
  ASSERT_TRUE(server);
  // An abortive close: the peer's socket ends with a reset, not with an orderly end.
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt((*server)->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  server->reset();
  char buf[8];
  auto r = (*client)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(net::IsReset(r.error())) << r.error().Text();
}

TEST(BufferedWriter, SendsOnFlushAndKeepsTheFirstFailure) {
  Pair p;
  // With a buffer of 8, "abc" and "defgh" fill it exactly and "ij" flushes those eight first. The
  // 20 bytes then exceed the size, so "ij" is flushed and they go out directly.
  net::BufferedWriter w(*p.a, 8);
  ASSERT_FALSE(w.Write("abc"));
  EXPECT_EQ(w.Buffered(), 3u);
  ASSERT_FALSE(w.Write("defgh"));               // fits exactly
  ASSERT_FALSE(w.Write("ij"));                  // forces the first eight out
  ASSERT_FALSE(w.Write(std::string(20, 'k')));  // large pieces go straight out
  ASSERT_FALSE(w.Flush());
  std::string got(30, '\0');
  ASSERT_FALSE(p.b->ReadFull(got));
  EXPECT_EQ(got, "abcdefghij" + std::string(20, 'k'));

  p.a->Close();
  // One byte fits in the buffer, so nothing is sent yet; the closed state surfaces at Flush and
  // then sticks for later calls.
  ASSERT_FALSE(w.Write("x"));
  auto e1 = w.Flush();
  EXPECT_TRUE(net::IsClosed(e1));
  EXPECT_TRUE(net::IsClosed(w.Write("y")));
  EXPECT_TRUE(net::IsClosed(w.Flush()));
}

}  // namespace
