#include "mailengine/imap/engine.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/ostelsettings/settings.h"
#include "util/tls.h"

namespace mailengine::imap {

namespace {

// Runs the session until it ends; the error that ended it, if any.
commerr::Error Serve(const ctx::Context& c, Session& s, net::Conn& conn,
                     const EngineParams& params) {
  s.Banner();
  while (!c.Done()) {
    commerr::Error out = s.Process(c);
    if (commerr::Is(out, ErrLogout)) return {};
    if (commerr::Is(out, ErrContinue) || commerr::Is(out, ErrImapSyntaxError)) continue;
    if (!commerr::Is(out, ErrStartTLS)) return commerr::Trace(out);
    auto tls = util::GetTLSConfig(c);
    if (!tls) return commerr::Trace(tls.error());
    // Plaintext a client pipelined after STARTTLS is discarded by the switch, so nothing
    // read in the clear can pass as sent under TLS. The handshake has the time of a read.
    // Setting it fails only after Close, and then so does the handshake.
    (void)conn.SetDeadline(net::Clock::now() + params.inactivity);
    if (auto e = conn.StartTLS(*tls)) {
      if (c.Done() || net::IsEOF(e) || net::IsClosed(e)) return {};
      return commerr::Trace(e);
    }
    s.ResetIO();
    s.TLS = true;
  }
  return {};
}

}  // namespace

commerr::Error Engine(const ctx::Context& c, std::unique_ptr<net::Conn> conn, bool tls) {
  return EngineWith(c, std::move(conn), tls, EngineParams{});
}

commerr::Error EngineWith(const ctx::Context& parent, std::unique_ptr<net::Conn> conn, bool tls,
                          const EngineParams& params) {
  // The session's life ends at the cap or with the server's context; ending it shuts the
  // socket down, which wakes a read that waits for the client.
  auto [c, cancel] = ctx::WithDeadline(parent, params.now() + params.session);
  conn->BindContext(c);
  auto close = [&, &c = c, &cancel = cancel] {
    commerr::Error e = conn->Close();
    if (e && !net::IsClosed(e)) journal::Debug(c, e);
    cancel();
  };
  // The handshake of the switch and every read run under the inactivity limit. The
  // connection is not closed yet, the one case in which setting it fails.
  (void)conn->SetDeadline(net::Clock::now() + params.inactivity);

  // A session that cannot start says so before the close, as the listener does when it
  // cannot check the client's address.
  auto unavailable = [&, &c = c](const commerr::Error& e) {
    if (auto w = conn->Write(std::string(kUnavailableGreeting) + "\r\n"); w && !net::IsClosed(w))
      journal::Debug(c, w);
    close();
    return commerr::Trace(e);
  };
  auto made = Session::New(c, tls, *conn, params);
  if (!made) return unavailable(made.error());
  Session& s = **made;
  auto settings = ctx_funcs::GetCtxParams(c);
  auto log_conn = settings->Log->ConnOpenClose.Get(c);
  if (!log_conn) return unavailable(log_conn.error());
  auto need_tls = settings->Auth->NeedTLS.Get(c);
  if (!need_tls) return unavailable(need_tls.error());
  s.AuthNeedTLS = *need_tls;
  if (*log_conn) s.Info("Incoming connection from " + s.SenderIP);

  commerr::Error out = Serve(c, s, *conn, params);

  if (*log_conn) s.Info("Session finished.");
  if (s.Mbox) s.Mbox->Close(c);
  close();
  return out;
}

}  // namespace mailengine::imap
