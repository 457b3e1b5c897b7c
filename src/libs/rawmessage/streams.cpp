/*
 * Implements the readers and writers declared in streams.h. BufReader keeps unread bytes in buf_
 * between r_ and w_, compacting and refilling from the source as Peek, ReadLine and Read need. It
 * keeps the first source error, so later calls repeat it. StringReader and ViewReader serve bytes
 * from memory and report ErrEOF rather than a zero count at the end. ConvertingReader feeds its
 * source to a subclass's Convert chunk by chunk. ReadAll and Copy treat both ErrEOF and a
 * zero-byte read as a normal end.
 */
#include "libs/rawmessage/streams.h"

#include <algorithm>
#include <cstring>

namespace rawmessage {

const commerr::Error ErrBufferFull = commerr::New("bufio: buffer full");

// A size of 0 selects kBufferSize.
BufReader::BufReader(std::shared_ptr<Reader> src, size_t size)
    : src_(std::move(src)), buf_(size == 0 ? kBufferSize : size) {}

// Unread bytes move to the front first, so all free space lies after w_. For example, with r_ = 10
// and w_ = 30, twenty bytes move to offset 0 and the next read lands at offset 20.
bool BufReader::Fill() {
  if (err_) return false;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A buffer full of unread bytes cannot take more, so this returns false without setting an
  // error.
  if (w_ == buf_.size()) return false;
  auto n = src_->Read(buf_.data() + w_, buf_.size() - w_);
  if (!n) {
    err_ = n.error();
    return false;
  }
  // A zero-byte read from the source is recorded as ErrEOF, so every later call stops too.
  if (*n == 0) {
    err_ = ErrEOF;
    return false;
  }
  w_ += *n;
  return true;
}

std::string_view BufReader::Peek(size_t n, commerr::Error* err) {
  *err = {};
  // For example, Peek(5000) on a 4096-byte buffer returns at most 4096 bytes and reports
  // ErrBufferFull even when all of them arrived.
  if (n > buf_.size()) {
    n = buf_.size();
    *err = ErrBufferFull;
  }
  // Filling stops once the source fails or ends; whatever is buffered then comes back with err_.
  while (w_ - r_ < n) {
    if (!Fill()) break;
  }
  if (w_ - r_ < n) {
    n = w_ - r_;
    if (!*err) *err = err_ ? err_ : ErrBufferFull;
  }
  return std::string_view(buf_.data() + r_, n);
}

// The count is clamped to what is buffered, so r_ never passes w_.
void BufReader::Discard(size_t n) { r_ += std::min(n, w_ - r_); }

// any records whether this call appended bytes without finding an LF. A last line without LF
// therefore comes back without error, and only an empty remainder gives ErrEOF. On any other
// source error, bytes already appended stay in line.
commerr::Error BufReader::ReadLine(std::string& line) {
  bool any = false;
  while (true) {
    const char* start = buf_.data() + r_;
    const void* nl = std::memchr(start, '\n', w_ - r_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      line.append(start, len);
      r_ += len;
      return {};
    }
    if (w_ > r_) any = true;
    line.append(start, w_ - r_);
    r_ = w_;
    if (!Fill()) {
      if (commerr::Is(err_, ErrEOF)) return any ? commerr::Error() : ErrEOF;
      return err_;
    }
  }
}

commerr::Result<size_t> BufReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes are always handed out before a stored error is reported.
  if (r_ == w_) {
    if (err_) return commerr::Unexpected(err_);
    // A large read goes straight to the source.
    if (n >= buf_.size()) {
      auto got = src_->Read(buf, n);
      if (!got)
        err_ = got.error();
      else if (*got == 0)
        err_ = ErrEOF;
      else
        return got;
      return commerr::Unexpected(err_);
    }
    // Otherwise Read fills once and copies at most what that brought, so it may return fewer than
    // n bytes.
    if (!Fill()) return commerr::Unexpected(err_);
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.data() + r_, k);
  r_ += k;
  return k;
}

commerr::Result<size_t> StringReader::Read(char* buf, size_t n) {
  // At the end the result is ErrEOF, never a zero count.
  if (pos_ >= data_.size()) return commerr::Unexpected(ErrEOF);
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

commerr::Result<int64_t> StringReader::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case osteltypes::kSeekStart:
      base = 0;
      break;
    case osteltypes::kSeekCurrent:
      base = static_cast<int64_t>(pos_);
      break;
    case osteltypes::kSeekEnd:
      base = static_cast<int64_t>(data_.size());
      break;
    default:
      return commerr::Unexpected(commerr::New("StringReader.Seek: invalid whence"));
  }
  // Seeking past the end is allowed, and the next Read then reports ErrEOF. For example, on 10
  // bytes Seek(-3, kSeekEnd) gives 7 while Seek(-11, kSeekEnd) fails.
  if (offset < 0 && base + offset < 0)
    return commerr::Unexpected(commerr::New("StringReader.Seek: negative position"));
  pos_ = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(pos_);
}

commerr::Result<size_t> ConvertingReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // This loops because Convert may hold input back and produce nothing for a chunk, in which case
  // the next chunk is read.
  while (pos_ == out_.size()) {
    if (done_) return commerr::Unexpected(err_ ? err_ : ErrEOF);
    out_.clear();
    pos_ = 0;
    auto got = src_->Read(in_, sizeof in_);
    if (got && *got > 0) {
      Convert(in_, *got, false, out_);
      continue;
    }
    // ErrEOF or a zero-byte read is an ordinary end. Any other error is kept and returned once the
    // flushed output has been handed out.
    if (!got && !commerr::Is(got.error(), ErrEOF)) err_ = got.error();
    Convert(in_, 0, true, out_);
    done_ = true;
  }
  size_t k = std::min(n, out_.size() - pos_);
  std::memcpy(buf, out_.data() + pos_, k);
  pos_ += k;
  return k;
}

commerr::Result<size_t> ViewReader::Read(char* buf, size_t n) {
  if (data_.empty()) return commerr::Unexpected(ErrEOF);
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

std::shared_ptr<Reader> NewStringReader(std::string data) {
  return std::make_shared<StringReader>(std::move(data));
}

commerr::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[kBufferSize];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) {
      // Both ErrEOF and a zero-length read end the data successfully.
      if (commerr::Is(n.error(), ErrEOF)) return out;
      return commerr::Unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

commerr::Error Copy(osteltypes::Writer& w, Reader& r) {
  char buf[kBufferSize];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return commerr::Is(n.error(), ErrEOF) ? commerr::Error() : n.error();
    if (*n == 0) return {};
    auto wn = w.Write(buf, *n);
    if (!wn) return wn.error();
  }
}

commerr::Error WriteString(osteltypes::Writer& w, std::string_view s) {
  // An empty string makes no Write call at all.
  if (s.empty()) return {};
  auto n = w.Write(s.data(), s.size());
  return n ? commerr::Error() : n.error();
}

}  // namespace rawmessage
