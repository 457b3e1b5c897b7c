// Byte streams shared by the message layers: a readable source, a seekable one and a sink.
// Reading follows one rule everywhere: a count of at least one byte, or ErrEOF once the data
// is used up, or another error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/commerr/error.h"

namespace osteltypes {

// The end-of-data indication of Read (and of part readers' NextPart).
inline const commerr::Error ErrEOF = commerr::New("EOF");
// Data stopped in the middle of something that needed more of it.
inline const commerr::Error ErrUnexpectedEOF = commerr::New("unexpected EOF");

// Seek origins.
enum Whence : int { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf: the count (at least 1 when n > 0), ErrEOF at the end of
  // the data, or another error. Callers also take a count of 0 for n > 0 as the end.
  virtual commerr::Result<size_t> Read(char* buf, size_t n) = 0;
};

class ReadSeeker : public Reader {
 public:
  // Moves the position (origin kSeekStart, kSeekCurrent or kSeekEnd); the new position.
  virtual commerr::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual commerr::Result<size_t> Write(const char* buf, size_t n) = 0;
};

}  // namespace osteltypes
