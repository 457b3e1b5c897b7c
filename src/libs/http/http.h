// The plain HTTP message types that request handlers see, apart from any server that
// carries them, so that libraries answering requests need not depend on one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/ctx/context.h"

namespace http {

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
  // The answer failed and must not be taken for complete. Once a piece has gone out the
  // server sends no end of the body and closes the connection, so that the client sees it
  // cut short (as after a handler that throws); before that the answer is a 500. Nothing
  // more is sent either way.
  virtual void Abort() = 0;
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

}  // namespace http
