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

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Runs for one request. request_ctx derives from the pass context (its values are
// found) and is cancelled when the request ends or the pass ends. A handler that throws
// gets status 500.
using Handler = std::function<void(const ctx::Context& request_ctx, const Request&, Response&)>;

}  // namespace http
