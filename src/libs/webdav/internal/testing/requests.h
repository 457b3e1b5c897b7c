// What the CalDAV and CardDAV handler tests send and read: a request as a DAV client
// writes it, the hrefs of a multistatus answer, and the server's stream that an answer
// goes out through.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/http/http.h"
#include "libs/webdav/internal/elements.h"

namespace webdav::testing {

// method on path with its Depth header when depth is given, and body with its Content-Type
// when both are given.
inline http::Request DavRequest(const std::string& method, const std::string& path,
                                const std::string& depth, const std::string& body,
                                const std::string& type = "application/xml") {
  http::Request r;
  r.method = method;
  r.path = path;
  r.raw_path = path;
  r.body = body;
  if (!depth.empty()) r.headers.Set("Depth", depth);
  if (!body.empty() && !type.empty()) r.headers.Set("Content-Type", type);
  return r;
}

// The hrefs of a multistatus answer, in order.
inline std::vector<std::string> Hrefs(const http::Response& w) {
  auto root = internal::ReadXMLElement(w.body);
  EXPECT_TRUE(root) << w.body;
  internal::MultiStatus ms;
  EXPECT_FALSE(root->Decode(ms)) << w.body;
  std::vector<std::string> out;
  for (const auto& r : ms.Responses)
    for (const auto& h : r.Hrefs) out.push_back(h.Path);
  return out;
}

// Takes what the server would send, or (gone) refuses it all from the first piece on, as
// when the client has gone or the server stops; and whether the answer was aborted.
class RecordingStream final : public http::BodyStream {
 public:
  explicit RecordingStream(bool gone = false) : gone_(gone) {}
  bool Write(std::string_view piece) override {
    ++writes;
    if (gone_) return false;
    sent += piece;
    return true;
  }
  void Abort() override { aborted = true; }

  int writes = 0;
  std::string sent;
  bool aborted = false;

 private:
  bool gone_;
};

}  // namespace webdav::testing
