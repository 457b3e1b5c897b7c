// Output buffering for protocol replies: many small writes, one send per Flush. Like a
// stream writer, the first failure sticks and is returned by every later call.
#pragma once

#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/net/conn.h"

namespace net {

class BufferedWriter {
 public:
  explicit BufferedWriter(Conn& conn, size_t size = 4096) : conn_(&conn), size_(size ? size : 1) {
    buf_.reserve(size_);
  }
  // Buffers data, sending whenever the buffer fills.
  commerr::Error Write(std::string_view data);
  // Sends everything buffered.
  commerr::Error Flush();
  size_t Buffered() const { return buf_.size(); }
  // Writes to another connection from now on; drops buffered bytes and a stuck error.
  void Reset(Conn& conn) {
    conn_ = &conn;
    buf_.clear();
    err_ = {};
  }

 private:
  Conn* conn_;
  size_t size_;
  std::string buf_;
  commerr::Error err_;
};

}  // namespace net
