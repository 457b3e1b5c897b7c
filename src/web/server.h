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
#include "util/chan.h"

namespace web {

// PEM files of a TLS server: the certificate chain and its private key.
struct SslParams {
  std::string Cert;
  std::string Key;
};

// Header fields in their order, names compared without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;    // as sent: "GET", "PROPFIND", "X-CUSTOM", ...
  std::string target;    // the request target as sent ("/a%20b?x=1")
  std::string path;      // its path, percent-decoded ("/a b")
  std::string raw_path;  // its path as sent ("/a%20b")
  std::string query;     // after the '?', as sent ("x=1")
  int version = 11;      // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
  bool tls = false;
};

// Sends the body of a response in pieces as a handler makes them (Response::stream).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The first call sends the status and header fields the response holds at that moment
  // (the body framed in chunks, or up to the close for HTTP/1.0); every call then sends
  // piece. False once the client has gone, a write failed or the server is stopping:
  // nothing more is sent, and the handler stops making the rest.
  virtual bool Write(std::string_view piece) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Offered by the server where a body may be sent (not for HEAD): a handler whose answer
  // grows with what the client asks writes it through here as it is made, so that it is
  // never held whole. Once a piece has gone out, status, headers and body are no longer
  // read. Null when nothing offers it (a handler run on its own): body is then the answer.
  BodyStream* stream = nullptr;
};

// Runs for one request. request_ctx derives from the pass context (its values are
// found) and is cancelled when the request ends or the pass ends. A handler that throws
// gets status 500.
using Handler = std::function<void(const ctx::Context& request_ctx, const Request&, Response&)>;

struct ServerOptions {
  // Time to receive the header of a request, keep-alive waits included.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // Time to receive a whole body, and for each step of writing a response.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Largest body accepted (413 beyond it) and largest header block (431 beyond it).
  uint64_t body_limit = uint64_t(64) << 20;
  // Largest form body (urlencoded or multipart), 413 beyond it.
  uint64_t form_body_limit = uint64_t(10) << 20;
  uint32_t header_limit = uint32_t(1) << 20;
  // Connections served at once; one more is closed as soon as it is accepted, so a
  // client cannot take every descriptor of the process.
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
