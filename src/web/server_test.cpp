#include "web/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/net/listener.h"
#include "libs/net/test_cert.h"

namespace {

using namespace std::chrono_literals;

// A server of one pass, run as its own task the way a pass runs it.
class Running {
 public:
  Running(web::Handler h, std::optional<web::SslParams> ssl = std::nullopt, int port = 0,
          web::ServerOptions opts = {}) {
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    cv->NodeID = "node-under-test";
    auto [c, cancel] = ctx::WithCancel(ctx_funcs::SetCtxValues(ctx::Background(), cv));
    cancel_ = cancel;
    done = std::make_shared<util::Done>(2);
    auto listening = std::make_shared<std::promise<int>>();
    port_future_ = listening->get_future();
    opts.on_listen = [listening](int p) { listening->set_value(p); };
    task_ = std::thread([c = c, h = std::move(h), ssl, port, opts, d = done] {
      web::StartServer(c, port, ssl, h, d, opts);
    });
  }
  ~Running() {
    Stop();
    task_.join();
  }
  // The port, once the server listens.
  int Port() {
    if (!port_) {
      EXPECT_EQ(port_future_.wait_for(10s), std::future_status::ready);
      port_ = port_future_.get();
    }
    return port_;
  }
  void Stop() { cancel_(); }
  // Waits for the done signal (returns false after a generous limit).
  bool WaitDone() { return done->Receive(30s).has_value(); }

  std::shared_ptr<util::Done> done;

 private:
  ctx::CancelFunc cancel_;
  std::future<int> port_future_;
  int port_ = 0;
  std::thread task_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Reads one response (Content-Length framing) from conn.
RawResponse ReadResponse(net::Conn& conn, bool head = false) {
  RawResponse r;
  auto status = conn.ReadLine(8192);
  if (!status) return r;
  r.status = std::stoi(status->substr(9, 3));
  for (;;) {
    auto line = conn.ReadLine(8192);
    if (!line || line->empty()) break;
    auto colon = line->find(':');
    std::string name = line->substr(0, colon);
    for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    r.headers[name] = line->substr(line->find_first_not_of(' ', colon + 1));
  }
  if (!head && r.headers.count("content-length")) {
    std::string body(std::stoul(r.headers["content-length"]), '\0');
    if (!conn.ReadFull(body)) r.body = body;
  }
  return r;
}

std::unique_ptr<net::Conn> Connect(int port) {
  auto c = net::Dial("127.0.0.1", port, 5s);
  EXPECT_TRUE(c) << c.error().Text();
  (*c)->SetDeadline(net::Clock::now() + 20s);
  return std::move(*c);
}

// A connection from a loopback address of its own choosing: all of 127.0.0.0/8 is local.
std::unique_ptr<net::Conn> ConnectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &addr.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << source;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  addr.sin_port = htons(uint16_t(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << source;
  auto c = std::make_unique<net::Conn>(fd);
  c->SetDeadline(net::Clock::now() + 20s);
  return c;
}

RawResponse Exchange(int port, const std::string& request, bool head = false) {
  auto c = Connect(port);
  EXPECT_FALSE(c->Write(request));
  return ReadResponse(*c, head);
}

// Waits until the capture holds an entry containing needle.
bool WaitForLog(journal::CaptureSink& sink, std::string_view needle) {
  for (int i = 0; i < 1000; ++i) {
    if (sink.HasSubstr(needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

web::Handler Echo() {
  return [](const ctx::Context& c, const web::Request& req, web::Response& res) {
    res.headers.Set("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " q=" + req.query + " body=" + req.body +
               " depth=" + req.headers.Get("depth") +
               " node=" + ctx_funcs::GetCtxValues(c)->NodeID + " tls=" + (req.tls ? "1" : "0");
  };
}

TEST(StartServer, AnyMethodReachesTheHandlerWithThePassValues) {
  Running srv(Echo());
  httplib::Client cli("127.0.0.1", srv.Port());
  httplib::Request req;
  req.method = "PROPFIND";
  req.path = "/dav/a%20b/?x=1";
  req.body = "<propfind/>";
  req.set_header("Depth", "1");
  req.set_header("Content-Type", "application/xml");
  auto res = cli.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "PROPFIND /dav/a b/ q=x=1 body=<propfind/> depth=1 node=node-under-test tls=0");

  for (std::string m : {"REPORT", "MKCALENDAR", "X-CUSTOM", "PROPPATCH", "LOCK"}) {
    auto r = Exchange(srv.Port(), m + " /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_TRUE(r.body.starts_with(m + " /x q= body=hi")) << r.body;
  }
  srv.Stop();
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_FALSE(srv.done->TryReceive());  // exactly one value
}

TEST(StartServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running srv(Echo());
  auto c = Connect(srv.Port());
  // Two pipelined requests, then a third after the answers.
  ASSERT_FALSE(c->Write("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(ReadResponse(*c).body.starts_with("GET /1"));
  EXPECT_TRUE(ReadResponse(*c).body.starts_with("GET /2"));
  ASSERT_FALSE(c->Write("DELETE /3 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto third = ReadResponse(*c);
  EXPECT_TRUE(third.body.starts_with("DELETE /3"));
  EXPECT_EQ(third.headers["connection"], "close");
  char ch;
  EXPECT_TRUE(net::IsEOF(c->Read({&ch, 1}).error()));
}

TEST(StartServer, ResponsesTable) {
  web::ServerOptions opts;
  opts.body_limit = 16;
  opts.form_body_limit = 8;
  opts.header_limit = 256;
  Running srv(
      [](const ctx::Context&, const web::Request& req, web::Response& res) {
        if (req.path == "/throw") throw std::runtime_error("secret-password-in-exception");
        if (req.path == "/inject") res.headers.Set("X-Note", "a\r\nX-Evil: 1");
        if (req.path == "/status") res.status = 599;
        if (req.path == "/nocontent") res.status = 204;
        res.body = "hello";
      },
      std::nullopt, 0, opts);
  journal::ScopedCapture cap;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    bool head = false;
  };
  const std::vector<Case> cases = {
      {"plain get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, "hello"},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", 200, "hello"},
      {"handler throws", "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n", 500, "Internal Server Error\n"},
      {"body over the limit",
       "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413,
       "413 Payload Too Large"},
      {"body at the limit",
       "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'b'), 200,
       "hello"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "hello"},
      // Refused on the declared length alone: no byte of the body is sent.
      {"form over its limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: Application/X-WWW-Form-Urlencoded\r\n"
       "Content-Length: 9\r\n\r\n",
       413, "413 Payload Too Large"},
      {"chunked form over its limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n4\r\nfghi\r\n0\r\n\r\n",
       413, "413 Payload Too Large"},
      {"form at its limit",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 8\r\n\r\na=123456",
       200, "hello"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"header over its limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(300, 'x') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"malformed chunk",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, "400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
      {"unknown status code", "GET /status HTTP/1.1\r\nHost: a\r\n\r\n", 599, "hello"},
      {"no content", "GET /nocontent HTTP/1.1\r\nHost: a\r\n\r\n", 204, ""},
      {"head", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(srv.Port(), c.request, c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.head) {
      EXPECT_EQ(r.headers["content-length"], "5");
    }
  }
  auto injected = Exchange(srv.Port(), "GET /inject HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(injected.headers.count("x-evil"), 0u);
  EXPECT_EQ(injected.headers["x-note"], "a  X-Evil: 1");
  // Nothing of the failure reaches the journal.
  for (const auto& e : cap.sink().Entries())
    EXPECT_EQ(e.message.find("secret-password"), std::string::npos) << e.message;
}

// A body refused on its declared length may be on its way all the same: a client that sends
// it whole still reads the answer (closing with its bytes unread reset the connection).
TEST(StartServer, ARefusedBodySentAnywayStillGetsTheAnswer) {
  web::ServerOptions opts;
  opts.body_limit = 16;
  Running srv(Echo(), std::nullopt, 0, opts);
  auto c = Connect(srv.Port());
  const std::string body(16 << 20, 'b');
  ASSERT_FALSE(c->Write(
      fmt::format("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size())));
  EXPECT_FALSE(c->Write(body));
  auto r = ReadResponse(*c);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "413 Payload Too Large");
}

TEST(StartServer, SilentOrSlowClientsAreDisconnected) {
  web::ServerOptions opts;
  opts.header_timeout = 50ms;
  Running srv(Echo(), std::nullopt, 0, opts);
  for (std::string sent : {"", "GET / HTTP/1.1\r\nHost: a\r\n"}) {
    auto c = Connect(srv.Port());
    if (!sent.empty()) {
      ASSERT_FALSE(c->Write(sent));
    }
    char ch;
    auto r = c->Read({&ch, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(net::IsEOF(r.error())) << r.error().Text();
  }
}

// A browser or DAV client reuses its connection after a pause longer than the first
// request's header deadline.
TEST(StartServer, AKeptAliveConnectionWaitsLongerForItsNextRequest) {
  web::ServerOptions opts;
  opts.header_timeout = 50ms;
  Running srv(Echo(), std::nullopt, 0, opts);
  auto c = Connect(srv.Port());
  for (int i = 0; i < 2; ++i) {
    if (i) std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(ReadResponse(*c).status, 200) << i;
  }
}

TEST(StartServer, ABodyTrickledByteByByteEndsAtOneDeadline) {
  web::ServerOptions opts;
  opts.io_timeout = 300ms;
  Running srv(Echo(), std::nullopt, 0, opts);
  auto c = Connect(srv.Port());
  ASSERT_FALSE(c->Write("POST /login HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\n\r\n"));
  // Each byte comes well within the deadline; together they take ten times longer.
  int sent = 0;
  for (; sent < 40; ++sent) {
    std::this_thread::sleep_for(75ms);
    if (c->Write("x")) break;
    if (::recv(c->fd(), nullptr, 0, MSG_PEEK | MSG_DONTWAIT) == 0) break;  // closed by the server
  }
  EXPECT_LT(sent, 40) << "the body was read to its end";
  EXPECT_NE(ReadResponse(*c).status, 200);
}

// Whether the server has closed conn: true on end of stream, false on an answer or when
// the connection stays open past the client's deadline.
bool ClosedByServer(net::Conn& conn) {
  char ch;
  auto r = conn.Read({&ch, 1});
  return !r && net::IsEOF(r.error());
}

// The status of a GET sent on conn, 0 when no answer came.
int StatusOfGet(net::Conn& conn) {
  if (conn.Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n")) return 0;
  return ReadResponse(conn).status;
}

TEST(StartServer, OneAddressHoldsHalfTheConnections) {
  web::ServerOptions opts;
  opts.max_connections = 4;
  Running srv(Echo(), std::nullopt, 0, opts);
  auto a = ConnectFrom("127.0.0.1", srv.Port());
  auto b = ConnectFrom("127.0.0.1", srv.Port());
  auto over = ConnectFrom("127.0.0.1", srv.Port());
  EXPECT_TRUE(ClosedByServer(*over)) << "a third connection of one address is refused";
  // The rest of the slots stay for other addresses.
  auto other = ConnectFrom("127.0.0.2", srv.Port());
  EXPECT_EQ(StatusOfGet(*other), 200);
  EXPECT_EQ(StatusOfGet(*b), 200) << "a connection within the share is served";
  a->Close();
  b->Close();
  for (int i = 0; i < 100; ++i) {
    auto again = ConnectFrom("127.0.0.1", srv.Port());
    if (StatusOfGet(*again) == 200) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "ended connections never give their address's share back";
}

TEST(StartServer, AFullServerClosesTheLongestWaitingConnectionForANewcomer) {
  web::ServerOptions opts;
  opts.max_connections = 5;
  Running srv(Echo(), std::nullopt, 0, opts);
  auto a = ConnectFrom("127.0.0.1", srv.Port());
  auto b = ConnectFrom("127.0.0.1", srv.Port());
  auto c = ConnectFrom("127.0.0.2", srv.Port());
  auto d = ConnectFrom("127.0.0.2", srv.Port());
  // The server accepts in order: once the last one is answered, it holds all five (the
  // kernel may have completed the others' handshakes long before the server took them).
  auto last = ConnectFrom("127.0.0.3", srv.Port());
  ASSERT_EQ(StatusOfGet(*last), 200);
  // a has been answered since b came: b has waited longest now.
  ASSERT_EQ(StatusOfGet(*a), 200);
  auto newcomer = ConnectFrom("127.0.0.4", srv.Port());
  EXPECT_EQ(StatusOfGet(*newcomer), 200);
  EXPECT_TRUE(ClosedByServer(*b));
  for (auto* kept : {a.get(), c.get(), d.get(), last.get()}) {
    EXPECT_EQ(StatusOfGet(*kept), 200);
  }
}

TEST(StartServer, RequestsUnderWayAreNeverCutForANewcomer) {
  web::ServerOptions opts;
  opts.max_connections = 2;
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running srv(
      [&](const ctx::Context&, const web::Request&, web::Response& res) {
        ++entered;
        released.wait();
        res.body = "finished";
      },
      std::nullopt, 0, opts);
  auto a = ConnectFrom("127.0.0.1", srv.Port());
  auto b = ConnectFrom("127.0.0.2", srv.Port());
  EXPECT_FALSE(a->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_FALSE(b->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 4000 && entered < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(entered, 2);
  auto newcomer = ConnectFrom("127.0.0.3", srv.Port());
  EXPECT_TRUE(ClosedByServer(*newcomer));
  release.set_value();
  EXPECT_EQ(ReadResponse(*a).body, "finished");
  EXPECT_EQ(ReadResponse(*b).body, "finished");
}

// Beast holds a field's length in 16 bits: a longer one is refused like any header over
// the limit, whatever that limit is.
TEST(StartServer, AFieldTooLongForTheParserGets431) {
  web::ServerOptions opts;
  opts.header_limit = 1 << 20;
  Running srv(Echo(), std::nullopt, 0, opts);
  const std::string huge(100 << 10, 'x');
  for (std::string request :
       {"PROPFIND / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + huge + "\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1\r\nx\r\n0\r\nX-Trailer: " +
            huge + "\r\n\r\n"}) {
    auto r = Exchange(srv.Port(), request);
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  }
}

TEST(StartServer, ExpectContinueGetsAnInterimAnswer) {
  Running srv(Echo());
  auto c = Connect(srv.Port());
  ASSERT_FALSE(
      c->Write("PUT /f HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c->ReadLine(100);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue");
  EXPECT_EQ(*c->ReadLine(100), "");
  ASSERT_FALSE(c->Write("data"));
  EXPECT_TRUE(ReadResponse(*c).body.starts_with("PUT /f q= body=data"));
}

TEST(StartServer, PortTakenIsLoggedAndDoneStillFollowsThePass) {
  journal::ScopedCapture cap;
  auto taken = net::Listener::Listen("", 0);
  ASSERT_TRUE(taken);
  int port = (*taken)->Port();
  Running srv(Echo(), std::nullopt, port);
  std::string want = "[HTTP] listen failed: listen tcp :" + std::to_string(port) +
                     ": bind: address already in use\n";
  ASSERT_TRUE(WaitForLog(cap.sink(), want));
  EXPECT_TRUE(cap.sink().Has(3, want));
  EXPECT_FALSE(srv.done->TryReceive());  // the runner waits for the pass
  srv.Stop();
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_FALSE(cap.sink().HasSubstr("service shutdown failed"));
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostel-web-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    files_ = net::testing::WriteSelfSignedCert(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  net::testing::CertFiles files_;
};

TEST_F(HttpsTest, ServesOverTls) {
  Running srv(Echo(), web::SslParams{files_.cert, files_.key});
  auto c = Connect(srv.Port());
  auto client = net::NewClientTlsContext(net::TlsVersion::kDefault, false);
  ASSERT_TRUE(client);
  ASSERT_FALSE(c->StartTLSClient(*client, "localhost"));
  ASSERT_FALSE(c->Write("MKCOL /new HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = ReadResponse(*c);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("MKCOL /new")) << r.body;
  EXPECT_TRUE(r.body.ends_with("tls=1"));
  // A plaintext client gets nowhere and does not disturb the server.
  auto plain = Exchange(srv.Port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(plain.status, 0);
}

TEST_F(HttpsTest, MissingCertificateIsLoggedAsHttps) {
  journal::ScopedCapture cap;
  Running srv(Echo(), web::SslParams{dir_ + "/missing.pem", files_.key});
  std::string want =
      "[HTTPS] listen failed: open " + dir_ + "/missing.pem: no such file or directory\n";
  ASSERT_TRUE(WaitForLog(cap.sink(), want));
  EXPECT_TRUE(cap.sink().Has(3, want));
  srv.Stop();
  EXPECT_TRUE(srv.WaitDone());
}

TEST(StartServer, IdleKeepAliveConnectionsDoNotHoldTheShutdown) {
  journal::ScopedCapture cap;
  Running srv(Echo());
  auto c = Connect(srv.Port());
  ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(ReadResponse(*c).status, 200);
  srv.Stop();
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_FALSE(cap.sink().HasSubstr("service shutdown failed"));
  char ch;
  EXPECT_FALSE(c->Read({&ch, 1}));  // the server closed it
}

TEST(StartServer, ARunningRequestFinishesWithinTheGrace) {
  journal::ScopedCapture cap;
  std::promise<void> entered;
  Running srv([&](const ctx::Context& c, const web::Request&, web::Response& res) {
    entered.set_value();
    c.WaitDone();  // the pass ends while the request runs
    res.body = "finished";
  });
  auto c = Connect(srv.Port());
  ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  entered.get_future().wait();
  srv.Stop();
  auto r = ReadResponse(*c);
  EXPECT_EQ(r.body, "finished");
  EXPECT_TRUE(srv.WaitDone());
  EXPECT_FALSE(cap.sink().HasSubstr("service shutdown failed"));
}

TEST(StartServer, ASlowRequestIsReportedAndWaitedFor) {
  journal::ScopedCapture cap;
  std::promise<void> entered;
  std::atomic<bool> handler_returned{false};
  Running srv([&](const ctx::Context& c, const web::Request&, web::Response& res) {
    entered.set_value();
    c.WaitDone();
    // Longer than the one-second grace: the runner must still wait for this.
    std::this_thread::sleep_for(1500ms);
    res.body = "late";
    handler_returned = true;
  });
  auto c = Connect(srv.Port());
  ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  entered.get_future().wait();
  srv.Stop();
  ASSERT_TRUE(srv.WaitDone());
  EXPECT_TRUE(handler_returned);
  EXPECT_TRUE(cap.sink().Has(3, "[HTTP] service shutdown failed: context deadline exceeded\n"));
}

// --- bodies written as the handler makes them ---------------------------------------------

// Streams "piece 0", "piece 1", ... until count pieces or until the client has gone; the
// pieces written are reported once the handler returns.
web::Handler Pieces(int count, std::promise<int>* written = nullptr) {
  return [count, written](const ctx::Context&, const web::Request&, web::Response& res) {
    res.status = 207;
    res.headers.Set("Content-Type", "text/plain");
    int n = 0;
    while (n < count && res.stream && res.stream->Write(fmt::format("piece {}\n", n))) ++n;
    if (!res.stream) res.body = "no stream";
    if (written && res.stream) written->set_value(n);
  };
}

// Everything the server sends on conn until it closes the connection.
std::string ReadToClose(net::Conn& conn) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = conn.Read({buf, sizeof buf});
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(StartServer, AStreamedBodyArrivesWholeInChunksAndKeepsTheConnection) {
  Running srv(Pieces(3));
  httplib::Client cli("127.0.0.1", srv.Port());
  cli.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto r = cli.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 207);
    EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
    EXPECT_EQ(r->body, "piece 0\npiece 1\npiece 2\n");
  }
  // HTTP/1.0 knows no chunks: the body runs up to the close; HEAD is offered no stream.
  auto c = Connect(srv.Port());
  ASSERT_FALSE(c->Write("GET / HTTP/1.0\r\n\r\n"));
  std::string all = ReadToClose(*c);
  EXPECT_TRUE(all.ends_with("\r\n\r\npiece 0\npiece 1\npiece 2\n")) << all;
  EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
  auto head = Exchange(srv.Port(), "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_EQ(head.headers["content-length"], "9");
}

TEST(StartServer, AStreamStopsOnceTheClientHasGone) {
  std::promise<int> written;
  auto done = written.get_future();
  // Far more than any socket buffer holds: only a client that reads could take it all.
  Running srv(Pieces(100'000'000, &written));
  {
    auto c = Connect(srv.Port());
    ASSERT_FALSE(c->Write("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto status = c->ReadLine(8192);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("HTTP/1.1 207")) << *status;
  }
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_LT(done.get(), 100'000'000);
  // The server goes on serving.
  EXPECT_EQ(Exchange(srv.Port(), "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", true).status, 207);
}

// Streams `pieces` pieces, then finds that its answer failed (its store's connection was
// lost, say) and aborts it.
web::Handler FailsAfter(int pieces) {
  return [pieces](const ctx::Context&, const web::Request&, web::Response& res) {
    res.status = 207;
    res.headers.Set("Content-Type", "text/plain");
    for (int n = 0; n < pieces; ++n) res.stream->Write(fmt::format("piece {}\n", n));
    res.stream->Abort();
  };
}

TEST(StartServer, AStreamThatFailsIsCutShortAndClosed) {
  const struct {
    int pieces;
    const char* version;
    const char* head;  // the status line
    const char* tail;  // how what the client gets ends
  } cases[] = {
      // After its first piece: no last chunk, and the connection closes.
      {1, "1.1", "HTTP/1.1 207", "\r\n8\r\npiece 0\n\r\n"},
      {2, "1.1", "HTTP/1.1 207", "\r\n8\r\npiece 1\n\r\n"},
      // HTTP/1.0 has nothing but the close to end a body: the connection closes.
      {1, "1.0", "HTTP/1.0 207", "\r\n\r\npiece 0\n"},
      // Before any piece: the 500 of a handler that throws.
      {0, "1.1", "HTTP/1.1 500", "\r\n\r\nInternal Server Error\n"},
  };
  for (const auto& c : cases) {
    Running srv(FailsAfter(c.pieces));
    auto conn = Connect(srv.Port());
    ASSERT_FALSE(conn->Write(fmt::format("GET / HTTP/{}\r\nHost: a\r\n\r\n", c.version)));
    // Read up to the close: a connection kept open would run into the read deadline.
    const std::string all = ReadToClose(*conn);
    EXPECT_TRUE(all.starts_with(c.head)) << all;
    EXPECT_TRUE(all.ends_with(c.tail)) << c.pieces << " " << c.version << "\n" << all;
    EXPECT_EQ(all.find("\r\n0\r\n\r\n"), std::string::npos) << all;
  }
}

}  // namespace
