/*
 * Runs one SMTP session over a net::Conn. Client::New reads the greeting. Hello, or the first of
 * Extension, StartTLS, DoAuth, Mail or Quit, sends EHLO once (falling back to HELO) and keeps the
 * offered keywords and AUTH mechanisms. Every command goes through Cmd, which sets a fresh
 * deadline, writes one CRLF-terminated line and reads a possibly multi-line reply. A reply with an
 * unexpected code becomes a ReplyError that AsReply recovers through trace and wrap layers.
 * DotWriter turns message bytes into the CRLF, dot-doubled form that Data writes in 64 KiB pieces.
 * DoAuth drives a SASL exchange through an Auth object and wipes secret buffers once they are
 * sent.
 */
#include "libs/smtp/client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "libs/helpers/base64/base64.h"
#include "libs/helpers/utf8/utf8.h"

namespace smtp {

const commerr::Error ErrLineBreak = commerr::New("smtp: A line must not contain CR or LF");
const commerr::Error ErrHelloAfterOther = commerr::New("smtp: Hello called after other methods");
const commerr::Error ErrNoAuth = commerr::New("smtp: server doesn't support AUTH");
const commerr::Error ErrBadReply = commerr::New("smtp: malformed reply");

namespace {

// Carries the whole Reply so AsReply can find it with dynamic_cast; its text is the code, a space
// and the joined lines, e.g. "550 no such\nuser".
class ReplyErrorImpl : public commerr::ErrorImpl {
 public:
  explicit ReplyErrorImpl(Reply r) : r_(std::move(r)) {}
  std::string Text() const override { return fmt::format("{} {}", r_.Code, r_.Text); }
  const Reply& reply() const { return r_; }

 private:
  Reply r_;
};

// Longest reply line read; RFC 5321 allows 512 octets, servers write longer ones.
constexpr size_t kMaxReplyLine = 8192;
// Data is written in pieces of this size, each under its own deadline.
constexpr size_t kDataPiece = 64 * 1024;

// Either character alone counts, so no argument can end its own command line and start a second
// command.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// EVP_DecodeBlock counts padding as zero bytes, so the trailing '=' are subtracted afterwards:
// "YQ==" decodes to n = 3, pad = 2, leaving the single byte "a". An empty challenge gives n = 0
// and an empty string.
commerr::Result<std::string> b64decode(std::string_view s) {
  if (s.size() % 4 != 0) return commerr::Err(commerr::New("smtp: bad base64 challenge"));
  std::string out(s.size() / 4 * 3 + 1, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return commerr::Err(commerr::New("smtp: bad base64 challenge"));
  size_t pad = 0;
  // At most two '=' are counted, the most a four-character base64 group can end with.
  for (size_t i = s.size(); i > 0 && s[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class PlainAuthImpl : public Auth {
 public:
  PlainAuthImpl(std::string identity, std::string user, std::string pass, std::string host)
      : identity_(std::move(identity)),
        user_(std::move(user)),
        pass_(std::move(pass)),
        host_(std::move(host)) {}
  // Overwrites the password bytes before the string releases them; OPENSSL_cleanse is not
  // optimised away like a plain memset may be.
  ~PlainAuthImpl() override { OPENSSL_cleanse(pass_.data(), pass_.size()); }

  // The loopback test looks at the name the caller gave Client::New, not at the connected address.
  // The response is identity, NUL, user, NUL, password: "", "user", "s3cret" give
  // "\0user\0s3cret".
  commerr::Result<std::pair<std::string, std::string>> Start(const ServerInfo& s) override {
    bool loopback = s.Name == "localhost" || s.Name == "127.0.0.1" || s.Name == "::1";
    if (!s.TLS && !loopback) return commerr::Err(commerr::New("unencrypted connection"));
    if (s.Name != host_) return commerr::Err(commerr::New("wrong host name"));
    std::string resp = identity_;
    resp += '\0';
    resp += user_;
    resp += '\0';
    resp += pass_;
    return std::pair<std::string, std::string>{"PLAIN", std::move(resp)};
  }
  // PLAIN has no challenge round, so any 334 is refused; the final 235 gets an empty optional,
  // which ends DoAuth with success.
  commerr::Result<std::optional<std::string>> Next(std::string_view, bool more) override {
    if (more) return commerr::Err(commerr::New("unexpected server challenge"));
    return std::optional<std::string>();
  }

 private:
  std::string identity_, user_, pass_, host_;
};

}  // namespace

commerr::Error ReplyError(Reply r) {
  return commerr::Error(std::make_shared<ReplyErrorImpl>(std::move(r)));
}

// Peels trace layers with UnTrace and other layers with Unwrap until it meets a ReplyErrorImpl or
// an empty error.
std::optional<Reply> AsReply(const commerr::Error& err) {
  commerr::Error e = err;
  while (e) {
    if (commerr::IsTracedError(e)) {
      commerr::Error inner = commerr::UnTrace(e);
      // UnTrace returning the same error would otherwise loop forever.
      if (inner == e) break;
      e = inner;
      continue;
    }
    if (auto* r = dynamic_cast<const ReplyErrorImpl*>(e.impl())) return r->reply();
    e = e.impl()->Unwrap();
  }
  return std::nullopt;
}

// Accepts exactly three digits, the first 1 to 5, optionally followed by a space or hyphen and
// text. "250-SIZE 10" gives 250, More, "SIZE 10". "221" gives empty text. "2500", "650 no" and
// "050 no" are refused. Text views the input, so it lives only as long as `line`.
commerr::Result<ReplyLine> ParseReplyLine(std::string_view line) {
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    // The {:.64} format cuts the quoted line to 64 characters.
    return commerr::Err(
        commerr::Wrap(ErrBadReply, fmt::format("{}: {:.64}", ErrBadReply.Text(), line)));
  }
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    char ch = line[i];
    if (ch < '0' || ch > '9' || (i == 0 && (ch < '1' || ch > '5'))) {
      return commerr::Err(
          commerr::Wrap(ErrBadReply, fmt::format("{}: {:.64}", ErrBadReply.Text(), line)));
    }
    code = code * 10 + (ch - '0');
  }
  ReplyLine out;
  out.Code = code;
  out.More = line.size() > 3 && line[3] == '-';
  out.Text = line.size() > 4 ? line.substr(4) : std::string_view();
  return out;
}

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string user, std::string pass,
                                std::string host) {
  return std::make_unique<PlainAuthImpl>(std::move(identity), std::move(user), std::move(pass),
                                         std::move(host));
}

// A CR is held in pending_cr_ until the next byte shows whether an LF follows, so a CR LF split
// across two calls is one line end. Every line end is written as CR LF and marks a line start,
// where a dot is doubled: "x\r.\ry" becomes "x\r\n..\r\ny".
std::string DotWriter::Feed(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 32 + 4);
  for (char ch : chunk) {
    if (pending_cr_) {
      pending_cr_ = false;
      out += "\r\n";
      line_start_ = true;
      if (ch == '\n') continue;
    }
    if (ch == '\r') {
      pending_cr_ = true;
      continue;
    }
    if (ch == '\n') {
      out += "\r\n";
      line_start_ = true;
      continue;
    }
    if (line_start_ && ch == '.') out += '.';
    line_start_ = false;
    out += ch;
  }
  return out;
}

// An empty message leaves line_start_ true and yields only ".\r\n"; "a" yields "\r\n.\r\n".
std::string DotWriter::Finish() {
  std::string out;
  if (pending_cr_) {
    pending_cr_ = false;
    out += "\r\n";
    line_start_ = true;
  }
  if (!line_start_) out += "\r\n";
  out += ".\r\n";
  return out;
}

Client::~Client() = default;

commerr::Result<std::unique_ptr<Client>> Client::New(std::unique_ptr<net::Conn> conn,
                                                     std::string host,
                                                     std::chrono::milliseconds timeout) {
  // The constructor is private, hence new rather than make_unique; an empty line makes Cmd only
  // read the 220 greeting.
  std::unique_ptr<Client> c(new Client(std::move(conn), std::move(host), timeout));
  auto r = c->Cmd(220, "");
  if (!r) {
    c->Close();
    return commerr::Err(r.error());
  }
  return c;
}

// Each call sets a new absolute deadline, so earlier steps do not use up the next one's time. A
// timeout of zero or less means no deadline.
commerr::Error Client::Bound() {
  return conn_->SetDeadline(timeout_.count() > 0 ? net::Clock::now() + timeout_ : net::kNoDeadline);
}

// Lines of one reply are joined with LF and must all carry the same code.
commerr::Result<Reply> Client::ReadReply(int expect) {
  Reply r;
  for (bool first = true;; first = false) {
    auto line = conn_->ReadLine(kMaxReplyLine);
    if (!line) return commerr::Err(line.error());
    auto p = ParseReplyLine(*line);
    if (!p) return commerr::Err(p.error());
    if (!first && p->Code != r.Code) {
      return commerr::Err(commerr::Wrap(ErrBadReply, "smtp: reply lines of different codes"));
    }
    if (!first) r.Text += '\n';
    r.Code = p->Code;
    r.Text.append(p->Text);
    if (!p->More) break;
  }
  // expect 0 takes any code; three digits must match exactly; two digits match their ten codes, so
  // 25 takes 250 and 251.
  bool ok = expect == 0 || (expect >= 100 ? r.Code == expect : r.Code / 10 == expect);
  if (!ok) return commerr::Err(ReplyError(r));
  return r;
}

commerr::Result<Reply> Client::Cmd(int expect, std::string_view line) {
  if (auto e = Bound()) return commerr::Err(e);
  if (!line.empty()) {
    if (auto e = conn_->Write(std::string(line) + "\r\n")) return commerr::Err(e);
  }
  return ReadReply(expect);
}

// The first reply line is the server's greeting and is skipped. Each other line splits at its
// first space into an upper-cased keyword and its parameter. "peer\nAUTH PLAIN LOGIN" gives ext
// {"AUTH": "PLAIN LOGIN"} and auth_ {PLAIN, LOGIN}; mechanism names keep the server's case.
commerr::Error Client::Ehlo() {
  auto r = Cmd(250, "EHLO " + local_name_);
  if (!r) return commerr::Trace(r.error());
  std::map<std::string, std::string> ext;
  auth_.clear();
  std::string_view rest = r->Text;
  bool first = true;
  while (!rest.empty() || first) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (first) {
      first = false;
      continue;
    }
    size_t sp = line.find(' ');
    std::string key = helpers::utf8::AsciiUpper(line.substr(0, sp));
    std::string param = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    if (key == "AUTH") {
      std::string_view ps = param;
      while (!ps.empty()) {
        size_t s = ps.find(' ');
        // An empty token from doubled spaces is skipped.
        if (s != 0) auth_.emplace_back(ps.substr(0, s));
        ps = s == std::string_view::npos ? std::string_view() : ps.substr(s + 1);
      }
    }
    ext[key] = std::move(param);
  }
  // ext_ is replaced only after a successful EHLO, while auth_ was already cleared above.
  ext_ = std::move(ext);
  return {};
}

commerr::Error Client::Hello(std::string_view local_name) {
  // The check comes before did_hello_ is read, so a refused name leaves Hello callable.
  if (hasLineBreak(local_name)) return commerr::Trace(ErrLineBreak);
  if (did_hello_) return commerr::Trace(ErrHelloAfterOther);
  local_name_ = std::string(local_name);
  return EnsureHello();
}

// Runs the greeting once and keeps its error in hello_error_, so every later call returns the same
// failure. After an EHLO failure, ext_ stays empty, so Extension reports nothing and Mail adds no
// parameters.
commerr::Error Client::EnsureHello() {
  if (did_hello_) return hello_error_;
  did_hello_ = true;
  if (Ehlo()) {
    ext_.reset();
    auth_.clear();
    auto r = Cmd(250, "HELO " + local_name_);
    if (!r) hello_error_ = commerr::Trace(r.error());
  }
  return hello_error_;
}

std::pair<bool, std::string> Client::Extension(std::string_view name) {
  // Reports nothing when the greeting failed or HELO was used.
  if (EnsureHello() || !ext_) return {false, ""};
  auto it = ext_->find(helpers::utf8::AsciiUpper(name));
  if (it == ext_->end()) return {false, ""};
  return {true, it->second};
}

// Bound runs again before the handshake so the handshake has a full timeout of its own. EHLO is
// repeated because the extensions offered before TLS no longer apply. server_name goes only to the
// handshake; authentication still sees the name given to New.
commerr::Error Client::StartTLS(const net::TlsContext& tls, std::string_view server_name) {
  if (auto e = EnsureHello()) return commerr::Trace(e);
  if (auto r = Cmd(220, "STARTTLS"); !r) return commerr::Trace(r.error());
  if (auto e = Bound()) return commerr::Trace(e);
  if (auto e = conn_->StartTLSClient(tls, server_name)) return commerr::Trace(e);
  return commerr::Trace(Ehlo());
}

commerr::Error Client::DoAuth(Auth& a) {
  if (auto e = EnsureHello()) return commerr::Trace(e);
  // The name is the one given to New, TLS is the connection's current state, and the mechanisms
  // come from the latest EHLO.
  ServerInfo info{server_name_, conn_->IsTLS(), auth_};
  auto start = a.Start(info);
  if (!start) {
    (void)Quit();  // the failure that ends the session is start's
    return commerr::Trace(start.error());
  }
  std::string line =
      fmt::format("AUTH {} {}", start->first, helpers::base64::Encode(start->second));
  // The initial response is wiped once encoded, and the line after it is sent. An empty initial
  // response would leave "AUTH X ", so trailing spaces are trimmed.
  OPENSSL_cleanse(start->second.data(), start->second.size());
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // Cancelling and quitting only tidy up: the failure that ends the session is e.
  auto fail = [&](commerr::Error e) {
    (void)Cmd(501, "*");
    (void)Quit();
    return commerr::Trace(e);
  };
  // Cmd(0) takes any code. A 334 carries a base64 challenge, passed with more = true. A 235
  // carries the final text, passed with more = false. Any other code cancels with "*" and quits.
  for (;;) {
    auto r = Cmd(0, line);
    OPENSSL_cleanse(line.data(), line.size());
    // A read, write or syntax failure returns here, without the cancel and QUIT that fail sends.
    if (!r) return commerr::Trace(r.error());
    commerr::Result<std::optional<std::string>> resp = std::optional<std::string>();
    if (r->Code == 334) {
      auto ch = b64decode(r->Text);
      if (!ch) return fail(ch.error());
      resp = a.Next(*ch, true);
    } else if (r->Code == 235) {
      resp = a.Next(r->Text, false);
    } else {
      return fail(ReplyError(*r));
    }
    if (!resp) return fail(resp.error());
    // No further response ends the exchange successfully; a string is sent base64-encoded as the
    // next line.
    if (!*resp) return {};
    line = helpers::base64::Encode(**resp);
  }
}

commerr::Error Client::Mail(std::string_view from) {
  if (hasLineBreak(from)) return commerr::Trace(ErrLineBreak);
  if (auto e = EnsureHello()) return commerr::Trace(e);
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (Extension("8BITMIME").first) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8").first) line += " SMTPUTF8";
  auto r = Cmd(250, line);
  return r ? commerr::Error() : commerr::Trace(r.error());
}

commerr::Error Client::Rcpt(std::string_view to) {
  if (hasLineBreak(to)) return commerr::Trace(ErrLineBreak);
  // Two digits take 250 and 251 ("will forward") alike.
  auto r = Cmd(25, fmt::format("RCPT TO:<{}>", to));
  return r ? commerr::Error() : commerr::Trace(r.error());
}

// The message goes out in 64 KiB slices through one DotWriter, each slice with its own deadline. A
// 1 MiB message read by the peer at 16 KiB per 20 ms thus passes a 300 ms timeout.
commerr::Result<std::string> Client::Data(std::string_view message) {
  if (auto r = Cmd(354, "DATA"); !r) return commerr::Err(r.error());
  DotWriter w;
  for (size_t at = 0; at < message.size(); at += kDataPiece) {
    std::string piece = w.Feed(message.substr(at, kDataPiece));
    if (auto e = Bound()) return commerr::Err(e);
    if (auto e = conn_->Write(piece)) return commerr::Err(e);
  }
  std::string tail = w.Finish();
  // The end of data may take the peer a while (filters); its reply gets the full timeout.
  auto r = Cmd(250, std::string_view(tail).substr(0, tail.size() - 2));
  if (!r) return commerr::Err(r.error());
  return std::move(r->Text);
}

commerr::Error Client::Quit() {
  // When the greeting failed, its error is returned and neither QUIT nor Close runs.
  if (auto e = EnsureHello()) return commerr::Trace(e);
  auto r = Cmd(221, "QUIT");
  // The connection is closed whether or not the reply was 221.
  Close();
  return r ? commerr::Error() : commerr::Trace(r.error());
}

commerr::Error Client::Close() {
  // Repeated calls return no error once the connection is closed.
  if (conn_->IsClosed()) return {};
  return conn_->Close();
}

}  // namespace smtp
