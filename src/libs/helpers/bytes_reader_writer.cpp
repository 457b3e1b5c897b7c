/*
 * Implements the in-memory store: one string holds the message and one signed offset is the read
 * and write position, which Read, Write and Seek all move. The offset may lie past the end; reads
 * there report end of file and writes there append at the real end. Close and Destroy empty the
 * buffer but keep the offset, so later reads report end of file. Flags and parameters are only
 * kept and handed back here.
 */
#include "libs/helpers/bytes_reader_writer.h"

#include <algorithm>
#include <cstring>

namespace helpers {
namespace {

using commerr::Error;
using commerr::Result;

class BytesReaderWriter final : public osteltypes::MessageReaderWriter {
 public:
  BytesReaderWriter(const ctx::Context& c, std::string data) : ctx_(c), s_(std::move(data)) {}

  Error Close() override {
    Drop();
    return {};
  }
  Error Destroy() override {
    Drop();
    return {};
  }
  std::string FileName() override { return ""; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return ""; }
  osteltypes::MessageParams& Params() override { return params_; }
  Error ReOpen() override {
    i_ = 0;
    return {};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // A position at or past the end is end of file, even when n is 0.
    if (i_ >= Len()) return commerr::Unexpected(osteltypes::ErrEOF);
    size_t k = std::min(n, static_cast<size_t>(Len() - i_));
    if (k) std::memcpy(buf, s_.data() + i_, k);
    i_ += static_cast<int64_t>(k);
    return k;
  }

  Result<std::string> ReadAll() override {
    // Returns all the data, not the rest from the position, and leaves the position at the end.
    i_ = Len();
    return s_;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = 0;
    switch (whence) {
      case osteltypes::kSeekStart:
        base = 0;
        break;
      case osteltypes::kSeekCurrent:
        base = i_;
        break;
      case osteltypes::kSeekEnd:
        base = Len();
        break;
      default:
        return commerr::Unexpected(ErrBytesSeekInvalidWhence);
    }
    int64_t pos = 0;
    // An overflowing sum is no position either.
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0)
      return commerr::Unexpected(ErrBytesSeekNegativePosition);
    // Only a sum that fits and is not negative reaches this line, so a failed seek keeps the old
    // position.
    i_ = pos;
    return pos;
  }

  void SetFlags(std::vector<std::string> flags) override { flags_ = std::move(flags); }
  Result<int64_t> Size() override { return Len(); }
  Error Sync() override { return {}; }

  Result<size_t> Write(const char* buf, size_t n) override {
    // Writing inside the data drops everything from the position on; writing beyond the
    // end starts at the end.
    if (i_ < Len()) s_.resize(static_cast<size_t>(i_));
    s_.append(buf, n);
    // After a write from beyond the end the position is the new length: from 10 in a five-byte
    // buffer, one byte leaves it at 6.
    i_ = Len();
    return n;
  }

 private:
  int64_t Len() const { return static_cast<int64_t>(s_.size()); }
  // Clears the buffer and gives back its memory.
  void Drop() {
    s_.clear();
    s_.shrink_to_fit();
  }

  ctx::Context ctx_;  // kept with the store, not used
  std::string s_;
  int64_t i_ = 0;
  std::vector<std::string> flags_;
  osteltypes::MessageParams params_;
};

}  // namespace

std::shared_ptr<osteltypes::MessageReaderWriter> NewBytesReaderWriter(const ctx::Context& c,
                                                                      std::string data) {
  return std::make_shared<BytesReaderWriter>(c, std::move(data));
}

}  // namespace helpers
