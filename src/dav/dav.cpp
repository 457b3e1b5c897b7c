/*
 * Runs the DAV web service: an HTTP server always, and an HTTPS server as well when TLS is asked
 * for and its certificate, key and port can be read. Each server runs on its own thread with its
 * own router and the same body limit. The servers share a util::Done, and Start waits for one
 * value from it per server started before it sends on the caller's done.
 */
#include "dav/dav.h"

#include <optional>
#include <thread>

#include "cfg/ini.h"
#include "dav/router.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"
#include "web/server.h"

namespace dav {

namespace {

// Fallback ports passed to cfg::ListenPort along with the DAV port name and the node's port.
constexpr int kDefaultHttpPort = 8808;
constexpr int kDefaultHttpsPort = 8809;

// Bodies above the message size limit are refused (413) before they are read; the server's
// own limit stands when the setting cannot be read.
web::ServerOptions Options(const ctx::Context& c, const ostelsettings::Settings& settings) {
  web::ServerOptions opts;
  auto limit = settings.Srv->MsgSizeLimitBytes(c);
  // When the limit cannot be read, body_limit keeps its default and the failure is only logged at
  // debug level.
  if (limit) {
    opts.body_limit = uint64_t(*limit);
  } else {
    journal::Debug(c, commerr::Trace(limit.error()));
  }
  return opts;
}

}  // namespace

void Start(const ctx::Context& c, std::shared_ptr<ostelsettings::Settings> settings, bool tls,
           std::shared_ptr<util::Done> done) {
  auto plain = settings->HTTP->PlainPort.Get(c);
  // Without the plain port nothing starts, and done is signalled at once.
  if (!plain) {
    journal::Debug(c, commerr::Trace(plain.error()));
    done->TrySend(true);
    return;
  }
  // Sized for at most two servers, HTTP and HTTPS.
  auto servers = std::make_shared<util::Done>(2);
  const web::ServerOptions opts = Options(c, *settings);
  int started = 1;
  const int http_port = cfg::ListenPort(
      "DAVPortHTTP", cfg::NodePort(settings->HTTP->PlainPort.Name, *plain), kDefaultHttpPort);
  // Capturing c and opts by reference holds up because both jthreads join when they are destroyed,
  // before opts goes out of scope.
  std::jthread http([&c, servers, http_port, &opts] {
    web::StartServer(c, http_port, std::nullopt, newRouter(c), servers, opts);
  });
  std::jthread https;
  if (tls) {
    std::optional<web::SslParams> ssl;
    int https_port = 0;
    // MustGet failures become err here, so a missing certificate, key or SSL port leaves only HTTP
    // running and is logged.
    commerr::Error err = noerrors::PanicToError([&] {
      ssl = web::SslParams{settings->TransportEnc->SslCert.MustGet(c),
                           settings->TransportEnc->SslKey.MustGet(c)};
      https_port = cfg::ListenPort(
          "DAVPortHTTPS",
          cfg::NodePort(settings->HTTP->SslPort.Name, settings->HTTP->SslPort.MustGet(c)),
          kDefaultHttpsPort);
    });
    if (err) {
      journal::Debug(c, commerr::Trace(err));
    } else {
      ++started;
      https = std::jthread([&c, servers, https_port, ssl, &opts] {
        web::StartServer(c, https_port, ssl, newRouter(c), servers, opts);
      });
    }
  }
  // One receive for each server started, so Start returns only after every server has stopped.
  for (int i = 0; i < started; ++i) servers->Receive();
  done->TrySend(true);
}

}  // namespace dav
