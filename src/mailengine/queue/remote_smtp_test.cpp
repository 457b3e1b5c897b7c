// Remote delivery against an aiosmtpd server on loopback, signed copies checked by python3-dkim.
#include "mailengine/queue/remote_smtp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dkim/dkim.h"
#include "libs/errobjs/errobjs.h"
#include "libs/net/test_cert.h"
#include "libs/smtp/client.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace mailengine::queue {
namespace {

// Takes every message; RCPT of "refuse@..." answers 550, of "defer@..." 451. Each message is
// written to <dir>/got.N with its envelope in front, and "tls" or "plain" to <dir>/got.N.tls.
// With <dir>/cert.pem present it offers STARTTLS, speaking at most TLS 1.2, and appends the
// name each handshake asked for (SNI; "-" for none) as a line to <dir>/sni. Stops when
// <dir>/stop appears.
constexpr const char* kPeerScript = R"PY(
import asyncio, os, socket, ssl, sys, time
from aiosmtpd.controller import Controller
d = sys.argv[1]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
class H:
    n = 0
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse@"): return "550 5.1.1 no such user here"
        if address.startswith("defer@"): return "451 4.3.0 try later"
        envelope.rcpt_tos.append(address); return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        H.n += 1
        with open(os.path.join(d, "got.%d" % H.n), "wb") as f:
            f.write(("%s %s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        with open(os.path.join(d, "got.%d.tls" % H.n), "w") as f:
            f.write("plain" if session.ssl is None else "tls")
        return "250 queued as Q%d" % H.n
kw = {}
if os.path.exists(os.path.join(d, "cert.pem")):
    tc = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tc.maximum_version = ssl.TLSVersion.TLSv1_2
    tc.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
    def sni(sock, name, ctx):
        with open(os.path.join(d, "sni"), "a") as f: f.write((name or "-") + "\n")
    tc.sni_callback = sni
    kw = {"tls_context": tc}
c = Controller(H(), hostname="127.0.0.1", port=port, **kw); c.start()
print(port, flush=True)
t = time.time()
while not os.path.exists(os.path.join(d, "stop")) and time.time() - t < 60: time.sleep(0.05)
c.stop()
)PY";

class RemoteSmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.settings().Srv->ServerName.Set(env_.c, "mail.ostel.test"));
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
        "StartTlsMinimumVersionAndPlainFallback") {
      auto f = net::testing::WriteSelfSignedCert(env_.dir());
      std::filesystem::rename(f.cert, env_.dir() + "/cert.pem");
      std::filesystem::rename(f.key, env_.dir() + "/key.pem");
    }
    std::ofstream(env_.dir() + "/peer.py") << kPeerScript;
    peer_ = ::popen(("/usr/bin/python3 " + env_.dir() + "/peer.py " + env_.dir()).c_str(), "r");
    ASSERT_TRUE(peer_);
    ASSERT_EQ(std::fscanf(peer_, "%d", &port_), 1);
  }
  void TearDown() override {
    std::ofstream(env_.dir() + "/stop") << "";
    if (peer_) ::pclose(peer_);
  }
  std::string got(int n) { return got("got." + std::to_string(n)); }
  std::string got(const std::string& file) {
    std::ifstream f(env_.dir() + "/" + file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  ostel_testing::PassEnv env_;
  FILE* peer_ = nullptr;
  int port_ = 0;
};

TEST_F(RemoteSmtp, SignedCopyArrivesAndVerifies) {
  const ctx::Context& c = env_.c;
  ASSERT_FALSE(dkim::GenereateNewDkimKeyForDomain(c, "ostel.test", "s2026", 2048));
  EXPECT_FALSE(env_.settings().Queue->SendMessages.TimeoutSec.Set(c, 0));
  osteltypes::DeliveryItem item;
  item.MID = "m1";
  item.Sender = "alice@ostel.test";
  item.Rcpt = "bob@remote.test";
  item.Body = "From: alice@ostel.test\nTo: bob@remote.test\nSubject: hi\n\nline\r.\rnext\n.\nend\n";
  ASSERT_FALSE(dkimSign(c, item, "ostel.test"));
  auto reply = sendMail(c, "127.0.0.1", port_, "mx.remote.test", std::nullopt, item.Sender,
                        item.Rcpt, item.Body);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "queued as Q1");
  // An unset timeout is stored as 120 at the first send.
  EXPECT_EQ(env_.settings().Queue->SendMessages.TimeoutSec.MustGet(c), 120);

  std::string m = got(1);
  ASSERT_TRUE(m.starts_with("alice@ostel.test bob@remote.test\n")) << m;
  m = m.substr(m.find('\n') + 1);
  // The "\r.\r" and "\n.\n" lines are data, not an early end.
  EXPECT_TRUE(m.ends_with("line\r\n.\r\nnext\r\n.\r\nend\r\n")) << m;
  EXPECT_TRUE(m.starts_with("DKIM-Signature: ")) << m;
  for (const char* tag : {"d=ostel.test", "s=s2026", "a=rsa-sha256", "c=relaxed/relaxed"}) {
    EXPECT_NE(m.find(tag), std::string::npos) << tag;
  }
  std::string txt = *dkim::GetDnsTxt(c, "ostel.test");
  std::string record = txt.substr(txt.find('"') + 1);
  record.pop_back();
  std::ofstream(env_.dir() + "/m.eml", std::ios::binary) << m;
  std::ofstream(env_.dir() + "/r.txt", std::ios::binary) << record;
  std::string cmd = "/usr/bin/python3 -c 'import dkim,sys; m=open(sys.argv[1],\"rb\").read(); "
                    "r=open(sys.argv[2],\"rb\").read(); "
                    "sys.exit(0 if dkim.verify(m, dnsfunc=lambda n, timeout=5: r) else 1)' " +
                    env_.dir() + "/m.eml " + env_.dir() + "/r.txt";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // Without a key the body stays as it is.
  osteltypes::DeliveryItem plain = item;
  plain.Body = "Subject: x\r\n\r\nbody\r\n";
  ASSERT_FALSE(dkimSign(c, plain, "other.test"));
  EXPECT_EQ(plain.Body, "Subject: x\r\n\r\nbody\r\n");
  // A message the signer refuses (no From field) goes unsigned rather than failing each try.
  osteltypes::DeliveryItem no_from = plain;
  ASSERT_FALSE(dkimSign(c, no_from, "ostel.test"));
  EXPECT_EQ(no_from.Body, plain.Body);
  // A stored key that cannot be read fails the copy for now, not for good.
  ASSERT_FALSE(env_.cv->Settings->SetString(c, "dkim|broken.test|privateKeyPem", "junk"));
  auto e = dkimSign(c, plain, "broken.test");
  EXPECT_TRUE(e);
  EXPECT_FALSE(commerr::Is(e, errobjs::ErrQueueSendmailPermanentError));
}

TEST_F(RemoteSmtp, RefusalsDecidePermanentOrTemporary) {
  const ctx::Context& c = env_.c;
  osteltypes::DeliveryItem item{.MID = "m2", .Sender = "alice@ostel.test", .Rcpt = ""};
  item.Body = "Subject: x\r\n\r\nbody\r\n";
  struct {
    const char* rcpt;
    int code;
    bool permanent;
  } cases[] = {{"refuse@remote.test", 550, true}, {"defer@remote.test", 451, false}};
  for (auto& tc : cases) {
    item.Rcpt = tc.rcpt;
    auto r = sendMail(c, "127.0.0.1", port_, "mx.remote.test", std::nullopt, item.Sender, item.Rcpt,
                      item.Body);
    ASSERT_FALSE(r);
    auto rep = smtp::AsReply(r.error());
    ASSERT_TRUE(rep) << r.error().Text();
    EXPECT_EQ(rep->Code, tc.code);
    auto out = validateSmtpPermErr(c, item, r.error(), "mx.remote.test", "127.0.0.1", false);
    EXPECT_EQ(commerr::Is(out, errobjs::ErrQueueSendmailPermanentError), tc.permanent) << tc.rcpt;
  }
  // A connection that is refused is temporary too.
  auto r = sendMail(c, "127.0.0.1", 1, "mx.remote.test", std::nullopt, item.Sender, item.Rcpt,
                    item.Body);
  ASSERT_FALSE(r);
  EXPECT_FALSE(commerr::Is(validateSmtpPermErr(c, item, r.error(), "h", "127.0.0.1", false),
                           errobjs::ErrQueueSendmailPermanentError));
  // Credentials are not sent to a server that offers no AUTH.
  auto a = sendMail(c, "127.0.0.1", port_, "127.0.0.1", SmtpCreds{"u", "pw-secret"}, item.Sender,
                    "bob@remote.test", item.Body);
  ASSERT_FALSE(a);
  EXPECT_TRUE(commerr::Is(a.error(), smtp::ErrNoAuth));
  EXPECT_EQ(a.error().Text().find("pw-secret"), std::string::npos);
}

TEST_F(RemoteSmtp, StartTlsMinimumVersionAndPlainFallback) {
  const ctx::Context& c = env_.c;
  auto& sm = env_.settings().Queue->SendMessages;
  const std::string body = "Subject: x\r\n\r\nbody\r\n";
  // Offered STARTTLS is used, without checking the certificate when no credentials go. The
  // handshake names the peer as the MX record does, never this server; an address names
  // nobody.
  struct {
    const char* name;
    const char* sni;
  } peers[] = {{"mx.remote.test", "mx.remote.test"}, {"127.0.0.1", "-"}, {"[::1]", "-"}};
  std::string want_sni;
  for (const auto& p : peers) {
    auto r = sendMail(c, "127.0.0.1", port_, p.name, std::nullopt, "a@ostel.test", "b@remote.test",
                      body);
    ASSERT_TRUE(r) << p.name << ": " << r.error().Text();
    want_sni += std::string(p.sni) + "\n";
  }
  EXPECT_EQ(got("sni"), want_sni);
  EXPECT_FALSE(got(1).empty());
  std::ifstream t1(env_.dir() + "/got.1.tls");
  std::string mode;
  t1 >> mode;
  EXPECT_EQ(mode, "tls");

  // A floor of TLS 1.3 refuses this peer: an error, no plaintext without permission.
  ASSERT_FALSE(sm.RemoteTLSMinVer.Set(c, "1.3"));
  auto r = sendMail(c, "127.0.0.1", port_, "mx.remote.test", std::nullopt, "a@ostel.test",
                    "b@remote.test", body);
  ASSERT_FALSE(r);
  EXPECT_FALSE(smtp::AsReply(r.error()));
  ASSERT_FALSE(sm.AllowPlainTransferForDomains.Set(c, {"remote.test"}));
  r = sendMail(c, "127.0.0.1", port_, "mx.remote.test", std::nullopt, "a@ostel.test",
               "b@remote.test", body);
  ASSERT_TRUE(r) << r.error().Text();
  std::ifstream t2(env_.dir() + "/got.4.tls");
  t2 >> mode;
  EXPECT_EQ(mode, "plain");
}

}  // namespace
}  // namespace mailengine::queue
