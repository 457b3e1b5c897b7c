// A connected stream socket, plain or TLS, used with blocking calls and deadlines from
// one session task. Deadlines are poll() timeouts; cancellation of a bound context shuts
// the socket down so that blocked calls return at once. Close and the context may act
// from any task; reads and writes may run in two tasks at once (one each).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/errors.h"
#include "libs/net/tls.h"

namespace net {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// The deadline value that means "wait without limit".
inline constexpr TimePoint kNoDeadline{};

class Conn {
 public:
  // Adopts a connected stream socket (closed by the destructor) and makes it
  // non-blocking; the blocking behaviour callers see comes from poll().
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // --- TLS ---
  // Server side of STARTTLS: discards any plaintext already buffered (a client may not
  // pipeline commands over the upgrade) and runs the handshake now, under the deadlines.
  commerr::Error StartTLS(const TlsContext& tls);
  // Client side of STARTTLS or of a TLS dial. server_name is sent as SNI (unless it is
  // an IP literal) and, with a verifying context, checked against the certificate.
  commerr::Error StartTLSClient(const TlsContext& tls, std::string_view server_name);
  // Implicit TLS on an accepted connection: the handshake runs at the first Read or
  // Write, or at an explicit Handshake.
  commerr::Error ServeTLS(const TlsContext& tls);
  // Completes a pending handshake (no-op when none is pending).
  commerr::Error Handshake();
  bool IsTLS() const { return ssl_ != nullptr; }
  // "TLS1.2", "TLS1.3", ...; empty for a plain connection or before the handshake.
  std::string TLSVersion() const;

  // --- Deadlines (kNoDeadline = none). Errors only after Close. ---
  commerr::Error SetDeadline(TimePoint t);
  commerr::Error SetReadDeadline(TimePoint t);
  commerr::Error SetWriteDeadline(TimePoint t);

  // --- I/O ---
  // Up to buf.size() bytes (at least one); ErrEOF at the end of the stream.
  commerr::Result<size_t> Read(std::span<char> buf);
  // Exactly buf.size() bytes: ErrEOF when the stream ends before the first byte,
  // ErrUnexpectedEOF when it ends later. *got (when given) receives the count read.
  commerr::Error ReadFull(std::span<char> buf, size_t* got = nullptr);
  // One line up to LF, returned without the LF and without one CR before it. A line is
  // accepted when fewer than `limit` bytes stand before its LF; otherwise ErrLineTooLong
  // after `limit` bytes, and the rest of the line stays unread. ErrEOF / ErrUnexpectedEOF
  // when the stream ends first.
  commerr::Result<std::string> ReadLine(size_t limit);
  // Appends to out the bytes up to and including the first LF, at most max of them;
  // true when an LF ended the read. The scan runs over the connection's own buffer and
  // consumes nothing past what it appends, so a literal or a TLS handshake that follows
  // stays for the next reader. ErrEOF when the stream ends first; what was appended
  // before a failure stays in out.
  commerr::Result<bool> ReadUntilLF(std::string& out, size_t max);
  // Writes all of data.
  commerr::Error Write(std::string_view data);
  // Bytes received and not yet handed to a reader.
  size_t Buffered() const { return rend_ - rpos_; }
  // Acknowledges what has arrived at once rather than when the delayed-ACK timer fires.
  // A peer that sends a block and then a few more bytes in a second write holds those
  // bytes (Nagle) until the block is acknowledged, so a reader that waits for them after
  // a block calls this first. Best effort: a socket that is not TCP ignores it.
  void AckNow();

  // Sends a TLS close_notify (best effort), shuts the socket down and makes every later
  // call fail with ErrClosed. Safe from any task, also while another task is blocked in
  // a call here. The descriptor itself is released by the destructor.
  commerr::Error Close();
  bool IsClosed() const;

  // Cancellation of c shuts the socket down; blocked and later calls then fail with
  // the context's error. The binding lasts until the next BindContext or destruction.
  void BindContext(const ctx::Context& c);

  // "ip:port" ("[::1]:port" for IPv6); empty for non-IP sockets.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  int fd() const { return fd_; }

 private:
  struct FdState;

  commerr::Result<size_t> RawRead(char* p, size_t n);
  commerr::Error RawWrite(const char* p, size_t n);
  commerr::Error DoHandshake();
  commerr::Error SetupTLS(const TlsContext& tls, bool server);
  // Waits until the socket is ready for events or the deadline passes.
  commerr::Error Wait(short events, bool for_read, const char* op);
  // The error for a failed operation: closed and cancelled states win over errno.
  commerr::Error OpError(const char* op, std::string detail);
  // The same for a failed system call: its errno text, ErrReset for a reset.
  commerr::Error OpError(const char* op, int err);
  commerr::Error StateError(const char* op);
  commerr::Error TimeoutError(const char* op);
  commerr::Error TlsFailure(const char* op, int ssl_err, int saved_errno);
  commerr::Result<size_t> FillBuffer();

  int fd_;
  std::shared_ptr<FdState> state_;
  std::string remote_, local_;
  SSL* ssl_ = nullptr;
  std::atomic<bool> hs_needed_{false};  // TLS set up, handshake not yet succeeded
  std::atomic<bool> tls_ready_{false};  // handshake succeeded
  std::mutex hs_mu_;                    // one handshake at a time; guards the two below
  bool hs_done_ = false;
  commerr::Error hs_err_;      // a failed handshake fails every later call
  mutable std::mutex ssl_mu_;  // SSL calls (all non-blocking) of reader and writer
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};  // ns of Clock; 0 = none
  std::vector<char> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  ctx::Context bound_;
  ctx::CancelRegistration cancel_reg_;
};

}  // namespace net
