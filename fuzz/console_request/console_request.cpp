// The request fields the console reads before any page runs: the session cookie among the
// Cookie fields, Host with Origin or Referer for the same-origin rule, and the return path
// of a login. Lines of the input: Cookie, Host, Origin, Referer, rurl.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ctl_ng/session/store.h"
#include "ctl_ng/views/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view lines[5];
  for (auto& l : lines) {
    size_t nl = in.find('\n');
    l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  web::Request r;
  r.method = "POST";
  r.headers.Add("Cookie", std::string(lines[0]));
  r.headers.Add("Host", std::string(lines[1]));
  if (!lines[2].empty()) r.headers.Add("Origin", std::string(lines[2]));
  r.headers.Add("Referer", std::string(lines[3]));

  static const ctl_ng::session::CookieStore store;
  auto d = store.New(r);
  // Nothing made under this store's keys can come from outside.
  if (!d.values.empty()) __builtin_trap();
  (void)ctl_ng::views::SameOrigin(r);
  std::string back = ctl_ng::views::SafeReturnPath(lines[4]);
  if (back.empty() || back[0] != '/' || (back.size() > 1 && (back[1] == '/' || back[1] == '\\')))
    __builtin_trap();
  for (char c : back)
    if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  (void)ctl_ng::views::ClientAddress(lines[1]);
  return 0;
}
