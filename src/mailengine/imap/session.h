// One IMAP connection's session: its state, the command loop's single pass (read a line,
// fold literals, parse, check the state, run the handler) and the reply helpers the
// handlers use. A session belongs to its connection's task and takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/buffered_writer.h"
#include "libs/net/conn.h"
#include "libs/osteltypes/imap_errors.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/parsers/imap_parser.h"

namespace mailengine::imap {

using parsers::imap_parser::ImapCmdParams;

// Handler outcomes, compared with commerr::Is.
inline const commerr::Error ErrContinue = commerr::New("continue");
inline const commerr::Error ErrLogout = commerr::New("logout");
inline const commerr::Error ErrStartTLS = commerr::New("starttls");
using osteltypes::ErrImapSyntaxError;

// The limits of a connection. Tests shorten them to milliseconds.
struct EngineParams {
  // The clock the session's life is counted on.
  std::function<net::TimePoint()> now = [] { return net::Clock::now(); };
  // Longest wait for a command line (or a literal) before the session is ended.
  std::chrono::milliseconds inactivity = std::chrono::minutes(10);
  // Life of a session from its connection, busy or not.
  std::chrono::milliseconds session = std::chrono::minutes(30);
  // Line buffer: a line is accepted when fewer bytes than this stand before its LF.
  size_t line = 4096;
  // Longest command line with its literals folded in; a literal that would pass it is
  // refused before the continuation.
  size_t literal = 64 << 10;
};

// Output buffer of a session: untagged lines of a FETCH or STORE are sent this much at a time.
inline constexpr size_t kWriteBuffer = 16384;

class Session;
// A command handler: writes its own replies and returns an outcome.
using Handler =
    std::function<commerr::Error(Session&, const ctx::Context&, const ImapCmdParams&)>;

// The command name's handler, or nullptr when the server does not serve the command.
const Handler* FindHandler(std::string_view cmd);

class Session {
 public:
  // conn must outlive the session; tls: encrypted from the start.
  static commerr::Result<std::unique_ptr<Session>> New(const ctx::Context& c, bool tls,
                                                       net::Conn& conn,
                                                       const EngineParams& params = {});

  // Writes the greeting.
  void Banner();
  // Reads, checks and runs one command line.
  commerr::Error Process(const ctx::Context& c);
  // Answers "%s BAD Error in IMAP command" and counts it; ErrLogout after "* BYE" at the
  // fifth, else ErrImapSyntaxError.
  commerr::Error SyntaxError(std::string_view tag);
  // Answers a failure on the server's side, such as a store it cannot reach now, with
  // "%s NO [UNAVAILABLE] ..." (RFC 5530): the client's command was right and may work
  // later, so it is not counted. ErrContinue.
  commerr::Error Unavailable(std::string_view tag);
  // The capability words of the present state, without "IMAP4rev1".
  std::vector<std::string> getCaps() const;
  // "IMAP4rev1" and getCaps joined by spaces.
  std::string CapabilityText() const;

  // Writes text and CR LF and flushes. A failed write ends the session at the next
  // Process, before it reads another command.
  void SendMsg(std::string_view text);
  // Writes the pieces and CR LF without flushing: the untagged lines of one command go out
  // in as few sends as the buffer allows, flushed by the next SendMsg.
  void Queue(std::initializer_list<std::string_view> pieces);
  struct Line {
    // Without the LF and the CRs before it; valid until the next read.
    std::string_view bytes;
    // The line did not fit the line limit; the start of it is in bytes.
    bool tooLong = false;
  };
  // One line under the inactivity deadline. The reader takes nothing past the line's LF,
  // so a literal or a TLS handshake that follows stays unread.
  commerr::Result<Line> ReadLine();
  // Exactly n bytes under the inactivity deadline.
  commerr::Result<std::string> ReadSize(size_t n);
  // Points the reader and the writer at conn again after it switched to TLS.
  void ResetIO();

  // Log lines "[IMAP session SID=%s] %s".
  void Info(std::string_view text) const;
  void Warn(std::string_view text) const;

  std::string Sid;
  std::string SenderIP;
  std::string authID;
  std::string masterUser;
  int64_t senderPort = 0;
  bool TLS = false;
  bool authenticated = false;
  bool sslAvailable = false;
  bool AuthNeedTLS = false;
  net::Conn* Conn = nullptr;
  std::unique_ptr<mbox::MBox> Mbox;
  int8_t syntaxErrors = 0;

 private:
  Session(net::Conn& conn, const EngineParams& params);
  // Reads the rest of an over-long line through its LF, when it is still unread.
  commerr::Error DiscardLine();
  // The outcome of a failed read of a command line.
  commerr::Error ReadFailed(const ctx::Context& c, const commerr::Error& err);
  // Keeps the first failed write for Process.
  void Sent(const commerr::Error& err);

  EngineParams params_;
  std::string line_;
  bool rest_pending_ = false;
  net::BufferedWriter writer_;
  commerr::Error write_err_;
};

// The line as the debug log shows it: the arguments of LOGIN and AUTHENTICATE replaced by
// "***".
std::string LoggedLine(std::string_view line);

}  // namespace mailengine::imap
