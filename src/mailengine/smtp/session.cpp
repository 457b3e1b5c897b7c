/*
 * Runs one SMTP session. Process reads a line, matches it against the command table and checks the
 * transaction's Needs flags. It then calls a handler, whose outcome error tells Engine's loop to
 * continue, quit or switch to TLS. Greeting state (HELO host, login) outlives a transaction, while
 * ResetTransaction clears the sender, the recipients, the cached local domains, the trust answer
 * and the settings view. STARTTLS clears both kinds of state. New derives the client's IP, port
 * and a random session id from the connection.
 */
#include "mailengine/smtp/session.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/ostelsettings/settings.h"
#include "logutils/logutils.h"
#include "mailengine/parsers/parsers.h"
#include "mailengine/smtp/command.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "server/listener.h"
#include "util/tls.h"

namespace mailengine::smtp {

using commerr::Err;
using commerr::Error;
using commerr::Result;

// Sentinels matched by identity through commerr::Is; their texts serve only the logs.
const Error ErrContinue = commerr::New("continue");
const Error ErrSyntaxError = commerr::New("syntax error");
const Error ErrQuit = commerr::New("quit");
const Error ErrStartTLS = commerr::New("starttls");
const Error ErrSmtpAuthOK = commerr::New("auth ok");
const Error ErrSmtpAuthFailed = commerr::New("auth failed");
const Error ErrSMTPBanned = commerr::New("smtp client ip banned");

// The Validator's answers; CmdMail and CmdRcpt pick the reply for each.
const Error ErrValidateOK = commerr::New("validate ok");
const Error ErrValidateEmptyRcpt = commerr::New("validate fail. empty rcpt");
const Error ErrValidatePathTooLong = commerr::New("validate fail. path too long");
const Error ErrValidateEmailInvalid = commerr::New("validate fail. email invalid");
const Error ErrValidateNotOpenRelay = commerr::New("validate fail. not open relay");
const Error ErrValidateRcptUnknown = commerr::New("validate fail. rcpt unknown");
const Error ErrValidateEmptyEmail = commerr::New("validate fail. empty email");
const Error ErrValidateEmailNotOwnedByUser = commerr::New("validate fail. email not owned by user");
const Error ErrValidateAuthRequired = commerr::New("validate fail. auth required");
const Error ErrValidateBlacklisted = commerr::New("validate fail. blacklisted");
const Error ErrValidateSpfFailed = commerr::New("validate fail. spf failed");
const Error ErrValidateGreylisted = commerr::New("validate fail. greylisted");
const Error ErrValidateIPDnsBlacklisted = commerr::New("validate fail. ip dns blacklisted");
const Error ErrValidateMilterScanDiscard =
    commerr::New("validate fail. milter scanner discard message");

namespace {

// The reply RFC 5321 (4.5.3.1.10) names for a path over its limits.
constexpr std::string_view kPathTooLong = "501 Path too long";

// The cast to unsigned char keeps isspace defined for bytes above 0x7f; an empty or all-space
// input gives an empty string.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Bytes 0x80 and above pass, so a UTF-8 HELO name is accepted; tabs and CR/LF are not.
bool HasControl(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

}  // namespace

// The reader caps a line at kLineLimit bytes and kLineTimeout, and the writer buffers 4096 bytes;
// both work on the plain connection until ResetAfterStartTLS rebuilds them.
Session::Session(net::Conn& conn, bool tls)
    : conn_(&conn),
      reader_(helpers::NewNetReader(kLineLimit, &conn, kLineTimeout)),
      writer_(conn, 4096),
      tls_(tls) {}

const std::vector<Session::Command>& Session::Commands() {
  // Process walks the rows in order and takes the first whose words match the line. Rows without
  // needs run in any state.
  static const std::vector<Command> table = {
      {{"quit"}, &Session::CmdQuit},
      {{"rset"}, &Session::CmdRset},
      {{"ehlo"}, &Session::CmdEhlo},
      {{"helo"}, &Session::CmdHelo},
      {{"mail", "from", ":"}, &Session::CmdMail, kNeedsHello, "503 You need HELO/EHLO first."},
      {{"rcpt", "to", ":"}, &Session::CmdRcpt, kNeedsSender, "503 You need MAIL FROM first."},
      {{"data"},
       &Session::CmdData,
       kNeedsHello | kNeedsSender | kNeedsRecipient,
       "503 Bad command sequence"},
      {{"noop"}, &Session::CmdNoop},
      {{"auth"}, &Session::CmdAuth},
      {{"starttls"}, &Session::CmdStartTLS},
  };
  return table;
}

// Example: after EHLO and MAIL with no RCPT this gives 1|2 = 3; DATA needs 7, and 3 & 7 = 3 ≠ 7,
// so DATA gets its refusal.
unsigned Session::Has() const {
  unsigned has = kNeedsNothing;
  if (helo_ehlo_got_) has |= kNeedsHello;
  if (sender_got_) has |= kNeedsSender;
  if (recipients_.Len() > 0) has |= kNeedsRecipient;
  return has;
}

// The address splits at its last colon, so "[::1]:2525" gives host "[::1]" and port 2525. The
// brackets are then stripped to "::1". A port with trailing characters or out of range becomes 0,
// and so does the port of an address without a colon, whose host is the whole string.
Result<std::unique_ptr<Session>> Session::New(const ctx::Context&, bool tls, net::Conn& conn) {
  std::unique_ptr<Session> s(new Session(conn, tls));
  const std::string& remote = conn.RemoteAddr();
  size_t colon = remote.rfind(':');
  std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
  if (colon != std::string::npos) {
    try {
      size_t used = 0;
      s->sender_port_ = std::stoi(remote.substr(colon + 1), &used);
      if (used != remote.size() - colon - 1) s->sender_port_ = 0;
    } catch (...) {
      s->sender_port_ = 0;
    }
  }
  size_t b = host.find_first_not_of("[]"), e = host.find_last_not_of("[]");
  s->sender_ip_ = b == std::string::npos ? "" : host.substr(b, e - b + 1);
  uuid_t id;
  uuid_generate_random(id);
  s->sid_.reserve(32);
  // 16 random bytes, two lowercase hex digits each, make a 32-character id.
  for (unsigned char byte : id) s->sid_ += fmt::format("{:02x}", byte);
  return s;
}

void Session::Info(std::string_view text) const { logutils::SMTPSessionInfo(sid_, text); }
void Session::Warn(std::string_view text) const { logutils::SMTPSessionWarn(sid_, text); }

// A reply that cannot be sent fails the next read too, which ends the session.
void Session::Reply(std::string_view text) { (void)helpers::SendMsg(writer_, text); }

void Session::DebugLine(const ctx::Context& c, std::string_view line, std::string_view err) const {
  journal::Debug(c, fmt::format("SMTP_LINE: {}\nERROR: {}", LoggableLine(line), err));
}

std::string Session::Trail(std::string_view to) const {
  return fmt::format("IP({}) HELO({}) FROM({}) TO({})", sender_ip_, helo_host_, sender_, to);
}

// A logged-in client counts as trusted without reading settings. A failed read is not cached, so
// the next call tries again.
Result<bool> Session::Trusted(const ctx::Context& c) const {
  if (authenticated_) return true;
  if (trusted_) return *trusted_;
  auto hosts = ctx_funcs::GetCtxParams(c)->SMTP->Access.FullAllowedHosts.Get(c);
  if (!hosts) return Err(hosts.error());
  trusted_ = std::find(hosts->begin(), hosts->end(), sender_ip_) != hosts->end();
  return *trusted_;
}

// Read through View, so the transaction's later reads of the server name reuse this one.
Error Session::Banner(const ctx::Context& c) {
  auto name = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(View(c));
  if (!name) return commerr::Trace(name.error());
  Reply(fmt::format("220 {} ESMTP", *name));
  return {};
}

// Either failed read ends the session with the unavailable reply. ssl_available_ may already be
// set when the second read fails.
Error Session::ReadConnectionSettings(const ctx::Context& c) {
  auto ssl = util::CertKeyExists(View(c));
  if (!ssl) return commerr::Trace(ssl.error());
  ssl_available_ = *ssl;
  auto need_tls = ctx_funcs::GetCtxParams(c)->Auth->NeedTLS.Get(View(c));
  if (!need_tls) return commerr::Trace(need_tls.error());
  auth_needs_tls_ = *need_tls;
  return {};
}

// Example: the first and second errors return ErrSyntaxError; the third sends both 500 and 501 and
// returns ErrQuit. RSET sets the count back to zero.
Error Session::SyntaxError() {
  Reply("500 Syntax error.");
  if (++syntax_errors_ < 3) return ErrSyntaxError;
  Reply("501 Too many syntax errors.");
  return ErrQuit;
}

// A timeout gets a 421 and ends the session, while EOF, a reset, a closed socket or a cancelled
// context end it silently. Any other read error, an overlong or blank line and an unknown command
// each count as a syntax error.
Error Session::Process(const ctx::Context& c) {
  auto line = reader_.ReadLine();
  if (!line) {
    const Error& e = line.error();
    if (net::IsTimeout(e)) {
      Reply("421 Error: timeout exceeded");
      return ErrQuit;
    }
    if (net::IsEOF(e) || net::IsClosed(e) || commerr::Is(e, net::ErrUnexpectedEOF) ||
        net::IsReset(e) || c.Done())
      return ErrQuit;
    DebugLine(c, "", e.Text());
    return SyntaxError();
  }
  std::string text(line->bytes);
  if (line->tooLong || Trim(text).empty()) return SyntaxError();
  parsers::SmtpLine parsed(text);
  for (const Command& cmd : Commands()) {
    auto params = parsed.After(cmd.words);
    if (!params) continue;
    if ((Has() & cmd.needs) != cmd.needs) {
      Reply(cmd.refusal);
      return ErrContinue;
    }
    Error out = (this->*cmd.run)(cmd.run == &Session::CmdAuth ? c : View(c), *params);
    // A handler that returned SyntaxError() has already replied and counted it, so only the line
    // is logged and the session goes on.
    if (commerr::Is(out, ErrSyntaxError)) {
      DebugLine(c, text, "syntax error");
      return ErrContinue;
    }
    return out;
  }
  DebugLine(c, text, "unknown command");
  return SyntaxError();
}

// A fresh SettingsReads makes the next transaction read every setting anew. Dropping trusted_ and
// local_domains_ makes it reread both. HELO and login stay.
void Session::ResetTransaction() {
  sender_.clear();
  recipients_ = helpers::StringSet();
  sender_got_ = false;
  local_domains_.reset();
  trusted_.reset();
  reads_ = std::make_shared<osteltypes::SettingsReads>();
}

// A failed read leaves the cache empty, so a later call retries. The pointer stays valid until
// ResetTransaction replaces the cache.
Result<const std::vector<std::string>*> Session::LocalDomains(const ctx::Context& c) {
  if (!local_domains_) {
    auto read = plugins::actions::mailstorage::GetLocalDomains(c);
    if (!read) return Err(read.error());
    local_domains_ = std::move(*read);
  }
  return &*local_domains_;
}

void Session::SetLogin(std::string auth_id, std::string master_user) {
  authenticated_ = true;
  auth_id_ = std::move(auth_id);
  master_user_ = std::move(master_user);
}

// The reader and writer are rebuilt over the connection that StartTLS switched, so no byte
// buffered in the clear survives. The client must send EHLO again and log in again. The syntax
// error count is kept.
void Session::ResetAfterStartTLS() {
  reader_.Reset(conn_);
  writer_.Reset(*conn_);
  tls_ = true;
  helo_ehlo_got_ = false;
  authenticated_ = false;
  helo_host_.clear();
  auth_id_.clear();
  master_user_.clear();
  ResetTransaction();
}

// The name is taken only after the server name is read, so a failed read leaves the session
// ungreeted. Engine then sends the unavailable reply.
Error Session::CmdHelo(const ctx::Context& c, const std::string& params) {
  std::string name = Trim(params);
  if (name.empty() || HasControl(name)) return SyntaxError();
  auto server = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  if (!server) return commerr::Trace(server.error());
  helo_host_ = name;
  helo_ehlo_got_ = true;
  Reply(fmt::format("250 {}", *server));
  return ErrContinue;
}

// AUTH is offered under TLS, or in the clear when AUTH does not need TLS; STARTTLS only in the
// clear with a certificate. Example: clear text, AUTH needing TLS and a certificate present list
// 8BITMIME, SIZE, STARTTLS, PIPELINING and SMTPUTF8 without AUTH. Only the last line uses "250 ".
Error Session::CmdEhlo(const ctx::Context& c, const std::string& params) {
  std::string name = Trim(params);
  if (name.empty() || HasControl(name)) return SyntaxError();
  auto settings = ctx_funcs::GetCtxParams(c);
  auto limit = settings->Srv->MsgSizeLimitBytes(c);
  if (!limit) return commerr::Trace(limit.error());
  auto server = settings->Srv->ServerName.Get(c);
  if (!server) return commerr::Trace(server.error());
  helo_host_ = name;
  helo_ehlo_got_ = true;
  std::string reply = fmt::format("250-{}\r\n250-8BITMIME\r\n250-SIZE {}\r\n", *server, *limit);
  if (tls_ || !auth_needs_tls_)
    reply += fmt::format("250-AUTH {}\r\n", fmt::join(AuthMechNames(), " "));
  if (!tls_ && ssl_available_) reply += "250-STARTTLS\r\n";
  reply += "250-PIPELINING\r\n250 SMTPUTF8";
  Reply(reply);
  return ErrContinue;
}

// Only the text before the first space reaches the check, so MAIL parameters are not examined. A
// path that is too long is refused and the session goes on; any other failure ends it with a 421.
Error Session::CmdMail(const ctx::Context& c, const std::string& params) {
  std::string first = params.substr(0, params.find(' '));
  Error e = Validator{}.Mail(c, first, *this);
  if (commerr::Is(e, ErrValidatePathTooLong)) {
    Reply(kPathTooLong);
    return ErrContinue;
  }
  if (!commerr::Is(e, ErrValidateOK)) {
    journal::Debug(c, e);
    Reply("421 Temporary error. Try again later");
    return ErrQuit;
  }
  Reply("250 OK");
  sender_got_ = true;
  return ErrContinue;
}

// Refusals for the address keep the session open. Only an outcome outside the listed ones ends it
// with a 421.
Error Session::CmdRcpt(const ctx::Context& c, const std::string& params) {
  Error e = Validator{}.Rcpt(c, params, *this);
  if (commerr::Is(e, ErrValidateOK)) {
    Reply("250 OK");
  } else if (commerr::Is(e, ErrValidateEmptyRcpt)) {
    Reply("501 Syntax: RCPT TO:<address>");
  } else if (commerr::Is(e, ErrValidatePathTooLong)) {
    Reply(kPathTooLong);
  } else if (commerr::Is(e, ErrValidateEmailInvalid)) {
    Reply("510 Bad address");
  } else if (commerr::Is(e, ErrValidateNotOpenRelay)) {
    Info("Trying to use us as an open relay. " + Trail(params));
    Reply("554 Not open relay");
  } else if (commerr::Is(e, ErrValidateRcptUnknown)) {
    Info("Unknown mailbox. " + Trail(params));
    Reply("550 Unknown mailbox");
  } else {
    journal::Debug(c, e);
    Reply("421 Temporary error. Try again later");
    return ErrQuit;
  }
  return ErrContinue;
}

// RSET also forgives earlier syntax errors.
Error Session::CmdRset(const ctx::Context&, const std::string&) {
  ResetTransaction();
  syntax_errors_ = 0;
  Reply("250 OK");
  return ErrContinue;
}

Error Session::CmdNoop(const ctx::Context&, const std::string&) {
  Reply("250 OK");
  return ErrContinue;
}

Error Session::CmdQuit(const ctx::Context& c, const std::string&) {
  // The client may connect again as soon as it reads the answer.
  server::ReleaseConnectionUnit(c);
  Reply("221 Goodbye");
  return ErrQuit;
}

// Without a certificate STARTTLS is not advertised and counts as an unknown command. ErrStartTLS
// makes Engine start the handshake after this 220 is flushed.
Error Session::CmdStartTLS(const ctx::Context&, const std::string&) {
  if (tls_) {
    Reply("554 TLS already active");
    return ErrContinue;
  }
  if (!ssl_available_) return SyntaxError();
  Reply("220 Ready to start TLS");
  return ErrStartTLS;
}

}  // namespace mailengine::smtp
