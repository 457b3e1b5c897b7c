#include "libs/net/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "libs/net/listener.h"
#include "libs/net/test_cert.h"

namespace {

using namespace std::chrono_literals;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique name; TearDown removes the whole directory.
    char tmpl[] = "/tmp/ostel-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    files_ = net::testing::WriteSelfSignedCert(dir_);
    auto l = net::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    listener_ = std::move(*l);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  net::TlsContext Server(net::TlsVersion min = net::TlsVersion::kDefault) {
    auto s = net::NewServerTlsContext(files_.cert, files_.key, min);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }
  // A client that trusts the test certificate.
  net::TlsContext TrustingClient() {
    auto c = net::NewClientTlsContext(net::TlsVersion::kDefault, true);
    EXPECT_TRUE(c);
    // Adds the test certificate to the trust store of a verifying client, so its self-signed chain
    // passes.
    SSL_CTX_load_verify_locations(c->get(), files_.cert.c_str(), nullptr);
    return *c;
  }
  net::TlsContext InsecureClient() {
    auto c = net::NewClientTlsContext(net::TlsVersion::kDefault, false);
    EXPECT_TRUE(c);
    return *c;
  }
  // A connected client/server pair over loopback TCP.
  std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> Connect() {
    // The connection waits in the listen backlog, so dialing before Accept works on one thread.
    auto c = net::Dial("127.0.0.1", listener_->Port(), 2s);
    EXPECT_TRUE(c);
    auto s = listener_->Accept(5s);
    EXPECT_TRUE(s);
    (*c)->SetDeadline(net::Clock::now() + 10s);
    (*s)->SetDeadline(net::Clock::now() + 10s);
    return {std::move(*c), std::move(*s)};
  }

  std::string dir_;
  net::testing::CertFiles files_;
  std::unique_ptr<net::Listener> listener_;
};

TEST_F(TlsTest, ImplicitTlsHandshakesAtFirstRead) {
  auto [client, server] = Connect();
  // ServeTLS only arms TLS; no version is known until the first read completes the handshake.
  ASSERT_FALSE(server->ServeTLS(Server(net::TlsVersion::kTLS12)));
  EXPECT_TRUE(server->IsTLS());
  EXPECT_EQ(server->TLSVersion(), "");  // not yet
  // The server reads on another thread, because the client's handshake in StartTLSClient needs the
  // server side to answer.
  auto srv = std::async(std::launch::async, [&, s = server.get()] {
    auto line = s->ReadLine(100);
    EXPECT_FALSE(s->Write("pong\r\n"));
    return line ? *line : line.error().Text();
  });
  ASSERT_FALSE(client->StartTLSClient(TrustingClient(), "localhost"));
  ASSERT_FALSE(client->Write("ping\r\n"));
  EXPECT_EQ(srv.get(), "ping");
  auto reply = client->ReadLine(100);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "pong");
  // Both sides use the default floor, so they settle on the highest common version, TLS1.3 here.
  EXPECT_EQ(client->TLSVersion(), "TLS1.3");
  EXPECT_EQ(server->TLSVersion(), "TLS1.3");
  // close_notify reaches the peer as the end of the stream.
  EXPECT_FALSE(server->Close());
  EXPECT_TRUE(net::IsEOF(client->ReadLine(100).error()));
}

TEST_F(TlsTest, ClientBelowTheMinimumIsRefused) {
  auto [client, server] = Connect();
  ASSERT_FALSE(server->ServeTLS(Server(net::TlsVersion::kTLS12)));
  auto old = net::NewClientTlsContext(net::TlsVersion::kTLS10, false);
  ASSERT_TRUE(old);
  // Without level 0 the library itself would refuse to offer these versions.
  SSL_CTX_set_security_level(old->get(), 0);
  SSL_CTX_set_max_proto_version(old->get(), TLS1_1_VERSION);
  auto srv = std::async(std::launch::async, [s = server.get()] { return s->Handshake(); });
  auto cerr = client->StartTLSClient(*old, "localhost");
  auto serr = srv.get();
  EXPECT_TRUE(cerr);
  ASSERT_TRUE(serr);
  // Both ends fail, and the server's text names the handshake.
  EXPECT_NE(serr.Text().find("handshake failed"), std::string::npos) << serr.Text();
  // The failure sticks.
  EXPECT_TRUE(server->Write("x"));
}

TEST_F(TlsTest, ClientMinimumAboveTheServerMaximumIsRefused) {
  auto [client, server] = Connect();
  auto s = Server();
  // With a server maximum of 1.2 and a client minimum of 1.3 no version is shared, so both ends
  // fail.
  SSL_CTX_set_max_proto_version(s.get(), TLS1_2_VERSION);
  ASSERT_FALSE(server->ServeTLS(s));
  auto strict = net::NewClientTlsContext(net::TlsVersion::kTLS13, false);
  ASSERT_TRUE(strict);
  auto srv = std::async(std::launch::async, [s = server.get()] { return s->Handshake(); });
  EXPECT_TRUE(client->StartTLSClient(*strict, "localhost"));
  EXPECT_TRUE(srv.get());
}

TEST_F(TlsTest, VerificationChecksTrustAndName) {
  struct Case {
    const char* name;
    bool trusting;
    const char* server_name;
    bool ok;
  };
  // A trusting client accepts the certificate's DNS name and IP; a name absent from it fails, and
  // a client with only the system store does not know the self-signed issuer.
  for (const Case& c : {Case{"trusted and matching", true, "localhost", true},
                        Case{"trusted ip", true, "127.0.0.1", true},
                        Case{"wrong name", true, "mail.example", false},
                        Case{"unknown issuer", false, "localhost", false}}) {
    SCOPED_TRACE(c.name);
    auto [client, server] = Connect();
    ASSERT_FALSE(server->ServeTLS(Server()));
    auto srv = std::async(std::launch::async, [s = server.get()] { return s->Handshake(); });
    net::TlsContext ctx;
    if (c.trusting) {
      ctx = TrustingClient();
    } else {
      auto v = net::NewClientTlsContext(net::TlsVersion::kDefault, true);
      ASSERT_TRUE(v);
      ctx = *v;
    }
    auto err = client->StartTLSClient(ctx, c.server_name);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // Closing the failed client ends the server's handshake, so srv.get() returns.
    if (err) client->Close();
    srv.get();
  }
}

TEST_F(TlsTest, StartTlsDropsPipelinedPlaintext) {
  auto [client, server] = Connect();
  // The attacker's line arrives in the same segment as STARTTLS.
  ASSERT_FALSE(client->Write("STARTTLS\r\nRCPT TO:<evil@example>\r\n"));
  auto cmd = server->ReadLine(100);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "STARTTLS");
  EXPECT_GT(server->Buffered(), 0u);
  auto srv = std::async(std::launch::async, [&, s = server.get()] {
    auto err = s->StartTLS(Server());
    EXPECT_FALSE(err) << err.Text();
    // StartTLS must drop the buffered plaintext, so the first line read over TLS is the one sent
    // after the handshake.
    EXPECT_EQ(s->Buffered(), 0u);
    auto line = s->ReadLine(100);
    return line ? *line : line.error().Text();
  });
  // The client side of the same upgrade ignores what the server already said.
  ASSERT_FALSE(client->StartTLSClient(InsecureClient(), "localhost"));
  ASSERT_FALSE(client->Write("EHLO secure\r\n"));
  EXPECT_EQ(srv.get(), "EHLO secure");
  EXPECT_TRUE(client->IsTLS());
}

TEST_F(TlsTest, CancellationUnblocksATlsRead) {
  auto [client, server] = Connect();
  ASSERT_FALSE(server->ServeTLS(Server()));
  auto srv = std::async(std::launch::async, [s = server.get()] { return s->Handshake(); });
  ASSERT_FALSE(client->StartTLSClient(InsecureClient(), "localhost"));
  ASSERT_FALSE(srv.get());
  // Cancelling the bound context after 20 ms ends a read that would otherwise wait out its 10 s
  // deadline, with ErrCanceled.
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  server->BindContext(c);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = server->ReadLine(100);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(commerr::Is(r.error(), ctx::ErrCanceled)) << r.error().Text();
}

TEST_F(TlsTest, WritingToAVanishedTlsPeerFails) {
  auto [client, server] = Connect();
  ASSERT_FALSE(server->ServeTLS(Server()));
  auto srv = std::async(std::launch::async, [s = server.get()] { return s->Handshake(); });
  ASSERT_FALSE(client->StartTLSClient(InsecureClient(), "localhost"));
  ASSERT_FALSE(srv.get());
  // Destroying the client closes its socket; early server writes may still fit in buffers, so up
  // to 100 chunks of 64 KiB are written until one fails.
  client.reset();
  commerr::Error err;
  std::string chunk(65536, 'z');
  for (int i = 0; i < 100 && !err; ++i) err = server->Write(chunk);
  EXPECT_TRUE(err);
}

TEST_F(TlsTest, MissingFilesAndMismatchedKey) {
  auto missing = net::NewServerTlsContext(dir_ + "/nope.pem", files_.key);
  ASSERT_FALSE(missing);
  // Comes from CheckReadable, with errno's lower-cased text.
  EXPECT_EQ(commerr::UnTrace(missing.error()).Text(),
            "open " + dir_ + "/nope.pem: no such file or directory");
  std::filesystem::create_directory(dir_ + "/other");
  auto other = net::testing::WriteSelfSignedCert(dir_ + "/other");
  auto mismatch = net::NewServerTlsContext(files_.cert, other.key);
  ASSERT_FALSE(mismatch);
  // The library's reason text from the error queue is kept in the message.
  EXPECT_NE(mismatch.error().Text().find("values mismatch"), std::string::npos)
      << mismatch.error().Text();
  // The key file holds no certificate, so loading it as a chain fails.
  auto garbage = net::NewServerTlsContext(files_.key, files_.key);
  EXPECT_FALSE(garbage);
}

TEST(TlsVersion, ParseAndText) {
  struct Case {
    const char* text;
    net::TlsVersion v;
  };
  for (const Case& c :
       {Case{"", net::TlsVersion::kDefault}, Case{"TLS1.2", net::TlsVersion::kTLS12},
        Case{"tlsv1.3", net::TlsVersion::kTLS13}, Case{"TLS 1.0", net::TlsVersion::kTLS10},
        Case{"1.1", net::TlsVersion::kTLS11}}) {
    auto r = net::ParseTlsVersion(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.v) << c.text;
  }
  // "TLS" leaves no digits but is not empty text, "SSL3" keeps no "tls" prefix to strip, and
  // "x1.2" keeps its x.
  for (const char* bad : {"SSL3", "1.4", "TLS", "x1.2"})
    EXPECT_FALSE(net::ParseTlsVersion(bad)) << bad;
  EXPECT_EQ(net::TlsVersionText(net::TlsVersion::kTLS12), "TLS1.2");
  EXPECT_EQ(net::TlsVersionText(net::TlsVersion::kDefault), "");
}

TEST_F(TlsTest, SharedServerContextIsReusedPerFileVersionAndResumesSessions) {
  auto first = net::SharedServerTlsContext(files_.cert, files_.key);
  auto again = net::SharedServerTlsContext(files_.cert, files_.key);
  ASSERT_TRUE(first && again);
  // The same SSL_CTX pointer shows the second call was a cache hit.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_TRUE(SSL_CTX_get_mode(first->get()) & SSL_MODE_RELEASE_BUFFERS);

  // A plain OpenSSL client that keeps its session between two connections.
  auto client_ctx = InsecureClient();
  SSL_SESSION* session = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [client, server] = Connect();
    auto srv = std::async(std::launch::async, [&, s = server.get()] {
      EXPECT_FALSE(s->ServeTLS(*net::SharedServerTlsContext(files_.cert, files_.key)));
      EXPECT_FALSE(s->Write("hi\n"));
      return bool(s->ReadLine(100));
    });
    // Blocking mode lets the raw SSL_connect and SSL_read below wait without a retry loop.
    int fd = client->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SSL* ssl = SSL_new(client_ctx.get());
    SSL_set_fd(ssl, fd);
    if (session) SSL_set_session(ssl, session);
    ASSERT_EQ(SSL_connect(ssl), 1);
    char buf[3];
    // The TLS1.3 session ticket arrives before the data, so after this read SSL_get1_session holds
    // a resumable session.
    ASSERT_EQ(SSL_read(ssl, buf, 3), 3);  // the session ticket came before it
    // The second round resumes because both rounds' server contexts are the same cached context.
    EXPECT_EQ(SSL_session_reused(ssl), round == 1 ? 1 : 0);
    if (!session) session = SSL_get1_session(ssl);
    ASSERT_EQ(SSL_write(ssl, "bye\n", 4), 4);
    EXPECT_TRUE(srv.get());
    SSL_shutdown(ssl);  // a session of a connection not shut down is not resumed
    SSL_free(ssl);
  }
  SSL_SESSION_free(session);

  // A rewritten certificate file (a new modification time is enough) gives a new context.
  std::filesystem::last_write_time(files_.cert,
                                   std::filesystem::last_write_time(files_.cert) + 2s);
  auto renewed = net::SharedServerTlsContext(files_.cert, files_.key);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_EQ(net::SharedServerTlsContext(files_.cert, files_.key)->get(), renewed->get());
}

}  // namespace
