#include "mailengine/imap/session.h"

#include <uuid/uuid.h>

#include <charconv>

#include "libs/helpers/net_reader.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "logutils/logutils.h"
#include "mailengine/imap/handlers.h"
#include "mailengine/parsers/parser_tools.h"
#include "mailengine/parsers/parsers.h"
#include "util/tls.h"

namespace mailengine::imap {

using parsers::parser_tools::IsSpace;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The words of a line split at white space, at most n of them.
std::vector<std::string_view> Words(std::string_view line, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < n) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The lower-case command word of a line (the word after the tag and an optional UID).
std::string CommandWord(std::string_view line) {
  auto w = Words(line, 3);
  if (w.size() < 2) return {};
  std::string word = helpers::utf8::AsciiLower(w[1]);
  if (word == "uid" && w.size() == 3) word = helpers::utf8::AsciiLower(w[2]);
  return word;
}

// The digits of a literal marker that ends the line outside quoted strings, or empty.
std::string LiteralAtEnd(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return {};
  size_t open = line.size() - 2;
  while (open > 0 && line[open] >= '0' && line[open] <= '9') --open;
  if (line[open] != '{' || open == line.size() - 2) return {};
  bool quoted = false, escaped = false;
  for (size_t i = 0; i < open; ++i) {
    char ch = line[i];
    if (!quoted) {
      quoted = ch == '"';
    } else if (escaped) {
      escaped = false;
    } else if (ch == '\\') {
      escaped = true;
    } else if (ch == '"') {
      quoted = false;
    }
  }
  if (quoted) return {};
  return std::string(line.substr(open + 1, line.size() - open - 2));
}

// Literal bytes as a quoted string that the parser gives back unchanged.
std::string Quoted(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (char ch : bytes) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

template <size_t N>
bool IsIn(std::string_view cmd, const std::string_view (&list)[N]) {
  for (auto c : list)
    if (c == cmd) return true;
  return false;
}

constexpr std::string_view imapNoauthCommands[] = {"login", "authenticate"};
constexpr std::string_view imapAuthCommands[] = {
    "append", "create", "delete",    "examine",     "list",     "lsub",         "rename",
    "select", "status", "subscribe", "unsubscribe", "getquota", "getquotaroot", "namespace"};
constexpr std::string_view imapNottlsCommands[] = {"starttls"};
constexpr std::string_view imapSelectCommands[] = {"check", "close", "expunge", "copy",
                                                   "fetch", "store", "search"};

std::string NewSid() {
  uuid_t id;
  uuid_generate_random(id);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : id) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

}  // namespace

std::string LoggedLine(std::string_view line) {
  std::string word = CommandWord(line);
  if (word != "login" && word != "authenticate") return std::string(line);
  // Keep the tag, an optional UID and the command word; hide the rest.
  auto w = Words(line, 3);
  size_t keep = helpers::utf8::AsciiLower(w[1]) == "uid" ? 3 : 2;
  std::string out;
  for (size_t i = 0; i < keep && i < w.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(w[i]);
  }
  return out + " ***";
}

Session::Session(net::Conn& conn, const EngineParams& params)
    : Conn(&conn), params_(params), writer_(conn, kWriteBuffer) {}

commerr::Result<std::unique_ptr<Session>> Session::New(const ctx::Context& c, bool tls,
                                                       net::Conn& conn,
                                                       const EngineParams& params) {
  auto ssl = util::CertKeyExists(c);
  if (!ssl) return commerr::Err(commerr::Trace(ssl.error()));
  std::unique_ptr<Session> s(new Session(conn, params));
  const std::string& remote = conn.RemoteAddr();
  size_t colon = remote.rfind(':');
  std::string_view ip = colon == std::string::npos ? std::string_view(remote)
                                                   : std::string_view(remote).substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  s->SenderIP = std::string(ip);
  if (colon != std::string::npos) {
    std::string_view port = std::string_view(remote).substr(colon + 1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec == std::errc() && end == port.data() + port.size()) s->senderPort = v;
  }
  s->sslAvailable = *ssl;
  s->TLS = tls;
  s->Sid = NewSid();
  return s;
}

std::vector<std::string> Session::getCaps() const {
  std::vector<std::string> caps = {"ID"};
  if (authenticated) {
    caps.push_back("QUOTA");
    caps.push_back("NAMESPACE");
  }
  if (TLS) {
    if (!authenticated)
      for (const auto& m : AuthMechNames()) caps.push_back("AUTH=" + m);
  } else {
    if (sslAvailable) caps.push_back("STARTTLS");
    if (AuthNeedTLS) caps.push_back("LOGINDISABLED");
  }
  return caps;
}

std::string Session::CapabilityText() const {
  std::string out = "IMAP4rev1";
  for (const auto& w : getCaps()) out += " " + w;
  return out;
}

void Session::Banner() { SendMsg("* OK [CAPABILITY " + CapabilityText() + "]"); }

void Session::SendMsg(std::string_view text) {
  // Fails only after Close, and then so does the write.
  (void)Conn->SetWriteDeadline(net::Clock::now() + params_.inactivity);
  Sent(helpers::SendMsg(writer_, text));
}

void Session::Queue(std::initializer_list<std::string_view> pieces) {
  // Fails only after Close, and then so does the write.
  (void)Conn->SetWriteDeadline(net::Clock::now() + params_.inactivity);
  size_t total = 2;
  for (std::string_view p : pieces) total += p.size();
  if (total <= kWriteBuffer) {
    for (std::string_view p : pieces) Sent(writer_.Write(p));
    Sent(writer_.Write("\r\n"));
    return;
  }
  // A line larger than the buffer (a message body) goes out whole in one send rather than
  // as its small pieces around one large one.
  std::string line;
  line.reserve(total);
  for (std::string_view p : pieces) line.append(p);
  line.append("\r\n");
  Sent(writer_.Write(line));
}

void Session::Sent(const commerr::Error& err) {
  if (err && !write_err_) write_err_ = err;
}

commerr::Result<Session::Line> Session::ReadLine() {
  if (auto e = Conn->SetReadDeadline(net::Clock::now() + params_.inactivity))
    return commerr::Err(e);
  line_.clear();
  rest_pending_ = false;
  // One byte beyond the limit is taken: an LF there still makes the line too long.
  auto r = Conn->ReadUntilLF(line_, params_.line + 1);
  if (!r) return commerr::Err(r.error());
  if (*r && line_.size() <= params_.line) {
    line_.pop_back();
    while (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return Line{line_, false};
  }
  rest_pending_ = !*r;
  line_.resize(params_.line);
  return Line{line_, true};
}

commerr::Result<std::string> Session::ReadSize(size_t n) {
  if (auto e = Conn->SetReadDeadline(net::Clock::now() + params_.inactivity))
    return commerr::Err(e);
  std::string out(n, '\0');
  if (auto e = Conn->ReadFull(out)) return commerr::Err(e);
  // The line end after a literal often comes in a write of its own, which the client
  // sends only once the literal is acknowledged.
  Conn->AckNow();
  return out;
}

void Session::ResetIO() {
  line_.clear();
  rest_pending_ = false;
  writer_.Reset(*Conn);
  write_err_ = {};
}

void Session::Info(std::string_view text) const { logutils::IMAPSessionInfo(Sid, text); }
void Session::Warn(std::string_view text) const { logutils::IMAPSessionWarn(Sid, text); }

commerr::Error Session::SyntaxError(std::string_view tag) {
  SendMsg(std::string(tag) + " BAD Error in IMAP command");
  if (syntaxErrors < 127) ++syntaxErrors;
  if (syntaxErrors < 5) return ErrImapSyntaxError;
  SendMsg("* BYE Too many invalid IMAP commands");
  return ErrLogout;
}

commerr::Error Session::Unavailable(std::string_view tag) {
  SendMsg(std::string(tag) + " NO [UNAVAILABLE] Service is currently unavailable. Try again later");
  return ErrContinue;
}

commerr::Error Session::DiscardLine() {
  std::string scratch;
  while (rest_pending_) {
    if (auto e = Conn->SetReadDeadline(net::Clock::now() + params_.inactivity)) return e;
    scratch.clear();
    auto r = Conn->ReadUntilLF(scratch, 4096);
    if (!r) return r.error();
    rest_pending_ = !*r;
  }
  return {};
}

commerr::Error Session::ReadFailed(const ctx::Context& c, const commerr::Error& err) {
  if (c.Done() || net::IsEOF(err) || commerr::Is(err, net::ErrUnexpectedEOF) ||
      net::IsClosed(err) || net::IsReset(err))
    return ErrLogout;
  if (net::IsTimeout(err)) {
    SendMsg("* BYE Disconnected for inactivity.");
    return ErrLogout;
  }
  journal::Debug(c, "IMAP_LINE: \nERROR: " + err.Text());
  return SyntaxError("*");
}

commerr::Error Session::Process(const ctx::Context& c) {
  // A reply that could not be sent ends the session before it runs anything more: the
  // client would never learn the outcome, and a write that timed out leaves the socket
  // readable, so the reads alone would not notice.
  if (write_err_) {
    journal::Debug(c, write_err_);
    return ErrLogout;
  }
  auto first = ReadLine();
  if (!first) return ReadFailed(c, first.error());
  if (first->tooLong) {
    if (auto e = DiscardLine()) return ReadFailed(c, e);
    return SyntaxError("*");
  }
  std::string line(Trim(first->bytes));
  if (line.empty()) return SyntaxError("*");

  // Synchronising literals: a line that ends in "{n}" gets the continuation, the n bytes
  // join it as a quoted string and the rest of the command follows on the next line.
  // APPEND reads the message literal itself, so its line is folded only while it does not
  // parse yet (a mailbox name sent as a literal).
  std::string word = CommandWord(line);
  for (std::string digits = LiteralAtEnd(line); !digits.empty(); digits = LiteralAtEnd(line)) {
    if (word == "append" && parsers::ImapInput(line)) break;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || n > params_.literal || line.size() + n > params_.literal) {
      journal::Debug(c, "IMAP_LINE: " + LoggedLine(line) + "\nERROR: literal too big");
      return SyntaxError(parsers::ReadableTag(line));
    }
    line.resize(line.size() - digits.size() - 2);
    SendMsg("+");
    auto data = ReadSize(size_t(n));
    if (!data) return ReadFailed(c, data.error());
    line += " " + Quoted(*data);
    auto rest = ReadLine();
    if (!rest) return ReadFailed(c, rest.error());
    if (rest->tooLong) {
      if (auto e = DiscardLine()) return ReadFailed(c, e);
      return SyntaxError(parsers::ReadableTag(line));
    }
    line += " ";
    line += Trim(rest->bytes);
    while (!line.empty() && IsSpace(line.back())) line.pop_back();
  }

  auto p = parsers::ImapInput(line);
  if (!p) {
    journal::Debug(c, "IMAP_LINE: " + LoggedLine(line) + "\nERROR: syntax error");
    return SyntaxError(parsers::ReadableTag(line));
  }
  const std::string& tag = p->Get("tag");
  // Replies repeat the tag, so only a well-formed one is taken.
  if (parsers::ReadableTag(line) != tag) return SyntaxError("*");
  const std::string& cmd = p->Cmd;
  if ((authenticated && IsIn(cmd, imapNoauthCommands)) ||
      (!authenticated && IsIn(cmd, imapAuthCommands)) || (TLS && IsIn(cmd, imapNottlsCommands)))
    return SyntaxError(tag);
  if (IsIn(cmd, imapSelectCommands) && (!Mbox || !Mbox->Selected())) {
    SendMsg(tag + " NO mailbox selected");
    return ErrContinue;
  }
  const Handler* handler = FindHandler(cmd);
  if (!handler) {
    journal::Debug(c, "IMAP_LINE: " + LoggedLine(line) + "\nERROR: command not served");
    return SyntaxError(tag);
  }
  commerr::Error out = (*handler)(*this, c, *p);
  if (commerr::Is(out, ErrImapSyntaxError)) {
    journal::Debug(c, "IMAP_LINE: " + LoggedLine(line) + "\nERROR: " + out.Text());
    return ErrContinue;
  }
  return out;
}

}  // namespace mailengine::imap
