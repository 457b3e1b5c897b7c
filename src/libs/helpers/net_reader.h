// The line reader and reply writer of the SMTP and IMAP sessions. Lines are scanned in
// the connection's own buffer and nothing past a line's LF is consumed here: a literal,
// or the TLS handshake after STARTTLS, stays in the connection for whoever reads next.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/net/buffered_writer.h"
#include "libs/net/conn.h"

namespace helpers {

class NetReader {
 public:
  struct Line {
    // Shares the reader's buffer; valid until the next call.
    std::string_view bytes;
    // Set when bufSize bytes stood before the LF; the reader stopped in the middle of
    // the line and the rest is left to the caller.
    bool tooLong = false;
  };

  NetReader(int bufSize, net::Conn* conn, std::chrono::steady_clock::duration timeout);

  // A line without its LF and without the CRs before it. Every call sets the read
  // deadline to now plus the timeout; failures are returned traced, and bytes read
  // before a failure are lost.
  commerr::Result<Line> ReadLine();
  // Exactly n bytes under the same deadline. A failure of the read, the end of input
  // among them, is returned unchanged.
  commerr::Result<std::string> ReadSize(size_t n);
  // Empties the line buffer and reads from conn from now on.
  void Reset(net::Conn* conn);

 private:
  size_t bufSize;
  std::string buf;
  net::Conn* conn;
  std::chrono::steady_clock::duration timeout;
};

NetReader NewNetReader(int bufSize, net::Conn* conn, std::chrono::steady_clock::duration timeout);

// Writes text and CR LF, then flushes; the failure of either step is returned.
commerr::Error SendMsg(net::BufferedWriter& w, std::string_view text);

}  // namespace helpers
