#include "libs/net/buffered_writer.h"

namespace net {

commerr::Error BufferedWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (buf_.size() + data.size() <= size_) {
    buf_.append(data);
    return {};
  }
  if (auto e = Flush()) return e;
  if (data.size() >= size_) {
    // Large pieces go out directly instead of being copied through the buffer.
    if (auto e = conn_->Write(data)) {
      err_ = e;
      return commerr::Trace(e);
    }
    return {};
  }
  buf_.append(data);
  return {};
}

commerr::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  if (auto e = conn_->Write(buf_)) {
    err_ = e;
    return commerr::Trace(e);
  }
  buf_.clear();
  return {};
}

}  // namespace net
