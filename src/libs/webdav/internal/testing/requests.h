// What the CalDAV and CardDAV handler tests send and read: a request as a DAV client
// writes it, and the hrefs of a multistatus answer.
#pragma once

#include <gtest/gtest.h>

#include <string>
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

}  // namespace webdav::testing
