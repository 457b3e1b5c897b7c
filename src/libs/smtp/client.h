// The client side of SMTP (RFC 5321) for remote delivery: greeting, STARTTLS, AUTH PLAIN,
// envelope, data and QUIT over one net::Conn. It dials nobody and retries nothing; the
// caller chooses the server. Each command with its reply, and each stretch of data written,
// is bounded by the client's timeout, so a slow but moving peer is served and a silent one
// is not.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/net/conn.h"
#include "libs/net/tls.h"

namespace smtp {

// "smtp: A line must not contain CR or LF"
extern const commerr::Error ErrLineBreak;
// "smtp: Hello called after other methods"
extern const commerr::Error ErrHelloAfterOther;
// "smtp: server doesn't support AUTH"
extern const commerr::Error ErrNoAuth;
// A reply line that is not "ddd", "ddd text" or "ddd-text", or a reply that changes its code.
extern const commerr::Error ErrBadReply;

// A reply with a code other than the one expected. Its text is the code, a space and the
// reply's text (lines joined by LF).
struct Reply {
  int Code = 0;
  std::string Text;
};
commerr::Error ReplyError(Reply r);
// The reply an error is or wraps.
std::optional<Reply> AsReply(const commerr::Error& err);

// One reply line split into code, continuation mark and text.
struct ReplyLine {
  int Code = 0;
  bool More = false;
  std::string_view Text;
};
commerr::Result<ReplyLine> ParseReplyLine(std::string_view line);

struct ServerInfo {
  std::string Name;
  bool TLS = false;
  std::vector<std::string> Auth;
};

// A SASL mechanism.
class Auth {
 public:
  virtual ~Auth() = default;
  // The mechanism's name and initial response.
  virtual commerr::Result<std::pair<std::string, std::string>> Start(const ServerInfo& s) = 0;
  // The response to a challenge; none ends the exchange.
  virtual commerr::Result<std::optional<std::string>> Next(std::string_view challenge,
                                                           bool more) = 0;
};
// PLAIN: refused over plaintext unless the server is the loopback host, and for a server
// other than `host`.
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string user, std::string pass,
                                std::string host);

// Turns message bytes into DATA bytes: bare LF and bare CR alike become CR LF (so the peer
// can see no end of data but ours) and a leading "." on a line is doubled.
class DotWriter {
 public:
  std::string Feed(std::string_view chunk);
  // What ends the data: a pending line end, CR LF when the message did not end in one, ".".
  std::string Finish();

 private:
  bool pending_cr_ = false;
  bool line_start_ = true;
};

class Client {
 public:
  // Reads the 220 greeting; on failure the connection is closed. `host` is the server's
  // name as the caller knows it (given to authentication).
  static commerr::Result<std::unique_ptr<Client>> New(std::unique_ptr<net::Conn> conn,
                                                      std::string host,
                                                      std::chrono::milliseconds timeout);
  ~Client();

  commerr::Error Hello(std::string_view local_name);
  // Whether the server offered the keyword (any case), and its parameter text.
  std::pair<bool, std::string> Extension(std::string_view name);
  // STARTTLS, the handshake with `server_name`, then EHLO again.
  commerr::Error StartTLS(const net::TlsContext& tls, std::string_view server_name);
  commerr::Error DoAuth(Auth& a);
  commerr::Error Mail(std::string_view from);
  commerr::Error Rcpt(std::string_view to);
  // DATA, the message through a DotWriter, the end of data; the text of the 250 reply.
  commerr::Result<std::string> Data(std::string_view message);
  commerr::Error Quit();
  commerr::Error Close();
  bool IsTLS() const { return conn_->IsTLS(); }

  // The reply of a command line (empty: read only), checked against `expect`: three digits
  // must match, two match their ten codes, 0 takes any.
  commerr::Result<Reply> Cmd(int expect, std::string_view line);

 private:
  Client(std::unique_ptr<net::Conn> conn, std::string host, std::chrono::milliseconds timeout)
      : conn_(std::move(conn)), server_name_(std::move(host)), timeout_(timeout) {}
  commerr::Result<Reply> ReadReply(int expect);
  commerr::Error Bound();
  commerr::Error EnsureHello();
  commerr::Error Ehlo();

  std::unique_ptr<net::Conn> conn_;
  std::string server_name_;
  std::chrono::milliseconds timeout_;
  std::optional<std::map<std::string, std::string>> ext_;
  std::vector<std::string> auth_;
  std::string local_name_ = "localhost";
  bool did_hello_ = false;
  commerr::Error hello_error_;
};

}  // namespace smtp
