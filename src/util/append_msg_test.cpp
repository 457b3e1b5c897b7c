/*
 * Tests AppendMsg over a connected pair: output arrives unchanged and fully flushed, a locally
 * closed connection logs nothing, and a vanished peer logs one entry.
 */
#include "util/append_msg.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/net/conn.h"
#include "libs/net/testing/conn_pair.h"

namespace util {
namespace {

struct Pair : net::testing::ConnPair {
  // Reads exactly n bytes from the peer end and fails the test on a read error.
  std::string ReadB(size_t n) {
    std::string buf(n, '\0');
    EXPECT_FALSE(b->ReadFull(std::span<char>(buf.data(), n)));
    return buf;
  }
};

// Debug is set so that debug entries are produced. The empty log in the silent-close test is then
// not just logging being switched off.
ctx::Context DebugCtx() {
  auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
  cv->Debug = true;
  return ctx_funcs::SetCtxValues(ctx::Background(), cv);
}

TEST(AppendMsg, WritesAndFlushesUnchanged) {
  Pair p;
  net::BufferedWriter w(*p.a);
  AppendMsg(DebugCtx(), w, "* 1 FETCH (UID 7)\r\n");
  AppendMsg(DebugCtx(), w, "no line ending");
  EXPECT_EQ(w.Buffered(), 0u);
  // 33 bytes is the 19-byte FETCH line plus the 14 bytes of "no line ending", with nothing added
  // between or after.
  EXPECT_EQ(p.ReadB(33), "* 1 FETCH (UID 7)\r\nno line ending");
}

TEST(AppendMsg, ClosedConnectionIsSilent) {
  journal::ScopedCapture log;
  Pair p;
  net::BufferedWriter w(*p.a);
  ASSERT_FALSE(p.a->Close());
  AppendMsg(DebugCtx(), w, "x\r\n");
  // A long text as well as a short one must stay silent.
  AppendMsg(DebugCtx(), w, std::string(10000, 'y'));
  EXPECT_TRUE(log.sink().Entries().empty());
}

TEST(AppendMsg, OtherFailuresAreLogged) {
  journal::ScopedCapture log;
  Pair p;
  net::BufferedWriter w(*p.a);
  p.b.reset();  // the peer goes away: writes fail with a broken pipe
  AppendMsg(DebugCtx(), w, "x\r\n");
  // Exactly one entry is expected: a failed write returns before flushing, and a buffered write
  // leaves the flush to fail.
  EXPECT_EQ(log.sink().Entries().size(), 1u);
}

}  // namespace
}  // namespace util
