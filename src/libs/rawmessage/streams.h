// Small byte-stream pieces of the message layer: the buffered reader that header and
// multipart reading work on, the base of the decoding readers, readers and writers over
// strings, and copy helpers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/osteltypes/io.h"

namespace rawmessage {

using osteltypes::ErrEOF;
using osteltypes::Reader;

// The buffer size of every buffered reader of this layer.
inline constexpr size_t kBufferSize = 4096;

// Peek asked for more than the buffer holds.
extern const commerr::Error ErrBufferFull;  // "bufio: buffer full"

// A buffered reader over another reader. Errors of the source are sticky.
class BufReader final : public Reader {
 public:
  explicit BufReader(std::shared_ptr<Reader> src, size_t size = kBufferSize);

  size_t Size() const { return buf_.size(); }
  size_t Buffered() const { return w_ - r_; }
  // Up to n bytes ahead without consuming them. Fewer come back only together with the
  // reason: the source's error (ErrEOF at the end) or ErrBufferFull when n > Size().
  std::string_view Peek(size_t n, commerr::Error* err);
  // Drops n buffered bytes (n <= Buffered()).
  void Discard(size_t n);
  // Appends bytes through the next LF (included) to line, however long the line is.
  // ErrEOF only when nothing at all was left; a last line without LF comes back without
  // error.
  commerr::Error ReadLine(std::string& line);
  commerr::Result<size_t> Read(char* buf, size_t n) override;

 private:
  // Reads once from the source into free space; false when nothing came (err_ set).
  bool Fill();

  std::shared_ptr<Reader> src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  commerr::Error err_;
};

// Hands out what Convert makes of its source, one chunk of the source at a time. At the
// source's end, or its failure, Convert is called once more with no input and at_end so
// that it can flush what it held back; a failure of the source is returned after that.
class ConvertingReader : public Reader {
 public:
  explicit ConvertingReader(std::shared_ptr<Reader> src) : src_(std::move(src)) {}
  commerr::Result<size_t> Read(char* buf, size_t n) final;

 protected:
  // Appends the conversion of in[0..n) to out.
  virtual void Convert(char* in, size_t n, bool at_end, std::string& out) = 0;

 private:
  std::shared_ptr<Reader> src_;
  char in_[kBufferSize];
  std::string out_;
  size_t pos_ = 0;
  bool done_ = false;
  commerr::Error err_;
};

// Reads a string it owns.
class StringReader final : public osteltypes::ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  commerr::Result<size_t> Read(char* buf, size_t n) override;
  commerr::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a view of bytes that outlive the reader.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  commerr::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Collects written bytes.
class StringWriter final : public osteltypes::Writer {
 public:
  commerr::Result<size_t> Write(const char* buf, size_t n) override {
    out_.append(buf, n);
    return n;
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

std::shared_ptr<Reader> NewStringReader(std::string data);

// Reads r to its end (ErrEOF, traced or not); the error of a failed read otherwise.
commerr::Result<std::string> ReadAll(Reader& r);
// Copies r into w to the end of r.
commerr::Error Copy(osteltypes::Writer& w, Reader& r);
// Writes all of s.
commerr::Error WriteString(osteltypes::Writer& w, std::string_view s);

}  // namespace rawmessage
