/*
 * Tests the in-memory store through its interface: reads in pieces and end of file, writes that
 * cut or append, seeks from each origin and their failures, and what Close, Destroy and ReOpen
 * leave. The position is read with a zero seek from the current position, which moves nothing.
 */
#include "libs/helpers/bytes_reader_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace helpers {
namespace {

using osteltypes::ErrEOF;
using osteltypes::kSeekCurrent;
using osteltypes::kSeekEnd;
using osteltypes::kSeekStart;
using RW = std::shared_ptr<osteltypes::MessageReaderWriter>;

// Reads one piece of at most n bytes: the bytes, or "<EOF>".
std::string ReadN(const RW& rw, size_t n) {
  // Sized to n, so a short read shows as a shorter string after the resize.
  std::string buf(n, '\0');
  auto r = rw->Read(buf.data(), n);
  // End of file becomes "<EOF>"; any other error shows its text in angle brackets.
  if (!r) return commerr::Is(r.error(), ErrEOF) ? "<EOF>" : "<" + r.error().Text() + ">";
  buf.resize(*r);
  return buf;
}

void Write(const RW& rw, std::string_view s) {
  auto r = rw->Write(s.data(), s.size());
  // ASSERT in a void helper ends only this helper, not the calling test.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, s.size());
}

int64_t Pos(const RW& rw) { return *rw->Seek(0, kSeekCurrent); }

TEST(BytesReaderWriter, EmptyStore) {
  auto rw = NewBytesReaderWriter(ctx::Background());
  EXPECT_EQ(*rw->Size(), 0);
  // An empty store is at its end from the start, so the first read is end of file.
  EXPECT_EQ(ReadN(rw, 4), "<EOF>");
  auto all = rw->ReadAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "");
  EXPECT_EQ(rw->Name(), "");
  EXPECT_EQ(rw->FileName(), "");
  EXPECT_TRUE(rw->GetFlags().empty());
  EXPECT_TRUE(rw->Params().empty());
  EXPECT_FALSE(rw->Sync());
}

TEST(BytesReaderWriter, WritesThenReadsInPieces) {
  auto rw = NewBytesReaderWriter(ctx::Background());
  Write(rw, "abc");
  Write(rw, "def");
  EXPECT_EQ(*rw->Size(), 6);
  EXPECT_EQ(Pos(rw), 6);
  EXPECT_EQ(*rw->Seek(0, kSeekStart), 0);
  EXPECT_EQ(ReadN(rw, 4), "abcd");
  // Near the end a read returns fewer bytes than asked: six bytes in reads of 4 give 4, then 2.
  EXPECT_EQ(ReadN(rw, 4), "ef");
  EXPECT_EQ(ReadN(rw, 4), "<EOF>");
  EXPECT_EQ(Pos(rw), 6);
}

TEST(BytesReaderWriter, WriteInsideCutsTheRest) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "abcdef");
  EXPECT_EQ(*rw->Seek(2, kSeekStart), 2);
  // Writing at position 2 keeps "ab", drops "cdef" and appends "XY".
  Write(rw, "XY");
  EXPECT_EQ(*rw->ReadAll(), "abXY");
  EXPECT_EQ(*rw->Size(), 4);
  // ReadAll leaves the position at the end.
  EXPECT_EQ(Pos(rw), 4);
}

TEST(BytesReaderWriter, WriteAtTheEndOfGivenDataAppends) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "ab");
  EXPECT_EQ(*rw->Seek(0, kSeekEnd), 2);
  Write(rw, "cd");
  EXPECT_EQ(*rw->ReadAll(), "abcd");
}

TEST(BytesReaderWriter, SeekBeyondTheEnd) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "12345");
  // A seek may go past the end of five bytes; a read there is end of file and leaves the position
  // at 10.
  EXPECT_EQ(*rw->Seek(10, kSeekStart), 10);
  EXPECT_EQ(ReadN(rw, 3), "<EOF>");
  EXPECT_EQ(Pos(rw), 10);
  // The write from position 10 lands at the real end, giving "123456" and position 6, with no gap
  // filled.
  Write(rw, "6");
  EXPECT_EQ(*rw->Size(), 6);
  EXPECT_EQ(Pos(rw), 6);
  EXPECT_EQ(*rw->ReadAll(), "123456");
}

TEST(BytesReaderWriter, SeekOrigins) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "0123456789");
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;  // -1: ErrBytesSeekNegativePosition, -2: ErrBytesSeekInvalidWhence
  } cases[] = {
      {3, kSeekStart, 3},
      {2, kSeekCurrent, 5},
      {-1, kSeekCurrent, 4},
      {-2, kSeekEnd, 8},
      {0, kSeekEnd, 10},
      {5, kSeekEnd, 15},
      {-16, kSeekCurrent, -1},
      {-11, kSeekEnd, -1},
      {-1, kSeekStart, -1},
      {0, 3, -2},
      {0, -1, -2},
      {INT64_MAX, kSeekEnd, -1},  // overflow is no position
  };
  // All cases share one store, so each starts where the last ended: 3, 5, 4, 8, 10, 15, then every
  // failing case must leave 15.
  for (const auto& tc : cases) {
    int64_t before = Pos(rw);
    auto r = rw->Seek(tc.offset, tc.whence);
    if (tc.want >= 0) {
      ASSERT_TRUE(r) << tc.offset << "/" << tc.whence;
      EXPECT_EQ(*r, tc.want);
      EXPECT_EQ(Pos(rw), tc.want);
      continue;
    }
    ASSERT_FALSE(r) << tc.offset << "/" << tc.whence;
    const auto& want = tc.want == -1 ? ErrBytesSeekNegativePosition : ErrBytesSeekInvalidWhence;
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(Pos(rw), before) << "a failed seek moves nothing";
  }
  EXPECT_EQ(ErrBytesSeekNegativePosition.Text(), "bytesReaderWriter.Seek: negative position");
  EXPECT_EQ(ErrBytesSeekInvalidWhence.Text(), "bytesReaderWriter.Seek: invalid whence");
}

TEST(BytesReaderWriter, NegativeSeekAtStartKeepsZero) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "abc");
  auto r = rw->Seek(-1, kSeekCurrent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrBytesSeekNegativePosition);
  EXPECT_EQ(Pos(rw), 0);
}

TEST(BytesReaderWriter, ReadAllAfterPartialReadReturnsEverything) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "abcdef");
  EXPECT_EQ(ReadN(rw, 3), "abc");
  // ReadAll ignores the position of 3 and returns all six bytes.
  EXPECT_EQ(*rw->ReadAll(), "abcdef");
  // Reading never changes the data.
  EXPECT_EQ(*rw->ReadAll(), "abcdef");
}

TEST(BytesReaderWriter, CloseAndDestroyDropTheData) {
  for (bool destroy : {false, true}) {
    auto rw = NewBytesReaderWriter(ctx::Background(), "abcdef");
    EXPECT_EQ(*rw->Seek(2, kSeekStart), 2);
    // Both drop the data while the position stays at 2, so Size is 0 and reads hit end of file.
    EXPECT_FALSE(destroy ? rw->Destroy() : rw->Close());
    EXPECT_EQ(*rw->Size(), 0);
    EXPECT_EQ(*rw->ReadAll(), "");
    EXPECT_EQ(ReadN(rw, 2), "<EOF>");
  }
}

TEST(BytesReaderWriter, ReOpenRewinds) {
  auto rw = NewBytesReaderWriter(ctx::Background(), "abc");
  EXPECT_EQ(ReadN(rw, 2), "ab");
  // ReOpen only sets the position back to 0; the data stay.
  EXPECT_FALSE(rw->ReOpen());
  EXPECT_EQ(ReadN(rw, 5), "abc");
}

TEST(BytesReaderWriter, FlagsAndParams) {
  auto rw = NewBytesReaderWriter(ctx::Background());
  rw->SetFlags({"\\Seen", "$Forwarded"});
  EXPECT_EQ(rw->GetFlags(), (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  rw->SetFlags({});
  EXPECT_TRUE(rw->GetFlags().empty());
  // The map is the store's own.
  rw->Params()["k"] = int64_t{7};
  // Params returns a reference, so a value set through one call is seen by the next.
  EXPECT_EQ(std::any_cast<int64_t>(rw->Params().at("k")), 7);
}

TEST(BytesReaderWriter, ManySmallWrites) {
  auto rw = NewBytesReaderWriter(ctx::Background());
  std::string want;
  // Ten thousand appends check that every piece stays in order as the buffer grows.
  for (int i = 0; i < 10000; ++i) {
    std::string piece = std::to_string(i) + ",";
    Write(rw, piece);
    want += piece;
  }
  EXPECT_EQ(*rw->ReadAll(), want);
}

}  // namespace
}  // namespace helpers
