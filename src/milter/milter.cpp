/*
 * Speaks the client side of the milter protocol over one TCP connection per message. CheckMsg
 * dials the filter, negotiates options, then sends connect, HELO, sender, each recipient, each
 * header, end of headers and the body chunks, all through one step helper. It then collects
 * modification packets until a final reply arrives. Conn owns the socket and a receive buffer that
 * ParsePacket drains one packet at a time, so bytes read past one packet stay for the next Read.
 * Split turns the raw message into header fields and body before the steps start, and every dial,
 * read and write waits at most the configured timeout.
 */
#include "milter/milter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <libmilter/mfdef.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/journal/journal.h"

namespace milter {
namespace {

// Larger than any packet a filter needs (a body chunk is at most 64 KiB).
constexpr uint32_t kMaxPacket = 1 << 20;
// All changes of one message together.
constexpr size_t kMaxChanges = 64u << 20;
// Body data goes out in chunks of this size; a body of 150000 bytes is sent as 65535, 65535 and
// 18930 bytes.
constexpr size_t kBodyChunk = 65535;

// Add header, change body, add and remove recipient, change header (the action flags
// 0x01, 0x02, 0x04, 0x08 and 0x10 of the filter interface).
constexpr uint32_t kActions = 0x01 | 0x02 | 0x04 | 0x08 | 0x10;
// The steps a filter may switch off or answer without reply; the client honours them all.
constexpr uint32_t kProtocol = SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOMAIL | SMFIP_NORCPT |
                               SMFIP_NOBODY | SMFIP_NOHDRS | SMFIP_NOEOH | SMFIP_NR_HDR |
                               SMFIP_NOUNKNOWN | SMFIP_NODATA | SMFIP_SKIP | SMFIP_NR_CONN |
                               SMFIP_NR_HELO | SMFIP_NR_MAIL | SMFIP_NR_RCPT | SMFIP_NR_DATA |
                               SMFIP_NR_UNKN | SMFIP_NR_EOH | SMFIP_NR_BODY;

// Wrapped with details for a bad packet length, a bad negotiation, a version that is too old or
// too many changes.
const commerr::Error ErrProtocol = commerr::New("milter protocol error");
const commerr::Error ErrNotAcceptReject = commerr::New("not accept/reject response");

// Reads the first four bytes of s as a big-endian number, so s must hold at least four bytes. Each
// byte goes through unsigned char first so bytes above 0x7f do not sign-extend; the bytes 0, 0, 1,
// 2 give 258.
uint32_t Be32(std::string_view s) {
  auto u = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Appends v as four big-endian bytes, the inverse of Be32; 258 appends the bytes 0, 0, 1, 2.
void PutBe32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Splits data into its NUL-terminated strings.
std::vector<std::string> Strings(std::string_view data) {
  std::vector<std::string> out;
  while (!data.empty()) {
    // A trailing piece without a NUL is kept as a last string, so "a\0b" yields "a" and "b", just
    // as "a\0b\0" does. An empty string between two NULs is kept, but nothing is added after a
    // final NUL.
    size_t z = data.find('\0');
    out.emplace_back(data.substr(0, z));
    if (z == std::string_view::npos) break;
    data.remove_prefix(z + 1);
  }
  return out;
}

// Owns one non-blocking socket to the filter and a buffer of received bytes not yet parsed. Dial
// must succeed before Local, Send or Read, and the destructor closes the socket.
class Conn {
 public:
  // The timeout is the poll limit in milliseconds; a negative value also becomes -1, which poll
  // takes as no limit.
  explicit Conn(std::chrono::milliseconds t) : timeout_(static_cast<int>(t.count())) {
    if (timeout_ <= 0) timeout_ = -1;  // 0: no limit
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  commerr::Error Dial(const std::string& hostport) {
    size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return commerr::New("milter address needs host:port");
    std::string host = hostport.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    int port = 0;
    // The range check runs after each digit, so "70000" fails once the fifth digit takes the value
    // past 65535, and any non-digit fails at once.
    for (char ch : hostport.substr(colon + 1)) {
      if (ch < '0' || ch > '9' || (port = port * 10 + (ch - '0')) > 65535)
        return commerr::New("bad milter port");
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *v6;
    } else {
      return commerr::New(fmt::format("milter host is no address: {}", host));
    }
    // If a later step fails, the descriptor stays in fd_ and the destructor closes it.
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return commerr::New(std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      if (errno != EINPROGRESS) return commerr::New(fmt::format("dial: {}", std::strerror(errno)));
      if (auto err = Wait(POLLOUT)) return err;
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      if (soerr) return commerr::New(fmt::format("dial: {}", std::strerror(soerr)));
    }
    return {};
  }

  // The local address and port of the connection.
  std::pair<std::string, uint16_t> Local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    char buf[INET6_ADDRSTRLEN] = {};
    // Only IPv6 is told apart; anything else is read as IPv4.
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return {buf, ntohs(a->sin6_port)};
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }

  // Frames one packet as a four-byte big-endian length, then the command byte, then the data; the
  // length counts the command byte plus the data, so a HELO with data "mx\0" goes out with length
  // 4. Partial sends continue from the offset reached. EAGAIN, EINTR or a zero-byte send wait for
  // writability within the timeout, and MSG_NOSIGNAL turns a closed peer into an error instead of
  // SIGPIPE.
  commerr::Error Send(char cmd, std::string_view data) {
    std::string pkt;
    PutBe32(pkt, static_cast<uint32_t>(data.size() + 1));
    pkt += cmd;
    pkt.append(data);
    size_t off = 0;
    while (off < pkt.size()) {
      ssize_t n = ::send(fd_, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        return commerr::New(fmt::format("write: {}", std::strerror(errno)));
      if (auto err = Wait(POLLOUT)) return err;
    }
    return {};
  }

  // Parses the bytes already buffered before reading, so a second packet that arrived with the
  // first is returned without waiting. Otherwise it waits for input, appends up to 16 KiB and
  // parses again. An orderly close by the filter is an error.
  commerr::Result<Packet> Read() {
    for (;;) {
      Packet p;
      auto got = ParsePacket(buf_, p);
      if (!got) return commerr::Err(got.error());
      if (*got) return p;
      if (auto err = Wait(POLLIN)) return commerr::Err(err);
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return commerr::Err(commerr::New("milter closed the connection"));
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return commerr::Err(commerr::New(fmt::format("read: {}", std::strerror(errno))));
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  // Each call gets a fresh full timeout, also after EINTR, so the limit holds per wait rather than
  // per conversation.
  commerr::Error Wait(short events) {
    pollfd pfd{fd_, events, 0};
    for (;;) {
      int r = ::poll(&pfd, 1, timeout_);
      if (r > 0) return {};
      if (r == 0) return commerr::New("milter i/o timeout");
      if (errno != EINTR) return commerr::New(std::strerror(errno));
    }
  }

  int fd_ = -1;
  int timeout_;
  // Received bytes not yet consumed by ParsePacket.
  std::string buf_;
};

// True for the final reply codes: accept, continue, discard, reject, tempfail and reply code.
bool IsAcceptReject(char cmd) {
  return cmd != 0 && std::string_view("acdrty").find(cmd) != std::string_view::npos;
}

// Fields keep their order and duplicates. The body is a view into the message given to Split, so
// that message must outlive the Header.
struct Header {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view body;
};

// The header fields (unfolded lines keep their line breaks, the value without the space
// after the colon) and the body after the empty line.
Header Split(std::string_view msg) {
  Header h;
  size_t pos = 0;
  // A message that starts with an empty line has no header fields; its body begins right after
  // that line.
  if (msg.substr(0, 2) == "\r\n") {
    h.body = msg.substr(2);
    return h;
  }
  // For the message "Subject: hi\r\n\r\nbody\r\n", the head runs through the first CRLF and the
  // body is "body\r\n". Without an empty line the whole message is header and the body is empty.
  size_t end = msg.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? msg : msg.substr(0, end + 2);
  h.body = end == std::string_view::npos ? std::string_view() : msg.substr(end + 4);
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    // A line starting with a space or tab continues the last field, so "Subject: hi" followed by
    // "\tthere" becomes the value "hi\r\n\tthere". A continuation before any field falls through
    // to the colon check below.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !h.fields.empty()) {
      h.fields.back().second += "\r\n";
      h.fields.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon are dropped.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    // Only one leading space is removed, so "Subject:  x" keeps " x".
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return h;
}

}  // namespace

// On success the packet is removed from buf, so repeated calls walk through the buffered packets.
// The length counts the command byte and must be at least 1: "\0\0\0\1a" is command 'a' with no
// data. A length above kMaxPacket fails as soon as four bytes are in hand, without waiting for the
// rest.
commerr::Result<int> ParsePacket(std::string& buf, Packet& out) {
  if (buf.size() < 4) return 0;
  uint32_t len = Be32(buf);
  if (len == 0 || len > kMaxPacket)
    return commerr::Err(commerr::Wrap(ErrProtocol, fmt::format("packet length {}", len)));
  if (buf.size() < 4 + static_cast<size_t>(len)) return 0;
  out.cmd = buf[4];
  out.data = buf.substr(5, len - 1);
  buf.erase(0, 4 + len);
  return 1;
}

// Body replacements append, so several body packets join in arrival order. An add-header request
// needs a name and a value. A change-header request starts with a four-byte big-endian index, then
// a name and an optional value that defaults to empty. Any other command or a short payload is
// logged at debug and ignored.
bool ApplyModification(const ctx::Context& c, const Packet& p, LastAction& a) {
  switch (p.cmd) {
    case SMFIR_REPLBODY:
      a.Body += p.data;
      return true;
    case SMFIR_ADDHEADER: {
      auto s = Strings(p.data);
      if (s.size() >= 2) {
        a.AddHeaders.emplace_back(s[0], s[1]);
        return true;
      }
      break;
    }
    case SMFIR_CHGHEADER: {
      if (p.data.size() < 4) break;
      auto s = Strings(std::string_view(p.data).substr(4));
      if (s.empty()) break;
      a.ChangeHeaders.push_back({s[0], Be32(p.data), s.size() > 1 ? s[1] : ""});
      return true;
    }
    default:
      break;
  }
  journal::Debug(c, fmt::format("unsupported milter modification action. CMD: '{}', DATA: {}",
                                p.cmd, p.data));
  return false;
}

// Negotiation offers the protocol version, kActions and kProtocol. The filter's protocol flags are
// masked with kProtocol so it cannot claim steps the client did not offer, and a version below 2
// is refused. Step replies other than errors and a body skip are not acted on: the conversation
// goes on to end of message, whose final reply decides Accept.
commerr::Result<LastAction> CheckMsg(const ctx::Context& c, const MilterConnParams& p,
                                     const std::string& sender,
                                     const std::vector<std::string>& recipients,
                                     std::string_view message) {
  Conn conn(p.timeout);
  if (auto err = conn.Dial(p.connAddr)) return commerr::Err(err);

  std::string neg;
  PutBe32(neg, SMFI_PROT_VERSION);
  PutBe32(neg, kActions);
  PutBe32(neg, kProtocol);
  if (auto err = conn.Send(SMFIC_OPTNEG, neg)) return commerr::Err(err);
  auto optneg = conn.Read();
  if (!optneg) return commerr::Err(optneg.error());
  if (optneg->cmd != SMFIC_OPTNEG || optneg->data.size() < 12)
    return commerr::Err(commerr::Wrap(ErrProtocol, "bad option negotiation"));
  uint32_t pflags = Be32(std::string_view(optneg->data).substr(8)) & kProtocol;
  if (Be32(optneg->data) < 2)
    return commerr::Err(commerr::Wrap(ErrProtocol, "milter version too old"));

  // One step: skipped when the filter switched it off, its reply awaited unless the filter
  // said it sends none. Progress packets only say the filter is still working.
  auto step = [&](uint32_t off, uint32_t noreply, char cmd,
                  std::string_view data) -> commerr::Result<char> {
    if (pflags & off) return 'c';
    if (auto err = conn.Send(cmd, data)) return commerr::Err(err);
    if (pflags & noreply) return 'c';
    for (;;) {
      auto r = conn.Read();
      if (!r) return commerr::Err(r.error());
      if (r->cmd == SMFIR_PROGRESS) continue;
      // A skip is honoured only for body chunks, where it ends the body loop; at any other step it
      // fails as not accept/reject.
      if (r->cmd == SMFIR_SKIP && cmd == SMFIC_BODY) return 's';
      if (!IsAcceptReject(r->cmd)) return commerr::Err(ErrNotAcceptReject);
      return r->cmd;
    }
  };

  Header h = Split(message);
  // The connect data is the server name, NUL, family '4', the local port as two big-endian bytes,
  // then the local address and a NUL; port 40000 becomes the bytes 0x9c and 0x40.
  auto [lip, lport] = conn.Local();
  std::string connect = p.srvName;
  connect += '\0';
  connect += '4';
  connect += static_cast<char>(lport >> 8);
  connect += static_cast<char>(lport & 0xFF);
  connect += lip;
  connect += '\0';
  if (auto r = step(SMFIP_NOCONNECT, SMFIP_NR_CONN, SMFIC_CONNECT, connect); !r)
    return commerr::Err(r.error());
  if (auto r = step(SMFIP_NOHELO, SMFIP_NR_HELO, SMFIC_HELO, p.srvName + '\0'); !r)
    return commerr::Err(r.error());
  // The sender goes in angle brackets; each recipient is sent as given.
  if (auto r = step(SMFIP_NOMAIL, SMFIP_NR_MAIL, SMFIC_MAIL, "<" + sender + ">" + '\0'); !r)
    return commerr::Err(r.error());
  for (const std::string& rcpt : recipients)
    if (auto r = step(SMFIP_NORCPT, SMFIP_NR_RCPT, SMFIC_RCPT, rcpt + '\0'); !r)
      return commerr::Err(r.error());
  // A message without header fields sends neither header steps nor end of headers.
  if (!h.fields.empty()) {
    for (const auto& [name, value] : h.fields)
      if (auto r = step(SMFIP_NOHDRS, SMFIP_NR_HDR, SMFIC_HEADER, name + '\0' + value + '\0'); !r)
        return commerr::Err(r.error());
    if (auto r = step(SMFIP_NOEOH, SMFIP_NR_EOH, SMFIC_EOH, ""); !r)
      return commerr::Err(r.error());
  }
  // An empty body sends no body step, and end of message follows directly.
  for (size_t off = 0; off < h.body.size(); off += kBodyChunk) {
    auto r = step(SMFIP_NOBODY, SMFIP_NR_BODY, SMFIC_BODY, h.body.substr(off, kBodyChunk));
    if (!r) return commerr::Err(r.error());
    if (*r == 's') break;
  }

  // End of message is sent whatever the flags say, and its replies are read until a final code
  // arrives.
  if (auto err = conn.Send(SMFIC_BODYEOB, "")) return commerr::Err(err);
  LastAction a;
  size_t changes = 0;
  for (;;) {
    auto r = conn.Read();
    if (!r) return commerr::Err(r.error());
    if (r->cmd == SMFIR_PROGRESS) continue;
    if (IsAcceptReject(r->cmd)) {
      // Only accept counts as acceptance. Continue, discard, reject, tempfail and a reply code all
      // leave Accept false, and the first string of a reply code becomes ResMessage.
      a.Accept = r->cmd == SMFIR_ACCEPT;
      auto text = Strings(r->data);
      if (r->cmd == SMFIR_REPLYCODE && !text.empty()) a.ResMessage = text[0];
      break;
    }
    // Caps the summed payload of all modification packets at kMaxChanges; progress packets are not
    // counted.
    if ((changes += r->data.size()) > kMaxChanges)
      return commerr::Err(commerr::Wrap(ErrProtocol, "too many changes"));
    // An unsupported request leaves a unchanged apart from a debug log entry.
    ApplyModification(c, *r, a);
  }
  (void)conn.Send(SMFIC_QUIT, "");  // the answer is in: a lost goodbye changes nothing
  return a;
}

}  // namespace milter
