#include "mailengine/smtp/engine.h"

#include <chrono>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/net/errors.h"
#include "libs/ostelsettings/settings.h"
#include "mailengine/smtp/session.h"
#include "util/tls.h"

namespace mailengine::smtp {

namespace {

constexpr std::chrono::minutes kSessionCap{30};

commerr::Error Serve(const ctx::Context& c, Session& s, net::Conn& conn) {
  while (!c.Done()) {
    commerr::Error out = s.Process(c);
    if (commerr::Is(out, ErrQuit)) return {};
    if (commerr::Is(out, ErrContinue) || commerr::Is(out, ErrSyntaxError)) continue;
    if (!commerr::Is(out, ErrStartTLS)) {
      // HELO or EHLO that could not be served answer nothing of their own; later commands
      // that end the session without a reply keep doing so.
      if (!s.greeted()) s.Reply(kUnavailableReply);
      return commerr::Trace(out);
    }
    auto tls = util::GetTLSConfig(c);
    if (!tls) return commerr::Trace(tls.error());
    // Bytes the client pipelined after STARTTLS are dropped by the switch: nothing sent in
    // the clear may pass as sent under TLS. The deadline fails only on a closed or cancelled
    // connection, and then so does the switch.
    (void)conn.SetReadDeadline(net::Clock::now() + kLineTimeout);
    if (commerr::Error e = conn.StartTLS(*tls)) {
      if (c.Done() || net::IsEOF(e) || net::IsClosed(e)) return {};
      return commerr::Trace(e);
    }
    s.ResetAfterStartTLS();
  }
  return {};
}

}  // namespace

commerr::Error Engine(const ctx::Context& parent, std::unique_ptr<net::Conn> conn, bool tls) {
  // Ending the session context shuts the socket down, which wakes any blocked read or
  // write: that is the 30-minute cap, also over a TLS handshake that never completes.
  auto [c, cancel] = ctx::WithDeadline(parent, ctx::Clock::now() + kSessionCap);
  conn->BindContext(c);
  auto close = [&, &c = c, cancel = cancel] {
    commerr::Error e = conn->Close();
    if (e && !net::IsClosed(e)) journal::Debug(c, e);
    cancel();
  };
  auto made = Session::New(c, tls, *conn);
  if (!made) {
    close();
    return commerr::Trace(made.error());
  }
  Session& s = **made;
  auto unavailable = [&](const commerr::Error& e) {
    s.Reply(kUnavailableReply);
    close();
    return commerr::Trace(e);
  };
  // The greeting needs only the server name; what the session reads about its connection
  // next is read while the client writes its first command.
  if (commerr::Error e = s.Banner(c)) return unavailable(e);
  auto settings = ctx_funcs::GetCtxParams(c);
  auto log_conn = settings->Log->ConnOpenClose.Get(s.View(c));
  if (!log_conn) return unavailable(log_conn.error());
  if (*log_conn) s.Info("Incoming connection from " + s.sender_ip());
  if (commerr::Error e = s.ReadConnectionSettings(c)) {
    if (*log_conn) s.Info("Session finished.");
    return unavailable(e);
  }
  commerr::Error out = Serve(c, s, *conn);
  if (*log_conn) s.Info("Session finished.");
  close();
  return out;
}

}  // namespace mailengine::smtp
