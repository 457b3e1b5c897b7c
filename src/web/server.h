// The HTTP(S) server runner of a pass: serves one port with a request handler until the
// pass context ends, then stops within one second and reports on a done signal. The
// HTTP machinery stays in server.cpp; handlers see only the plain types below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/ctx/context.h"
#include "libs/http/http.h"
#include "util/chan.h"

namespace web {

// PEM files of a TLS server: the certificate chain and its private key.
struct SslParams {
  std::string Cert;
  std::string Key;
};

// The message types live in libs/http; the server's users keep their names here.
using Headers = http::Headers;
using Request = http::Request;
using Response = http::Response;
using BodyStream = http::BodyStream;
using Handler = http::Handler;

struct ServerOptions {
  // Time to receive the header of the first request, from the accept (TLS handshake
  // included). Short: a client that connects and stays silent holds a slot for that long.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // The same for the next request on a kept-alive connection: clients (the console's
  // browsers, DAV clients) reuse a connection after a pause. Such a waiting connection is
  // the first closed when the server is full, so it cannot keep a new client out.
  std::chrono::milliseconds keep_alive_timeout{std::chrono::seconds(60)};
  // Time to receive a whole body, and for each step of writing a response.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Largest body accepted (413 beyond it) and largest header block (431 beyond it).
  uint64_t body_limit = uint64_t(64) << 20;
  // Largest form body (urlencoded or multipart), 413 beyond it.
  uint64_t form_body_limit = uint64_t(10) << 20;
  uint32_t header_limit = uint32_t(64) << 10;
  // Connections held at once, so clients cannot take every descriptor of the process. One
  // client address holds half of them at most (as on the mail listeners); its next one is
  // closed as soon as it is accepted. When the server is full, the connection that has
  // waited longest for a request is closed to make room; with every connection in a
  // request, the new one is closed.
  size_t max_connections = 128;
  // Called with the port once the server listens (useful with port 0).
  std::function<void(int port)> on_listen;
};

// Serves port (on every local address) until pass_ctx ends, over TLS when ssl is given
// (the files are read when serving starts). Failures go to the journal as
// "[HTTP] listen failed: ...\n" / "[HTTPS] ..." and "service shutdown failed: ...\n".
// After the pass ends it stops listening, closes idle connections and waits one second
// for running requests; requests still running then have their connections shut and
// are waited for, so no handler outlives the call. Then done receives exactly one value
// and the call returns. Run it as a task of its own.
void StartServer(const ctx::Context& pass_ctx, int port, std::optional<SslParams> ssl,
                 Handler handler, std::shared_ptr<util::Done> done,
                 const ServerOptions& options = {});

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace web
