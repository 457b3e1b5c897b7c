/*
 * Checks NetReader over an in-memory connection pair: a writer thread or an earlier write fills
 * one end, and the reader reads the other. A table pins down CR stripping, the length limit and
 * end of input. A comparison runs NetReader and ByteNetReader over the same inputs and limits,
 * with and without literal reads between lines, and expects identical step lists. Further tests
 * cover the timeout, literals between lines, short literals, switching connections, a closed
 * connection and SendMsg.
 */
#include "libs/helpers/net_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/helpers/byte_net_reader.h"
#include "libs/net/testing/conn_pair.h"

namespace {

using namespace std::chrono_literals;

using Pair = net::testing::ConnPair;

// What ReadLine gave: the line, "+" appended when the too-long flag was set, or "!" and
// the error kind.
std::string Outcome(const commerr::Result<helpers::NetReader::Line>& r) {
  // End of input and timeout are named apart from other errors so the table can tell them from one
  // another.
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
  // 4095 and 4096 bytes sit just under and at the 4096 limit: 4096 bytes before the LF already
  // count as too long.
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
    // The writer closes its end after writing, so each case ends in end of input after its lines.
    std::thread w([&] {
      ASSERT_FALSE(p.b->Write(c.input));
      p.b->Close();
    });
    auto reader = helpers::NewNetReader(c.limit, p.a.get(), 10s);
    std::vector<std::string> got;
    // Exactly as many reads as expected outcomes are made.
    for (size_t i = 0; i < c.outcomes.size(); ++i) got.push_back(Outcome(reader.ReadLine()));
    w.join();
    EXPECT_EQ(got, c.outcomes);
  }
}

// Every step a reader took on the whole input: lines ("L" plain, "T" too long), the
// literal read after each line when asked ("{...}"), and the failure that ended it.
template <class Reader>
std::vector<std::string> Steps(const std::string& input, int limit, bool literals) {
  Pair p;
  std::thread w([&] {
    p.b->Write(input);
    p.b->Close();
  });
  Reader reader(limit, p.a.get(), 10s);
  std::vector<std::string> out;
  // Each successful ReadLine consumes at least one byte, so input.size()+1 reads reach the
  // failure; the bound only stops a reader that never fails.
  for (size_t guard = 0; guard <= input.size() + 1; ++guard) {
    auto r = reader.ReadLine();
    if (!r) {
      // Errors are untraced before their text is taken, so trace frames added by either reader do
      // not make the lists differ.
      out.push_back("!" + commerr::UnTrace(r.error()).Text());
      break;
    }
    out.push_back((r->tooLong ? "T" : "L") + std::string(r->bytes));
    if (!literals) continue;
    // A literal of the line length mod 7 (0 to 6 bytes) puts ReadSize at varying places relative
    // to the next LF.
    auto lit = reader.ReadSize(r->bytes.size() % 7);
    if (!lit) {
      out.push_back("!" + commerr::UnTrace(lit.error()).Text());
      break;
    }
    out.push_back("{" + *lit + "}");
  }
  w.join();
  return out;
}

// The line-reader fuzz model's inputs (its corpus without the mode byte, and the shapes
// it draws: CR runs, limits met exactly, lines across the connection's 4 KiB buffer,
// every byte value) under every limit it uses, with and without literals.
TEST(NetReader, BufferedAndByteReadersAgree) {
  std::vector<std::string> inputs = {
      "",
      "partial",
      "QUIT\r\nNOOP\r\r\n",
      "A1 APPEND INBOX {5}\r\nhello\r\nA2 NOOP\r\n",
      "abcdefgh\nz\r\r\n\n",
      "\r\n\n\r\r\r\n\r",
      "abcd\nabcde\nabcdef\r\nabcdefg\r\r\nab\r\n",
      std::string(4095, 'x') + "\r\n" + std::string(4096, 'y') + "\n" + std::string(4097, 'z') +
          "\nend",
      std::string(9000, 'q') + "\r\nafter\r\n",
  };
  std::string all_bytes;
  // Every byte value, twice over.
  for (int i = 0; i < 256; ++i) all_bytes += char(i);
  inputs.push_back(all_bytes + all_bytes);
  std::string across;
  // Lines of 0 to 96 bytes in cycling letters, up to 20000 bytes, so lines straddle the
  // connection's 4 KiB buffer.
  for (int i = 0; across.size() < 20000; ++i) across += std::string(size_t(i % 97), 'a' + i % 26) + "\r\n";
  inputs.push_back(across);
  // The corpus is read only when OSTEL_SOURCE_DIR is set, and the first byte of each file is
  // dropped.
  if (const char* src = std::getenv("OSTEL_SOURCE_DIR")) {
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(src) / "fuzz/linereader/corpus")) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      if (!ss.str().empty()) inputs.push_back(ss.str().substr(1));
    }
  }
  for (const auto& input : inputs)
    for (int limit : {1, 2, 3, 5, 8, 64, 4096})
      for (bool literals : {false, true}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit << (literals ? " literals " : " ")
                                        << "input " << input.substr(0, 40));
        EXPECT_EQ(Steps<helpers::NetReader>(input, limit, literals),
                  Steps<helpers::ByteNetReader>(input, limit, literals));
      }
}

TEST(NetReader, SilentPeerTimesOutWithATrace) {
  Pair p;
  // A 20ms deadline and nothing written: ReadLine fails with a timeout that carries a trace.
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
  // The literal is read in full; the CRLF after it then comes back as an empty line.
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
  // Three bytes, then close: asking for ten gives the unexpected-EOF error.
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
  // Reset switches the connection between calls, and the same reader then reads the new one.
  reader.Reset(second.a.get());
  EXPECT_EQ(Outcome(reader.ReadLine()), "two");
}

TEST(NetReader, AClosedConnectionFailsTheDeadlineStep) {
  Pair p;
  // Closing first makes SetReadDeadline fail, and that closed error is what ReadLine returns.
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
  // Nothing stays buffered: the flush sent the text and its CRLF.
  EXPECT_EQ(w.Buffered(), 0u);
  std::string got(8, '\0');
  ASSERT_FALSE(p.b->ReadFull(got));
  EXPECT_EQ(got, "250 OK\r\n");
  // Once the connection is closed, SendMsg reports the closed error.
  p.a->Close();
  EXPECT_TRUE(net::IsClosed(helpers::SendMsg(w, "221 Bye")));
}

}  // namespace
