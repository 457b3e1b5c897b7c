/*
 * Implements Resolver on c-ares. Each lookup calls Run, which checks the names, opens a fresh
 * channel set to the configured servers, timeout and tries, sends the queries and polls the
 * channel's sockets, tracked by OnSockState, together with an eventfd that context cancellation
 * writes to. OnAnswer copies each raw answer into its Query; the lookup then parses it, by hand
 * for PTR, and StatusError turns c-ares codes into the sentinel errors wrapped with the looked-up
 * name.
 */
#include "libs/dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace dns {

const commerr::Error ErrNotFound = commerr::New("no such host");
const commerr::Error ErrNoData = commerr::New("no records of the requested type");
const commerr::Error ErrTimeout = commerr::New("DNS lookup timed out");
const commerr::Error ErrServerFailure = commerr::New("DNS server failure");
const commerr::Error ErrBadName = commerr::New("invalid DNS name");
const commerr::Error ErrBadResponse = commerr::New("malformed DNS response");
const commerr::Error ErrBadAddress = commerr::New("invalid IP address");

namespace {

using commerr::Result;

struct Query {
  Query(std::string n, int t) : name(std::move(n)), type(t) {}
  std::string name;
  int type;
  int status = ARES_ENOTINITIALIZED;
  std::vector<unsigned char> answer;
  bool done = false;
};

// Sockets c-ares wants watched, with the directions it wants.
struct SocketSet {
  std::map<ares_socket_t, std::pair<bool, bool>> socks;
};

void OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* set = static_cast<SocketSet*>(data);
  if (!readable && !writable)
    set->socks.erase(fd);
  else
    set->socks[fd] = {readable != 0, writable != 0};
}

// abuf belongs to c-ares only during the callback, so the bytes are copied; on failure it may be
// null and the answer stays empty, and done is set either way so Run stops waiting.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->status = status;
  if (abuf && alen > 0) q->answer.assign(abuf, abuf + alen);
  q->done = true;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Example: ARES_ENOTFOUND for "nx.example.test" gives ErrNotFound wrapped with "lookup
// nx.example.test: " and the c-ares text; a code not listed gives a plain error that matches no
// sentinel under commerr::Is.
commerr::Error StatusError(int status, const std::string& name) {
  const commerr::Error* base = nullptr;
  switch (status) {
    case ARES_ENOTFOUND:
      base = &ErrNotFound;
      break;
    case ARES_ENODATA:
      base = &ErrNoData;
      break;
    case ARES_ETIMEOUT:
      base = &ErrTimeout;
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_ENOTIMP:
      base = &ErrServerFailure;
      break;
    case ARES_EBADNAME:
    case ARES_EBADQUERY:
    case ARES_EBADFAMILY:
      base = &ErrBadName;
      break;
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      base = &ErrBadResponse;
      break;
    default:
      break;
  }
  std::string text = fmt::format("lookup {}: {}", name, ares_strerror(status));
  return base ? commerr::Wrap(*base, std::move(text)) : commerr::New(std::move(text));
}

// Owns one channel; destroying it first ends the queries still pending.
class Channel {
 public:
  // ares_destroy ends pending queries through their callbacks, so the Query objects handed to Run
  // must still be alive when the channel goes.
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  ares_channel get() const { return ch_; }
  ares_channel* addr() { return &ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Closes the descriptor of the wake-up event.
class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class CaresResolver final : public Resolver {
 public:
  CaresResolver(Options opts, std::vector<std::pair<ares_addr_port_node, std::string>> servers)
      : opts_(std::move(opts)), servers_(std::move(servers)) {}

  // Status is checked before parsing so a failed query keeps its own error; answers (20, mx2) and
  // (10, mx1) come out mx1 first.
  Result<std::vector<MX>> LookupMX(const ctx::Context& c, const std::string& name) override {
    Query q(name, ns_t_mx);
    if (auto e = Run(c, {&q})) return commerr::Unexpected(e);
    if (q.status != ARES_SUCCESS) return commerr::Unexpected(StatusError(q.status, name));
    ares_mx_reply* mx = nullptr;
    int st = ares_parse_mx_reply(q.answer.data(), static_cast<int>(q.answer.size()), &mx);
    if (st != ARES_SUCCESS) return commerr::Unexpected(StatusError(st, name));
    std::vector<MX> out;
    for (auto* m = mx; m; m = m->next) out.push_back({TrimDot(m->host), m->priority});
    ares_free_data(mx);
    std::stable_sort(out.begin(), out.end(),
                     [](const MX& a, const MX& b) { return a.Pref < b.Pref; });
    return out;
  }

  Result<std::vector<std::string>> LookupA(const ctx::Context& c,
                                           const std::string& name) override {
    Query q(name, ns_t_a);
    if (auto e = Run(c, {&q})) return commerr::Unexpected(e);
    return Addresses(q, AF_INET);
  }

  Result<std::vector<std::string>> LookupAAAA(const ctx::Context& c,
                                              const std::string& name) override {
    Query q(name, ns_t_aaaa);
    if (auto e = Run(c, {&q})) return commerr::Unexpected(e);
    return Addresses(q, AF_INET6);
  }

  Result<std::vector<std::string>> LookupHost(const ctx::Context& c,
                                              const std::string& name) override {
    // Both queries go out on the same channel in one Run, so they are answered in parallel rather
    // than one after the other.
    Query a(name, ns_t_a), aaaa(name, ns_t_aaaa);
    if (auto e = Run(c, {&a, &aaaa})) return commerr::Unexpected(e);
    auto v4 = Addresses(a, AF_INET);
    auto v6 = Addresses(aaaa, AF_INET6);
    // Only when both fail is an error returned, the A one; if just one fails its error is dropped,
    // so a name with A records and no AAAA record yields its IPv4 addresses alone.
    if (!v4 && !v6) return v4;
    std::vector<std::string> out;
    if (v4) out = std::move(*v4);
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    return out;
  }

  Result<std::vector<std::string>> LookupTXT(const ctx::Context& c,
                                             const std::string& name) override {
    Query q(name, ns_t_txt);
    if (auto e = Run(c, {&q})) return commerr::Unexpected(e);
    if (q.status != ARES_SUCCESS) return commerr::Unexpected(StatusError(q.status, name));
    ares_txt_ext* txt = nullptr;
    int st = ares_parse_txt_reply_ext(q.answer.data(), static_cast<int>(q.answer.size()), &txt);
    if (st != ARES_SUCCESS) return commerr::Unexpected(StatusError(st, name));
    std::vector<std::string> out;
    // c-ares gives one entry per character string and marks the first string of each record with
    // record_start; later strings are appended to that record's text, so "part one" and "part two"
    // of one record become "part onepart two".
    for (auto* t = txt; t; t = t->next) {
      std::string part(reinterpret_cast<const char*>(t->txt), t->length);
      if (t->record_start || out.empty())
        out.push_back(std::move(part));
      else
        out.back() += part;
    }
    ares_free_data(txt);
    return out;
  }

  Result<std::vector<std::string>> LookupPTR(const ctx::Context& c,
                                             const std::string& ip) override {
    // Errors from here on name the address the caller gave, not the reverse name.
    auto rev = ReverseName(ip);
    if (!rev) return commerr::Unexpected(rev.error());
    Query q(*rev, ns_t_ptr);
    if (auto e = Run(c, {&q})) return commerr::Unexpected(e);
    if (q.status != ARES_SUCCESS) return commerr::Unexpected(StatusError(q.status, ip));
    // The answer is read without ares_parse_ptr_reply, which keeps only a fixed number
    // of names.
    return PtrNames(q, ip);
  }

 private:
  static std::string TrimDot(const char* s) {
    std::string out = s ? s : "";
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
  }

  // The status is checked first so its error names q.name; addresses inet_ntop cannot format are
  // skipped, and a parse yielding no address at all is reported as ErrNoData.
  static Result<std::vector<std::string>> Addresses(const Query& q, int family) {
    if (q.status != ARES_SUCCESS) return commerr::Unexpected(StatusError(q.status, q.name));
    hostent* host = nullptr;
    int alen = static_cast<int>(q.answer.size());
    int st = family == AF_INET
                 ? ares_parse_a_reply(q.answer.data(), alen, &host, nullptr, nullptr)
                 : ares_parse_aaaa_reply(q.answer.data(), alen, &host, nullptr, nullptr);
    if (st != ARES_SUCCESS) return commerr::Unexpected(StatusError(st, q.name));
    std::vector<std::string> out;
    char buf[INET6_ADDRSTRLEN];
    for (char** a = host->h_addr_list; a && *a; ++a)
      if (inet_ntop(family, *a, buf, sizeof buf)) out.emplace_back(buf);
    ares_free_hostent(host);
    if (out.empty()) return commerr::Unexpected(StatusError(ARES_ENODATA, q.name));
    return out;
  }

  // Walks the DNS message itself: a 12-byte header with the question count in bytes 4-5 and the
  // answer count in bytes 6-7, big-endian; each question is a name plus 4 fixed bytes; each answer
  // is a name plus 10 fixed bytes, type at offset 0 and data length at offset 8. Every advance is
  // checked against len, and records of other types, such as a CNAME, are stepped over by their
  // data length.
  static Result<std::vector<std::string>> PtrNames(const Query& q, const std::string& ip) {
    const unsigned char* buf = q.answer.data();
    int len = static_cast<int>(q.answer.size());
    if (len < NS_HFIXEDSZ) return commerr::Unexpected(StatusError(ARES_EBADRESP, ip));
    int qdcount = (buf[4] << 8) | buf[5];
    int ancount = (buf[6] << 8) | buf[7];
    const unsigned char* p = buf + NS_HFIXEDSZ;
    // ares_expand_name follows compression pointers into buf and reports in enclen how many bytes
    // the name takes at the current position, which is how far to move.
    auto skip_name = [&](const unsigned char*& at) {
      char* name = nullptr;
      long enclen = 0;
      if (ares_expand_name(at, buf, len, &name, &enclen) != ARES_SUCCESS) return false;
      ares_free_string(name);
      at += enclen;
      return true;
    };
    for (int i = 0; i < qdcount; ++i) {
      if (!skip_name(p) || p + NS_QFIXEDSZ > buf + len)
        return commerr::Unexpected(StatusError(ARES_EBADRESP, ip));
      p += NS_QFIXEDSZ;
    }
    std::vector<std::string> out;
    for (int i = 0; i < ancount; ++i) {
      if (!skip_name(p) || p + NS_RRFIXEDSZ > buf + len)
        return commerr::Unexpected(StatusError(ARES_EBADRESP, ip));
      int type = (p[0] << 8) | p[1];
      int rdlen = (p[8] << 8) | p[9];
      p += NS_RRFIXEDSZ;
      if (p + rdlen > buf + len) return commerr::Unexpected(StatusError(ARES_EBADRESP, ip));
      if (type == ns_t_ptr) {
        // PTR data is itself a name and may point back into earlier parts of the message, so it is
        // expanded against the whole buffer.
        char* name = nullptr;
        long enclen = 0;
        if (ares_expand_name(p, buf, len, &name, &enclen) != ARES_SUCCESS)
          return commerr::Unexpected(StatusError(ARES_EBADRESP, ip));
        out.push_back(TrimDot(name));
        ares_free_string(name);
      }
      p += rdlen;
    }
    if (out.empty()) return commerr::Unexpected(StatusError(ARES_ENODATA, ip));
    return out;
  }

  // Runs the queries on one fresh channel until all are answered or the context ends.
  commerr::Error Run(const ctx::Context& c, std::initializer_list<Query*> queries) {
    // Checked before any network traffic; 254 characters is the most accepted, so a 300-character
    // name fails here with ErrBadName.
    for (Query* q : queries) {
      // A NUL would cut the name short; an over-long name cannot be encoded.
      if (q->name.empty() || q->name.find('\0') != std::string::npos || q->name.size() > 254)
        return commerr::Wrap(ErrBadName, fmt::format("lookup {}: invalid name", q->name));
    }
    if (c.Done()) return c.Err();
    InitLibrary();

    SocketSet socks;
    ares_options o{};
    o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    // ARES_OPT_TIMEOUTMS makes o.timeout milliseconds; both values are raised to at least 1, so
    // Timeout 0 becomes 1 ms and Tries 0 becomes one try.
    o.timeout = static_cast<int>(std::max<int64_t>(1, opts_.Timeout.count()));
    o.tries = std::max(1, opts_.Tries);
    o.sock_state_cb = OnSockState;
    o.sock_state_cb_data = &socks;
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB;

    // Declared after socks, so the channel is destroyed first, while the set its socket callback
    // writes to is still alive.
    Channel ch;
    int st = ares_init_options(ch.addr(), &o, mask);
    if (st != ARES_SUCCESS) return commerr::New(fmt::format("DNS resolver: {}", ares_strerror(st)));
    if (!servers_.empty()) {
      std::vector<ares_addr_port_node> nodes;
      for (const auto& s : servers_) nodes.push_back(s.first);
      // The nodes are chained through next over the vector's own storage, so the vector must not
      // change size once linked.
      for (size_t i = 0; i < nodes.size(); ++i)
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      st = ares_set_servers_ports(ch.get(), nodes.data());
      if (st != ARES_SUCCESS)
        return commerr::New(fmt::format("DNS resolver: {}", ares_strerror(st)));
    }

    // The eventfd is in every poll, so a cancel from another thread ends the wait at once instead
    // of after the c-ares timeout.
    EventFd wake;
    if (wake.fd() < 0) return commerr::New(fmt::format("eventfd: {}", std::strerror(errno)));
    int wake_fd = wake.fd();
    // The callback only adds 1 to the counter; the loop never reads it back, as the next round
    // checks c.Done() and returns. reg is declared after wake, so it goes out of scope before the
    // descriptor is closed.
    auto reg = c.OnCancel([wake_fd] {
      uint64_t one = 1;
      // Fails only when the counter is full, which wakes the loop as well.
      ssize_t n = write(wake_fd, &one, sizeof one);
      (void)n;
    });

    for (Query* q : queries) ares_query(ch.get(), q->name.c_str(), ns_c_in, q->type, OnAnswer, q);

    auto pending = [&] {
      for (Query* q : queries)
        if (!q->done) return true;
      return false;
    };
    std::vector<pollfd> fds;
    while (pending()) {
      // Checked each round, after a wake-up or a timeout; ares_cancel ends the pending queries
      // through their callbacks before the context's error, e.g. ctx::ErrCanceled, is returned.
      if (c.Done()) {
        ares_cancel(ch.get());
        return c.Err();
      }
      timeval maxtv{1, 0}, tv{};
      timeval* t = ares_timeout(ch.get(), &maxtv, &tv);
      // ares_timeout gives the sooner of maxtv and the channel's next timeout, rounded up here: 0
      // s and 1500 µs gives (1500 + 999) / 1000 = 2 ms, so poll does not wake just before the
      // timeout is due and spin.
      int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      for (const auto& [fd, dir] : socks.socks) {
        short ev = 0;
        if (dir.first) ev |= POLLIN;
        if (dir.second) ev |= POLLOUT;
        fds.push_back({fd, ev, 0});
      }
      int n = poll(fds.data(), fds.size(), ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return commerr::New(fmt::format("poll: {}", std::strerror(errno)));
      }
      bool any = false;
      for (size_t i = 1; i < fds.size(); ++i) {
        short re = fds[i].revents;
        if (!re) continue;
        any = true;
        // POLLERR and POLLHUP are passed in both directions so c-ares sees the failure whichever
        // way it uses the socket.
        ares_socket_t r = (re & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (re & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(ch.get(), r, w);
      }
      // Without socket activity this only handles the timeouts that have passed.
      if (!any) ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return {};
  }

  Options opts_;
  std::vector<std::pair<ares_addr_port_node, std::string>> servers_;
};

}  // namespace

Result<std::string> ReverseName(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1 && ip.find('\0') == std::string::npos)
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1 && ip.find('\0') == std::string::npos) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    // From the last byte to the first, low nibble before high: a final byte 0x01 yields "1.0."
    // first, 32 labels in all.
    for (int i = 15; i >= 0; --i) {
      out += hex[b[i] & 0xF];
      out += '.';
      out += hex[b[i] >> 4];
      out += '.';
    }
    return out + "ip6.arpa";
  }
  return commerr::Unexpected(
      commerr::Wrap(ErrBadAddress, fmt::format("invalid IP address: {}", ip)));
}

// Each server must be a literal IPv4 or IPv6 address with a port from 1 to 65535, used for both
// UDP and TCP; the first bad entry fails the whole call.
Result<std::shared_ptr<Resolver>> NewResolver(const Options& opts) {
  std::vector<std::pair<ares_addr_port_node, std::string>> servers;
  for (const auto& s : opts.Servers) {
    ares_addr_port_node n{};
    if (s.Host.find('\0') == std::string::npos &&
        inet_pton(AF_INET, s.Host.c_str(), &n.addr.addr4) == 1) {
      n.family = AF_INET;
    } else if (s.Host.find('\0') == std::string::npos &&
               inet_pton(AF_INET6, s.Host.c_str(), &n.addr.addr6) == 1) {
      n.family = AF_INET6;
    } else {
      return commerr::Unexpected(
          commerr::Wrap(ErrBadAddress, fmt::format("DNS server {}: not an IP address", s.Host)));
    }
    if (s.Port <= 0 || s.Port > 65535)
      return commerr::Unexpected(
          commerr::New(fmt::format("DNS server {}: invalid port {}", s.Host, s.Port)));
    n.udp_port = s.Port;
    n.tcp_port = s.Port;
    servers.emplace_back(n, s.Host);
  }
  return std::shared_ptr<Resolver>(std::make_shared<CaresResolver>(opts, std::move(servers)));
}

}  // namespace dns
