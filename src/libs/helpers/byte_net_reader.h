// The session line reader as it first stood: one connection call per byte. It is kept
// only as the reference that the buffered NetReader is checked and measured against.
#pragma once

#include <chrono>
#include <string>

#include "libs/commerr/error.h"
#include "libs/helpers/net_reader.h"
#include "libs/net/conn.h"

namespace helpers {

class ByteNetReader {
 public:
  ByteNetReader(int bufSize, net::Conn* conn, std::chrono::steady_clock::duration timeout)
      : bufSize(bufSize > 0 ? size_t(bufSize) : 0), conn(conn), timeout(timeout) {}

  commerr::Result<NetReader::Line> ReadLine() {
    if (auto err = conn->SetReadDeadline(net::Clock::now() + timeout)) return commerr::Err(err);
    buf.clear();
    for (;;) {
      char b = 0;
      auto r = conn->Read({&b, 1});
      if (!r) return commerr::Err(r.error());
      if (b == '\n') {
        if (buf.size() >= bufSize) return NetReader::Line{buf, true};
        while (!buf.empty() && buf.back() == '\r') buf.pop_back();
        return NetReader::Line{buf, false};
      }
      if (buf.size() >= bufSize) return NetReader::Line{buf, true};
      buf.push_back(b);
    }
  }

  commerr::Result<std::string> ReadSize(size_t n) {
    if (auto err = conn->SetReadDeadline(net::Clock::now() + timeout)) return commerr::Err(err);
    std::string out(n, '\0');
    if (auto err = conn->ReadFull(out)) return commerr::Unexpected(err);
    return out;
  }

 private:
  size_t bufSize;
  std::string buf;
  net::Conn* conn;
  std::chrono::steady_clock::duration timeout;
};

}  // namespace helpers
