/*
 * Makes a non-blocking socket behave as blocking: recv/send or OpenSSL calls are retried in loops
 * that wait in poll() whenever they would block, bounded by per-direction deadlines kept as
 * nanoseconds. Reads share a 4096-byte buffer (rpos_..rend_) between Read, ReadUntilLF and
 * FillBuffer, and TLS runs over the same descriptor through a custom BIO. Close and context
 * cancellation set flags in the shared FdState and shut the socket down, which wakes any poll.
 * StateError then reports those states ahead of errno or EOF.
 */
#include "libs/net/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "libs/net/addr.h"

namespace net {
namespace {

constexpr size_t kReadBufferSize = 4096;

// A BIO over our non-blocking socket. The stock socket BIO writes with write(2), which
// raises SIGPIPE on a connection the peer has reset; send(MSG_NOSIGNAL) does not.
int BioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  // The descriptor travels in the BIO's data pointer, set by SetupTLS.
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    // MSG_NOSIGNAL makes a write to a reset peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r >= 0) {
      *written = size_t(r);
      return 1;
    }
    if (errno == EINTR) continue;
    // Only would-block sets the retry flag, which SSL_get_error reports as WANT_WRITE; other errno
    // values are saved by the caller.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int BioRead(BIO* b, char* data, size_t n, size_t* got) {
  int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r > 0) {
      *got = size_t(r);
      return 1;
    }
    // Clearing errno lets TlsFailure tell end of stream (saved errno 0, so ErrEOF) from a failed
    // recv.
    if (r == 0) {
      errno = 0;  // end of stream, not a system failure
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

// Flush and dup succeed with nothing to do, since writes reach the socket at once; other commands
// are unsupported.
long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Frees nothing: the descriptor belongs to Conn, whose destructor closes it.
int BioDestroy(BIO*) { return 1; }

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostel socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

int64_t ToNs(TimePoint t) {
  // 0 is the stored value for no deadline, so a real time point counting 0 ns becomes 1.
  if (t == kNoDeadline) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

std::string AddrOf(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace

// What the cancellation callback and Close share with the owner: the descriptor and
// the two terminal states. The callback may outlive the Conn, so it holds this, not Conn.
struct Conn::FdState {
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  bool cancelled = false;

  // shutdown rather than close wakes blocked calls while the descriptor number stays owned, so no
  // other socket can reuse it mid-call.
  void Cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

Conn::Conn(int fd) : fd_(fd), state_(std::make_shared<FdState>()), rbuf_(kReadBufferSize) {
  state_->fd = fd;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  remote_ = AddrOf(fd, true);
  local_ = AddrOf(fd, false);
}

// Setting fd to -1 under the mutex means a Cancel from a callback that outlives the Conn finds
// nothing to shut down.
Conn::~Conn() {
  cancel_reg_.Reset();
  if (ssl_) SSL_free(ssl_);
  std::lock_guard lk(state_->mu);
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = -1;
}

// ---------------------------------------------------------------- errors

static std::string OpText(const char* op, const std::string& local, const std::string& remote) {
  if (local.empty() && remote.empty()) return op;
  return fmt::format("{} tcp {}->{}", op, local, remote);
}

// Cancellation is checked before closed, so it wins; when the context gives no error, ErrCanceled
// is used.
commerr::Error Conn::StateError(const char* op) {
  std::lock_guard lk(state_->mu);
  if (state_->cancelled) {
    commerr::Error why = bound_.Err();
    if (!why) why = ctx::ErrCanceled;
    return commerr::Wrap(why, fmt::format("{}: {}", OpText(op, local_, remote_), why.Text()));
  }
  if (state_->closed)
    return commerr::Wrap(ErrClosed,
                         fmt::format("{}: {}", OpText(op, local_, remote_), ErrClosed.Text()));
  return {};
}

commerr::Error Conn::OpError(const char* op, std::string detail) {
  if (auto e = StateError(op)) return e;
  return commerr::New(fmt::format("{}: {}", OpText(op, local_, remote_), detail));
}

commerr::Error Conn::OpError(const char* op, int err) {
  // The state check comes first because a reset seen after our own shutdown belongs to Close or
  // cancellation.
  if (err != ECONNRESET) return OpError(op, ErrnoText(err));
  if (auto e = StateError(op)) return e;
  return commerr::Wrap(ErrReset,
                       fmt::format("{}: {}", OpText(op, local_, remote_), ErrnoText(err)));
}

commerr::Error Conn::TimeoutError(const char* op) {
  return commerr::Wrap(ErrTimeout,
                       fmt::format("{}: {}", OpText(op, local_, remote_), ErrTimeout.Text()));
}

commerr::Error Conn::TlsFailure(const char* op, int ssl_err, int saved_errno) {
  if (auto e = StateError(op)) return e;
  // ZERO_RETURN is the peer's close_notify; SYSCALL with an empty error queue is a socket-level
  // end, where saved errno 0 comes from BioRead seeing recv return 0.
  if (ssl_err == SSL_ERROR_ZERO_RETURN) return ErrEOF;
  if (ssl_err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved_errno == 0) return ErrEOF;
    return OpError(op, saved_errno);
  }
  return commerr::New(fmt::format("{}: {}", OpText(op, local_, remote_), TlsErrorText("failure")));
}

// ---------------------------------------------------------------- waiting

commerr::Error Conn::Wait(short events, bool for_read, const char* op) {
  for (;;) {
    if (auto e = StateError(op)) return e;
    // Deadlines are reread on every pass, so one changed from another task applies once the
    // current poll returns.
    int64_t dl = (for_read ? read_deadline_ : write_deadline_).load();
    int timeout_ms = -1;
    if (dl) {
      int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      if (now >= dl) return TimeoutError(op);
      // Rounded up so poll never wakes early: 1.5 ms left gives (1,500,000 + 999,999) / 1,000,000
      // = 2 ms.
      int64_t ms = (dl - now + 999'999) / 1'000'000;
      timeout_ms = ms > INT_MAX ? INT_MAX : int(ms);
    }
    pollfd pfd{fd_, events, 0};
    // poll also returns on error or hang-up, including after our own shutdown; the caller's
    // retried call then meets the error or StateError.
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpError(op, errno);
    }
    if (r == 0) continue;  // the deadline is checked again at the top
    return {};
  }
}

// ---------------------------------------------------------------- TLS

commerr::Error Conn::SetupTLS(const TlsContext& tls, bool server) {
  if (auto e = StateError("tls")) return e;
  if (ssl_) return commerr::New("tls: connection already uses TLS");
  if (!tls) return commerr::New("tls: no TLS context");
  ERR_clear_error();
  SSL* s = SSL_new(tls.get());
  if (!s) return commerr::New(TlsErrorText("cannot create session"));
  BIO* b = BIO_new(SocketMethod());
  if (!b) {
    SSL_free(s);
    return commerr::New(TlsErrorText("cannot create socket layer"));
  }
  BIO_set_data(b, reinterpret_cast<void*>(intptr_t(fd_)));
  // One BIO serves both directions; the session takes it and frees it in SSL_free.
  SSL_set_bio(s, b, b);
  if (server)
    SSL_set_accept_state(s);
  else
    SSL_set_connect_state(s);
  ssl_ = s;
  hs_needed_ = true;
  return {};
}

commerr::Error Conn::DoHandshake() {
  for (;;) {
    int rc, serr, saved;
    {
      // ssl_mu_ covers only the SSL call and error readout, never Wait, so reader and writer
      // interleave; errno is saved inside before anything can change it.
      std::lock_guard lk(ssl_mu_);
      ERR_clear_error();
      errno = 0;
      rc = SSL_do_handshake(ssl_);
      if (rc == 1) return {};
      serr = SSL_get_error(ssl_, rc);
      saved = errno;
    }
    if (serr == SSL_ERROR_WANT_READ) {
      if (auto e = Wait(POLLIN, true, "tls handshake")) return e;
      continue;
    }
    if (serr == SSL_ERROR_WANT_WRITE) {
      if (auto e = Wait(POLLOUT, false, "tls handshake")) return e;
      continue;
    }
    if (auto e = StateError("tls handshake")) return e;
    if (serr == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return commerr::New(
          fmt::format("tls: handshake failed: {}", saved ? ErrnoText(saved) : "EOF"));
    return commerr::New(TlsErrorText("handshake failed"));
  }
}

commerr::Error Conn::Handshake() {
  if (!ssl_) return {};
  // One caller handshakes while others wait on hs_mu_ and reuse the stored outcome, so a failed
  // handshake fails every later Read and Write with the same error.
  std::lock_guard hl(hs_mu_);
  if (!hs_done_) {
    hs_err_ = DoHandshake();
    hs_done_ = true;
    if (!hs_err_) {
      tls_ready_ = true;
      hs_needed_ = false;
    }
  }
  if (hs_err_) return commerr::Trace(hs_err_);
  return {};
}

commerr::Error Conn::StartTLS(const TlsContext& tls) {
  // Plaintext that arrived behind the STARTTLS command was sent before the client could
  // know the answer; accepting it would let an attacker inject commands into the
  // encrypted session.
  rpos_ = rend_ = 0;
  if (auto e = SetupTLS(tls, true)) return commerr::Trace(e);
  return Handshake();
}

commerr::Error Conn::StartTLSClient(const TlsContext& tls, std::string_view server_name) {
  rpos_ = rend_ = 0;
  if (auto e = SetupTLS(tls, false)) return commerr::Trace(e);
  std::string name(server_name);
  bool ip = IsIPLiteral(name);
  // SNI carries host names only, so an IP literal is not sent.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(ssl_, name.c_str());
  if (tls.verify() && !name.empty()) {
    // An IP literal is matched against the certificate's IP addresses and any other name as a host
    // name; an empty name skips the check.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str())
                : SSL_set1_host(ssl_, name.c_str());
    if (ok != 1) return commerr::Trace(commerr::New(TlsErrorText("cannot set the peer name")));
  }
  return Handshake();
}

commerr::Error Conn::ServeTLS(const TlsContext& tls) {
  if (auto e = SetupTLS(tls, true)) return commerr::Trace(e);
  return {};
}

std::string Conn::TLSVersion() const {
  if (!ssl_ || !tls_ready_) return {};
  std::lock_guard lk(ssl_mu_);
  std::string v = SSL_get_version(ssl_);
  // Removes the 'v' at index 3: "TLSv1.3" becomes "TLS1.3".
  if (v.starts_with("TLSv")) v.erase(3, 1);
  return v;
}

// ---------------------------------------------------------------- deadlines

commerr::Error Conn::SetDeadline(TimePoint t) {
  if (auto e = SetReadDeadline(t)) return commerr::Trace(e);
  if (auto e = SetWriteDeadline(t)) return commerr::Trace(e);
  return {};
}

commerr::Error Conn::SetReadDeadline(TimePoint t) {
  // Only Close makes this fail; a connection both cancelled and closed reports the cancellation.
  if (IsClosed()) return commerr::Trace(StateError("set deadline"));
  read_deadline_ = ToNs(t);
  return {};
}

commerr::Error Conn::SetWriteDeadline(TimePoint t) {
  if (IsClosed()) return commerr::Trace(StateError("set deadline"));
  write_deadline_ = ToNs(t);
  return {};
}

// ---------------------------------------------------------------- reading

commerr::Result<size_t> Conn::RawRead(char* p, size_t n) {
  if (auto e = StateError("read")) return commerr::Unexpected(e);
  if (ssl_) {
    if (hs_needed_)
      if (auto e = Handshake()) return commerr::Unexpected(e);
    for (;;) {
      size_t got = 0;
      int rc, serr, saved;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_read_ex(ssl_, p, n, &got);
        if (rc == 1) return got;
        serr = SSL_get_error(ssl_, rc);
        saved = errno;
      }
      // SSL_read may need to send too, so it can wait for POLLOUT, still under the read deadline.
      if (serr == SSL_ERROR_WANT_READ || serr == SSL_ERROR_WANT_WRITE) {
        if (auto e = Wait(serr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true, "read"))
          return commerr::Unexpected(e);
        continue;
      }
      return commerr::Unexpected(TlsFailure("read", serr, saved));
    }
  }
  for (;;) {
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0) return size_t(r);
    if (r == 0) {
      // A zero read also follows our own shutdown, so closed or cancelled is reported before
      // ErrEOF.
      if (auto e = StateError("read")) return commerr::Unexpected(e);
      return commerr::Unexpected(ErrEOF);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto e = Wait(POLLIN, true, "read")) return commerr::Unexpected(e);
      continue;
    }
    return commerr::Unexpected(OpError("read", errno));
  }
}

commerr::Result<size_t> Conn::FillBuffer() {
  rpos_ = rend_ = 0;
  auto r = RawRead(rbuf_.data(), rbuf_.size());
  if (!r) return r;
  rend_ = *r;
  return *r;
}

commerr::Result<size_t> Conn::Read(std::span<char> buf) {
  if (buf.empty()) return size_t(0);
  // Checked before buffered bytes are served, so after Close or cancellation no buffered data is
  // returned.
  if (auto e = StateError("read")) return commerr::Err(e);
  if (rpos_ == rend_) {
    // An empty buffer and a request of 4096 bytes or more read straight into the caller's span; a
    // 100,000-byte ReadFull takes this path until fewer than 4096 bytes remain.
    if (buf.size() >= rbuf_.size()) {
      auto r = RawRead(buf.data(), buf.size());
      if (!r) return commerr::Err(r.error());
      return *r;
    }
    if (auto r = FillBuffer(); !r) return commerr::Err(r.error());
  }
  size_t n = std::min(buf.size(), rend_ - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

commerr::Error Conn::ReadFull(std::span<char> buf, size_t* got) {
  size_t total = 0;
  commerr::Error err;
  while (total < buf.size()) {
    auto r = Read(buf.subspan(total));
    if (!r) {
      // An end before any byte is ErrEOF and an end after some bytes is ErrUnexpectedEOF; total
      // still reports what arrived.
      err = commerr::Trace(IsEOF(r.error()) ? (total == 0 ? ErrEOF : ErrUnexpectedEOF) : r.error());
      break;
    }
    total += *r;
  }
  if (got) *got = total;
  return err;
}

commerr::Result<std::string> Conn::ReadLine(size_t limit) {
  std::string line;
  auto r = ReadUntilLF(line, limit);
  if (!r) {
    if (IsEOF(r.error()) && !line.empty()) return commerr::Err(ErrUnexpectedEOF);
    return commerr::Err(r.error());
  }
  // false means limit bytes were consumed without an LF; the rest of the line stays for the next
  // call.
  if (!*r) return commerr::Err(ErrLineTooLong);
  // Removes the LF, then at most one CR: "x\r\r\n" yields "x\r".
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

commerr::Result<bool> Conn::ReadUntilLF(std::string& out, size_t max) {
  size_t want = max;
  while (want > 0) {
    if (rpos_ == rend_) {
      if (auto e = StateError("read")) return commerr::Err(e);
      if (auto r = FillBuffer(); !r) return commerr::Err(r.error());
    }
    const char* start = rbuf_.data() + rpos_;
    // The scan stops within the allowance, so nothing past max is consumed: max 5 over "abcde\n"
    // takes five bytes, finds no LF and returns false with "\n" still buffered.
    size_t avail = std::min(rend_ - rpos_, want);
    auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = lf ? size_t(lf - start) + 1 : avail;
    out.append(start, take);
    rpos_ += take;
    want -= take;
    if (lf) return true;
  }
  return false;
}

// ---------------------------------------------------------------- writing

commerr::Error Conn::RawWrite(const char* p, size_t n) {
  while (n > 0) {
    if (auto e = StateError("write")) return e;
    if (ssl_) {
      size_t w = 0;
      int rc, serr, saved;
      {
        std::lock_guard lk(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_write_ex(ssl_, p, n, &w);
        serr = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        saved = errno;
      }
      if (rc == 1) {
        p += w;
        n -= w;
        continue;
      }
      // SSL_write may need input first, so it can wait for POLLIN, still under the write deadline.
      if (serr == SSL_ERROR_WANT_READ || serr == SSL_ERROR_WANT_WRITE) {
        if (auto e = Wait(serr == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false, "write")) return e;
        continue;
      }
      commerr::Error e = TlsFailure("write", serr, saved);
      // An end of stream while writing becomes an EPIPE error, so writers see a write failure, not
      // ErrEOF.
      if (IsEOF(e)) e = OpError("write", EPIPE);
      return e;
    }
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto e = Wait(POLLOUT, false, "write")) return e;
      continue;
    }
    return OpError("write", errno);
  }
  return {};
}

commerr::Error Conn::Write(std::string_view data) {
  if (ssl_ && hs_needed_)
    if (auto e = Handshake()) return commerr::Trace(e);
  if (auto e = RawWrite(data.data(), data.size())) return commerr::Trace(e);
  return {};
}

// ---------------------------------------------------------------- closing

bool Conn::IsClosed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

void Conn::AckNow() {
  int one = 1;
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // best effort, as stated
}

commerr::Error Conn::Close() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed)
      return commerr::Trace(commerr::Wrap(
          ErrClosed, fmt::format("{}: {}", OpText("close", local_, remote_), ErrClosed.Text())));
    state_->closed = true;
  }
  // close_notify is sent only after a successful handshake, under ssl_mu_ like every other SSL
  // call.
  if (ssl_ && tls_ready_) {
    std::lock_guard lk(ssl_mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_);  // close_notify; no wait for the peer's answer
    ERR_clear_error();
  }
  std::lock_guard lk(state_->mu);
  // The descriptor stays open until the destructor, so fd_ never refers to a reused number while
  // calls still use it.
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  return {};
}

void Conn::BindContext(const ctx::Context& c) {
  // The callback captures only a shared_ptr to FdState, so it stays valid after the Conn is
  // destroyed.
  cancel_reg_.Reset();
  bound_ = c;
  cancel_reg_ = c.OnCancel([st = state_] { st->Cancel(); });
}

}  // namespace net
