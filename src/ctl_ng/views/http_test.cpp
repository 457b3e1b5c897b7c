/*
 * Table tests for the return-path filter, the client address, the origin check and redirect
 * escaping, each case naming its input and the expected result.
 */
#include "ctl_ng/views/http.h"

#include <gtest/gtest.h>

namespace ctl_ng::views {
namespace {

TEST(SafeReturnPathTest, OnlyPathsOnThisServer) {
  struct Case {
    const char* rurl;
    const char* want;
  };
  // Accepted paths come back unchanged, dot segments included; every rejected one gives "/".
  const Case cases[] = {
      {"/ctl", "/ctl"},
      {"/", "/"},
      {"/user_ctl?action=rules", "/user_ctl?action=rules"},
      {"", "/"},
      {"ctl", "/"},
      {"//evil.example/x", "/"},
      {"/\\evil.example", "/"},
      {"http://evil.example/", "/"},
      {"https:/evil.example", "/"},
      {"/\t/evil.example", "/"},
      {"/\r\nSet-Cookie: x=1", "/"},
      {"/a\x7f", "/"},
      {"/a/b/../c", "/a/b/../c"},
  };
  // The input is streamed on failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(SafeReturnPath(c.rurl), c.want) << c.rurl;
}

TEST(ClientAddressTest, HostPartOfTheRemoteAddress) {
  EXPECT_EQ(ClientAddress("127.0.0.1:51234"), "127.0.0.1");
  // Only the text after the last colon is cut, so the brackets are trimmed from what remains.
  EXPECT_EQ(ClientAddress("[::1]:51234"), "::1");
  // The zone "%eth0" survives because only the port after the last colon is removed.
  EXPECT_EQ(ClientAddress("[fe80::1%eth0]:1"), "fe80::1%eth0");
  EXPECT_EQ(ClientAddress("noport"), "noport");
}

TEST(SameOriginTest, OriginThenReferer) {
  struct Case {
    const char* host;
    const char* origin;
    const char* referer;
    bool tls;
    bool want;
  };
  // Fields are the host, Origin, Referer, whether the connection is TLS, and the expected verdict;
  // nullptr leaves that header out.
  const Case cases[] = {
      {"127.0.0.1:8888", "http://127.0.0.1:8888", nullptr, false, true},
      {"Mail.Example:8888", "http://mail.example:8888", nullptr, false, true},
      {"mail.example", "http://mail.example", nullptr, false, true},
      {"mail.example", "http://mail.example:80", nullptr, false, true},
      {"mail.example", "https://mail.example", nullptr, true, true},
      {"mail.example:443", "https://mail.example", nullptr, true, true},
      {"[::1]:8888", "http://[::1]:8888", nullptr, false, true},
      {"127.0.0.1:8888", nullptr, "http://127.0.0.1:8888/login?x=1", false, true},
      // Another port, host or scheme default port.
      {"127.0.0.1:8888", "http://127.0.0.1:8889", nullptr, false, false},
      {"127.0.0.1:8888", "http://localhost:8888", nullptr, false, false},
      {"mail.example", "https://mail.example", nullptr, false, false},
      {"mail.example:8888", "http://mail.example.evil:8888", nullptr, false, false},
      // Same host and port, other scheme: a page served elsewhere over the other protocol.
      {"127.0.0.1:8888", "https://127.0.0.1:8888", nullptr, false, false},
      {"127.0.0.1:8889", "http://127.0.0.1:8889", nullptr, true, false},
      {"127.0.0.1:8888", nullptr, "https://127.0.0.1:8888/", false, false},
      {"127.0.0.1:8889", "HTTPS://127.0.0.1:8889", nullptr, true, true},
      // The Origin decides even when a Referer would pass.
      {"127.0.0.1:8888", "http://evil.example", "http://127.0.0.1:8888/", false, false},
      {"127.0.0.1:8888", "null", nullptr, false, false},
      // Missing or unreadable fields.
      {"127.0.0.1:8888", nullptr, nullptr, false, false},
      {nullptr, "http://127.0.0.1:8888", nullptr, false, false},
      {"127.0.0.1:8888", "ftp://127.0.0.1:8888", nullptr, false, false},
      {"127.0.0.1:8888", "http://user@127.0.0.1:8888", nullptr, false, false},
      {"127.0.0.1:8888", "http://127.0.0.1:8888x", nullptr, false, false},
      {"127.0.0.1:", "http://127.0.0.1", nullptr, false, false},
  };
  // Each case builds a fresh POST request.
  for (const auto& c : cases) {
    web::Request r;
    r.method = "POST";
    r.tls = c.tls;
    if (c.host) r.headers.Add("Host", c.host);
    if (c.origin) r.headers.Add("Origin", c.origin);
    if (c.referer) r.headers.Add("Referer", c.referer);
    EXPECT_EQ(SameOrigin(r), c.want)
        << (c.host ? c.host : "-") << " " << (c.origin ? c.origin : "-") << " "
        << (c.referer ? c.referer : "-");
  }
}

TEST(RedirectTest, EscapesTheLocation) {
  web::Request r;
  r.method = "GET";
  web::Response w;
  Redirect(r, w, "/a b\"<x>", 303);
  EXPECT_EQ(w.status, 303);
  // Space, quote and angle brackets are percent-encoded, while the slash and letters stay.
  EXPECT_EQ(w.headers.Get("Location"), "/a%20b%22%3Cx%3E");
  EXPECT_NE(w.body.find("See Other"), std::string::npos);
  // A redirect of a POST leaves an empty body.
  r.method = "POST";
  web::Response p;
  Redirect(r, p, "/", 303);
  EXPECT_EQ(p.body, "");
}

}  // namespace
}  // namespace ctl_ng::views
