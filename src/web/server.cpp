#include "web/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>  // before Asio (Boost 1.74)

#include "libs/net/listener.h"
#include "libs/net/tls.h"
#include "libs/percent/percent.h"
#include "logutils/logutils.h"
#include "server/listener.h"
#include "server/task.h"
#include "web/conn_stream.h"

namespace web {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Shutdown of the server (not a failure of serving).
const commerr::Error ErrServerClosed = commerr::New("http: Server closed");

constexpr auto kShutdownGrace = 1s;

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Field names and values from a handler must not split the response: CR and LF in a
// value become blanks, and a name that is not a token is dropped.
bool ValidFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

std::string CleanFieldValue(std::string v) {
  for (char& c : v)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return v;
}

std::string ReasonOf(int status) {
  auto r = http::obsolete_reason(http::int_to_status(unsigned(status)));
  std::string text(r.data(), r.size());
  if (text == "<unknown-status>") return fmt::format("status code {}", status);
  return text;
}

// application/x-www-form-urlencoded or multipart/form-data, parameters aside.
bool IsForm(boost::beast::string_view content_type) {
  auto type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return boost::beast::iequals(type, "application/x-www-form-urlencoded") ||
         boost::beast::iequals(type, "multipart/form-data");
}

// Splits a request target into path and query (absolute-form targets lose their scheme
// and authority).
void SplitTarget(std::string_view target, std::string& raw_path, std::string& query) {
  std::string_view t = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), t.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  raw_path = std::string(t.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (raw_path.empty()) raw_path = "/";
}

using Parser = http::request_parser<http::string_body>;

// A client refused before its body was read may still be sending it. Closing with its bytes
// unread makes the kernel reset the connection, and the reset can destroy the answer before
// the client reads it: what keeps coming is read and dropped first, for a bounded while.
void DrainBeforeClose(net::Conn& conn) {
  const auto until = net::Clock::now() + 2s;
  char buf[65536];
  for (size_t dropped = 0; dropped < (64u << 20);) {
    const auto now = net::Clock::now();
    if (now >= until) return;
    conn.SetReadDeadline(std::min(until, now + 200ms));
    auto n = conn.Read({buf, sizeof buf});
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

// The answer to a request that could not be read, or 0 when the client went away or was
// too slow and nobody is left to answer.
int StatusOfReadError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  // A declared length over the limit is refused before any of the body is read.
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == boost::asio::error::eof || ec == boost::asio::error::timed_out ||
      ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset)
    return 0;
  return 400;
}

// Runs one Beast read into ec. Beast keeps the length of a field in 16 bits and throws for a
// longer one, whatever the header limit: that is an oversized header too, owed its answer
// rather than a connection dropped without a word.
template <class Read>
boost::system::error_code Guarded(Read&& read) {
  boost::system::error_code ec;
  try {
    read(ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
  return ec;
}

// The handler's view of a request whose header has been read (the body comes later);
// nullopt when its path has a malformed escape.
std::optional<Request> RequestOf(const http::request<http::string_body>& hdr,
                                 std::string remote_addr, bool tls) {
  Request req;
  req.method = std::string(hdr.method_string());
  req.target = std::string(hdr.target());
  req.version = int(hdr.version());
  SplitTarget(req.target, req.raw_path, req.query);
  auto decoded = PathUnescape(req.raw_path);
  if (!decoded) return std::nullopt;
  req.path = std::move(*decoded);
  for (const auto& f : hdr) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.remote_addr = std::move(remote_addr);
  req.tls = tls;
  return req;
}

// Whether a response carries its body: not for HEAD and not for the statuses that never
// have one.
bool SendsBody(std::string_view method, int status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

// The response as sent: the handler's status (500 when out of range) and fields, less those
// that frame the message, which belong to the server.
http::response<http::string_body> ResponseOf(const Request& req, Response res, bool keep_alive) {
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> out;
  out.version(req.version == 10 ? 10 : 11);
  out.result(unsigned(status));
  out.reason(ReasonOf(status));
  std::string handler_length;
  for (const auto& [name, value] : res.headers.All()) {
    if (!ValidFieldName(name)) continue;
    if (boost::beast::iequals(name, "Content-Length")) {
      handler_length = value;
      continue;
    }
    if (boost::beast::iequals(name, "Transfer-Encoding") ||
        boost::beast::iequals(name, "Connection"))
      continue;  // framing belongs to the server
    out.insert(name, CleanFieldValue(value));
  }
  if (!res.headers.Has("Date")) out.set(http::field::date, HttpDate());
  if (req.method == "HEAD") {
    // The length of what GET would send, when the handler knows it.
    if (!handler_length.empty() &&
        handler_length.find_first_not_of("0123456789") == std::string::npos)
      out.set(http::field::content_length, handler_length);
    else
      out.content_length(res.body.size());
  } else if (SendsBody(req.method, status)) {
    out.body() = std::move(res.body);
    out.content_length(out.body().size());
  }
  out.keep_alive(keep_alive);
  return out;
}

// The body of one response sent as the handler makes it: chunked for HTTP/1.1, up to the
// close for HTTP/1.0. The header goes out with the first piece.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(ConnStream& stream, const Request& req, Response& res, bool keep_alive,
               std::chrono::milliseconds timeout, std::function<bool()> stopping)
      : stream_(stream),
        req_(req),
        res_(res),
        keep_alive_(keep_alive && req.version != 10),
        timeout_(timeout),
        stopping_(std::move(stopping)) {}

  bool Write(std::string_view piece) override {
    if (failed_ || aborted_) return false;
    if (stopping_()) return Fail();
    stream_.set_write_timeout(timeout_);
    boost::system::error_code ec;
    if (!started_) {
      started_ = true;
      Response head;
      head.status = res_.status;
      head.headers = res_.headers;
      auto out = ResponseOf(req_, std::move(head), keep_alive_);
      out.body().clear();
      out.content_length(boost::none);
      if (req_.version != 10) out.chunked(true);
      http::response_serializer<http::string_body> sr(out);
      sr.split(true);
      http::write_header(stream_, sr, ec);
      if (ec) return Fail();
    }
    if (piece.empty()) return true;
    std::string size = req_.version == 10 ? std::string() : fmt::format("{:x}\r\n", piece.size());
    std::string_view tail = req_.version == 10 ? std::string_view() : std::string_view("\r\n");
    const std::array<boost::asio::const_buffer, 3> parts{
        boost::asio::buffer(size), boost::asio::buffer(piece.data(), piece.size()),
        boost::asio::buffer(tail.data(), tail.size())};
    boost::asio::write(stream_, parts, ec);
    return ec ? Fail() : true;
  }

  void Abort() override { aborted_ = true; }

  bool Started() const { return started_; }
  // Whether the handler said that its answer failed.
  bool Aborted() const { return aborted_; }
  // Ends a body whose handler returned without a failure; whether the connection may serve
  // another request. A body that failed gets no end: the connection closes on it.
  bool Finish() {
    if (failed_ || aborted_) return false;
    if (req_.version == 10) return false;
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(std::string_view("0\r\n\r\n")), ec);
    return !ec && keep_alive_;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  ConnStream& stream_;
  const Request& req_;
  Response& res_;
  bool keep_alive_;
  std::chrono::milliseconds timeout_;
  std::function<bool()> stopping_;
  bool started_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

class HttpServer {
 public:
  HttpServer(ctx::Context base, Handler handler, ServerOptions opts, bool tls)
      : base_(std::move(base)),
        handler_(std::move(handler)),
        opts_(std::move(opts)),
        tls_(tls),
        per_address_(int64_t(opts_.max_connections)) {}

  // Listens and accepts until Shutdown; ErrServerClosed then, another error when serving
  // could not start or accepting failed.
  commerr::Error ListenAndServe(int port, const std::optional<SslParams>& ssl);
  // Stops listening, closes idle connections and waits for the others until deadline_ctx
  // ends; its error when they did not all end in time.
  commerr::Error Shutdown(const ctx::Context& deadline_ctx);
  // Shuts every remaining connection, then waits for every connection task to end.
  void CloseAllAndWait();

 private:
  struct Entry {
    std::shared_ptr<net::Conn> conn;
    std::string ip;
    // Waiting for a request: from the accept (TLS handshake included) or from the end of the
    // previous answer until a whole request header has come.
    bool idle = true;
    // When it last turned idle, in the order of the server's tick.
    uint64_t idle_since = 0;
    // Closed to make room for a new client: it no longer holds a slot.
    bool evicted = false;
  };

  // Takes a slot for a new client of ip; false when none can be had. Called under mu_.
  bool TakeSlot(const std::string& ip);
  // Closes the connection that has waited longest for a request; false when every
  // connection is in a request. Called under mu_.
  bool EvictOldestIdle();

  void ServeConn(uint64_t id, std::shared_ptr<net::Conn> conn);
  // Marks a connection active; false when the server is shutting down or the connection
  // was closed to make room.
  bool BeginRequest(uint64_t id);
  void EndRequest(uint64_t id);
  void ConnDone(uint64_t id);
  // Gives back the connection's slot and its address's share. Called under mu_.
  void ReleaseSlot(uint64_t id);
  // One request on a connection, in the steps below; false when the connection must close.
  bool ServeOne(uint64_t id, net::Conn& conn, ConnStream& stream,
                boost::beast::flat_buffer& buffer, bool first);
  bool ShuttingDown();
  // False after a read failed; the client gets the answer it is owed, if any.
  bool ReadSucceeded(net::Conn& conn, const boost::system::error_code& ec);
  bool ReadHeader(net::Conn& conn, ConnStream& stream, boost::beast::flat_buffer& buffer,
                  Parser& parser, bool first);
  // The body, under the limit of its kind; false when the connection must close.
  bool ReadBody(net::Conn& conn, ConnStream& stream, boost::beast::flat_buffer& buffer,
                Parser& parser, std::string& body);
  // Fills res; false when the handler threw and res became a 500 answer.
  bool RunHandler(const Request& req, Response& res);
  // The answer of a handler that failed before any of its answer went out.
  static Response FailedResponse();
  // Only the header when with_body is false; false when writing failed.
  bool WriteResponse(ConnStream& stream, http::response<http::string_body>& out, bool with_body);
  void WriteError(net::Conn& conn, int status);

  ctx::Context base_;
  Handler handler_;
  ServerOptions opts_;
  bool tls_;
  net::TlsContext tls_ctx_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool shutting_down_ = false;
  std::unique_ptr<net::Listener> listener_;
  std::map<uint64_t, Entry> conns_;
  uint64_t next_id_ = 0;
  // Connections holding a slot: those of conns_ not evicted.
  size_t held_ = 0;
  uint64_t tick_ = 0;
  server::PerAddress per_address_;
  // Declared last: its destructor joins the connection tasks before the rest goes.
  server::TaskGroup tasks_{"HTTP connection", server::kConnectionStack};
};

commerr::Error HttpServer::ListenAndServe(int port, const std::optional<SslParams>& ssl) {
  if (ssl) {
    auto t = net::SharedServerTlsContext(ssl->Cert, ssl->Key);
    if (!t) return t.error();
    tls_ctx_ = *t;
  }
  auto l = net::Listener::Listen("", port);
  if (!l) return l.error();
  net::Listener* listener = l->get();
  {
    std::lock_guard lk(mu_);
    if (shutting_down_) return ErrServerClosed;
    listener_ = std::move(*l);
  }
  if (opts_.on_listen) opts_.on_listen(listener->Port());
  auto pause = 5ms;
  for (;;) {
    auto c = listener->Accept(1s);
    if (!c) {
      const commerr::Error& err = c.error();
      bool stopping;
      {
        std::lock_guard lk(mu_);
        stopping = shutting_down_;
      }
      if (stopping) return ErrServerClosed;
      if (net::IsTimeout(err)) continue;
      if (net::IsTemporary(err)) {
        // Out of descriptors or memory: wait for connections to end, then retry.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
        continue;
      }
      return err;
    }
    pause = 5ms;
    std::shared_ptr<net::Conn> conn = std::move(*c);
    std::string ip = server::ClientAddress(conn->RemoteAddr());
    std::lock_guard lk(mu_);
    if (shutting_down_) {
      conn->Close();
      return ErrServerClosed;
    }
    if (!TakeSlot(ip)) {
      // Refused at once: a waiting client would hold a descriptor all the same.
      conn->Close();
      continue;
    }
    uint64_t id = ++next_id_;
    Entry& e = conns_[id];
    e.conn = conn;
    e.ip = ip;
    e.idle_since = ++tick_;
    if (auto err = tasks_.Go([this, id, conn] { ServeConn(id, conn); })) {
      ReleaseSlot(id);
      conn->Close();
    }
  }
}

bool HttpServer::TakeSlot(const std::string& ip) {
  // One address may not hold the whole server, whatever it leaves idle.
  if (!per_address_.TryTake(ip)) return false;
  // A full server makes room for the newcomer from those only waiting: a client that opens
  // connections and leaves them silent cannot keep others out, and a request once under
  // way is never cut.
  if (held_ >= opts_.max_connections && !EvictOldestIdle()) {
    per_address_.Release(ip);
    return false;
  }
  ++held_;
  return true;
}

bool HttpServer::EvictOldestIdle() {
  Entry* oldest = nullptr;
  for (auto& [id, e] : conns_)
    if (e.idle && !e.evicted && (!oldest || e.idle_since < oldest->idle_since)) oldest = &e;
  if (!oldest) return false;
  oldest->evicted = true;
  --held_;
  oldest->conn->Close();
  return true;
}

void HttpServer::ReleaseSlot(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.evicted) --held_;
  per_address_.Release(it->second.ip);
  conns_.erase(it);
}

bool HttpServer::BeginRequest(uint64_t id) {
  std::lock_guard lk(mu_);
  Entry& e = conns_[id];
  // Evicted while its header came in: it has been closed already.
  if (shutting_down_ || e.evicted) return false;
  e.idle = false;
  return true;
}

void HttpServer::EndRequest(uint64_t id) {
  std::lock_guard lk(mu_);
  Entry& e = conns_[id];
  e.idle = true;
  e.idle_since = ++tick_;
  // A shutdown in progress closes connections as they turn idle.
  cv_.notify_all();
}

void HttpServer::ConnDone(uint64_t id) {
  std::lock_guard lk(mu_);
  ReleaseSlot(id);
  cv_.notify_all();
}

void HttpServer::ServeConn(uint64_t id, std::shared_ptr<net::Conn> conn) {
  // Also when a throw ends the task: the connection closes and leaves the table.
  struct End {
    HttpServer* s;
    uint64_t id;
    net::Conn& conn;
    ~End() {
      conn.Close();
      s->ConnDone(id);
    }
  } end{this, id, *conn};
  bool ok = true;
  if (tls_) {
    // The handshake runs under the header deadline at the first read.
    ok = !conn->ServeTLS(tls_ctx_);
  }
  boost::beast::flat_buffer buffer;
  ConnStream stream(*conn);
  for (bool first = true; ok && ServeOne(id, *conn, stream, buffer, first);) first = false;
}

void HttpServer::WriteError(net::Conn& conn, int status) {
  std::string body = fmt::format("{} {}", status, ReasonOf(status));
  conn.SetWriteDeadline(net::Clock::now() + opts_.io_timeout);
  if (conn.Write(fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: {}\r\n\r\n{}",
          status, ReasonOf(status), body.size(), body)))
    return;
  DrainBeforeClose(conn);
}

bool HttpServer::ShuttingDown() {
  std::lock_guard lk(mu_);
  return shutting_down_;
}

bool HttpServer::ReadSucceeded(net::Conn& conn, const boost::system::error_code& ec) {
  if (!ec) return true;
  if (int status = StatusOfReadError(ec)) WriteError(conn, status);
  return false;
}

bool HttpServer::ReadHeader(net::Conn& conn, ConnStream& stream, boost::beast::flat_buffer& buffer,
                            Parser& parser, bool first) {
  // Waiting for a request: one deadline for the whole header, and for the TLS handshake
  // that the first read runs on an HTTPS connection.
  conn.SetDeadline(net::Clock::now() + (first ? opts_.header_timeout : opts_.keep_alive_timeout));
  stream.set_read_timeout(0ms);
  return ReadSucceeded(conn,
                       Guarded([&](auto& ec) { http::read_header(stream, buffer, parser, ec); }));
}

bool HttpServer::ReadBody(net::Conn& conn, ConnStream& stream, boost::beast::flat_buffer& buffer,
                          Parser& parser, std::string& body) {
  const auto& hdr = parser.get();
  // Forms are decoded from memory whole, so they get a tighter cap, refused on the
  // declared length before any of the body is read; a chunked form is counted as it comes.
  if (IsForm(hdr[http::field::content_type]) && opts_.form_body_limit < opts_.body_limit) {
    if (auto len = parser.content_length(); len && *len > opts_.form_body_limit) {
      WriteError(conn, 413);
      return false;
    }
    parser.body_limit(opts_.form_body_limit);
  }

  // A client that waits for permission before sending its body gets it now.
  if (hdr.version() >= 11 && !parser.is_done() &&
      boost::beast::iequals(hdr[http::field::expect], "100-continue")) {
    conn.SetWriteDeadline(net::Clock::now() + opts_.io_timeout);
    if (conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // One deadline for the whole body, as for the header: a client that trickles bytes
  // cannot stretch it.
  conn.SetReadDeadline(net::Clock::now() + opts_.io_timeout);
  // Trailer fields of a chunked body are fields too.
  if (!ReadSucceeded(conn, Guarded([&](auto& ec) { http::read(stream, buffer, parser, ec); })))
    return false;
  body = std::move(parser.get().body());
  return true;
}

bool HttpServer::RunHandler(const Request& req, Response& res) {
  bool failed = false;
  {
    auto [rctx, cancel] = ctx::WithCancel(base_);
    try {
      handler_(rctx, req, res);
    } catch (...) {
      // The error log of this server discards everything, so the failure is not
      // written anywhere here; the router's own recovery logs what it may.
      failed = true;
    }
    cancel();
  }
  if (!failed) return true;
  res = FailedResponse();
  return false;
}

Response HttpServer::FailedResponse() {
  Response res;
  res.status = 500;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "Internal Server Error\n";
  return res;
}

bool HttpServer::WriteResponse(ConnStream& stream, http::response<http::string_body>& out,
                               bool with_body) {
  stream.set_write_timeout(opts_.io_timeout);
  boost::system::error_code ec;
  if (with_body) {
    http::write(stream, out, ec);
  } else {
    http::response_serializer<http::string_body> sr(out);
    sr.split(true);
    http::write_header(stream, sr, ec);
  }
  return !ec;
}

bool HttpServer::ServeOne(uint64_t id, net::Conn& conn, ConnStream& stream,
                          boost::beast::flat_buffer& buffer, bool first) {
  if (ShuttingDown()) return false;
  Parser parser;
  parser.body_limit(opts_.body_limit);
  parser.header_limit(opts_.header_limit);
  if (!ReadHeader(conn, stream, buffer, parser, first) || !BeginRequest(id)) return false;

  struct Idle {
    HttpServer* s;
    uint64_t id;
    ~Idle() { s->EndRequest(id); }
  } idle{this, id};

  std::optional<Request> req = RequestOf(parser.get(), conn.RemoteAddr(), tls_);
  if (!req) {
    WriteError(conn, 400);
    return false;
  }
  if (!ReadBody(conn, stream, buffer, parser, req->body)) return false;
  bool keep_alive = parser.get().keep_alive();

  Response res;
  std::optional<StreamedBody> streamed;
  if (req->method != "HEAD") {
    streamed.emplace(stream, *req, res, keep_alive, opts_.io_timeout,
                     [this] { return ShuttingDown(); });
    res.stream = &*streamed;
  }
  bool handled = RunHandler(*req, res);
  // A handler that aborted its stream failed as one that threw.
  if (streamed && streamed->Aborted()) handled = false;
  // A body cut short by a failing handler is not ended: the client sees it incomplete.
  if (streamed && streamed->Started()) return handled && streamed->Finish() && !ShuttingDown();
  if (!handled) {
    if (streamed && streamed->Aborted()) res = FailedResponse();
    keep_alive = false;
  }
  if (ShuttingDown()) keep_alive = false;
  auto out = ResponseOf(*req, std::move(res), keep_alive);
  return WriteResponse(stream, out, SendsBody(req->method, out.result_int())) && keep_alive;
}

commerr::Error HttpServer::Shutdown(const ctx::Context& deadline_ctx) {
  std::unique_lock lk(mu_);
  shutting_down_ = true;
  if (listener_) listener_->Close();
  for (auto& [id, e] : conns_)
    if (e.idle) e.conn->Close();
  auto deadline = deadline_ctx.Deadline();
  while (!conns_.empty()) {
    if (deadline_ctx.Done()) return deadline_ctx.Err();
    if (deadline)
      cv_.wait_until(lk, *deadline);
    else
      cv_.wait_for(lk, 50ms);
    // Connections that went idle since are closed too.
    for (auto& [id, e] : conns_)
      if (e.idle) e.conn->Close();
  }
  return {};
}

void HttpServer::CloseAllAndWait() {
  std::unique_lock lk(mu_);
  shutting_down_ = true;
  if (listener_) listener_->Close();
  for (auto& [id, e] : conns_) e.conn->Close();
  // A handler still running is waited for: the pass closes its stores after the done
  // signal, so no request may outlive this call.
  cv_.wait(lk, [&] { return conns_.empty(); });
  lk.unlock();
  tasks_.Wait();
}

}  // namespace

void StartServer(const ctx::Context& pass_ctx, int port, std::optional<SslParams> ssl,
                 Handler handler, std::shared_ptr<util::Done> done, const ServerOptions& options) {
  auto log = ssl ? logutils::HTTPSServerError : logutils::HTTPServerError;
  HttpServer server(pass_ctx, std::move(handler), options, ssl.has_value());
  server::TaskGroup serving(ssl ? "HTTPS server" : "HTTP server");
  auto started = serving.Go([&] {
    commerr::Error err = server.ListenAndServe(port, ssl);
    if (err && !commerr::Is(err, ErrServerClosed))
      log(fmt::format("listen failed: {}\n", commerr::UnTrace(err).Text()));
  });
  if (started) log(fmt::format("listen failed: {}\n", commerr::UnTrace(started).Text()));
  pass_ctx.WaitDone();
  // The pass context has ended; the grace period needs a context of its own.
  auto [sctx, cancel] = ctx::WithTimeout(ctx::Background(), kShutdownGrace);
  if (auto err = server.Shutdown(sctx))
    log(fmt::format("service shutdown failed: {}\n", commerr::UnTrace(err).Text()));
  cancel();
  server.CloseAllAndWait();
  serving.Wait();
  if (done) done->Send(true);
}

std::optional<std::string> PathUnescape(std::string_view s) { return percent::Decode(s); }

}  // namespace web
