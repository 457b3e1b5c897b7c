// What a DAV client controls before any store is asked: the Authorization header and the
// request path. Whatever the bytes, the readers return; what they accept reads back the same
// once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dav/caldav/caldav.h"
#include "dav/middlewares/middlewares.h"
#include "libs/webdav/caldav/adapter.h"

namespace {

std::string Base64(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) n |= uint32_t(uint8_t(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= uint8_t(s[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < s.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto creds = middlewares::ParseBasicAuth(in)) {
    auto again =
        middlewares::ParseBasicAuth("Basic " + Base64(creds->login + ":" + creds->password));
    if (!again || again->login != creds->login || again->password != creds->password) std::abort();
  }

  if (webdav::caldav::resourceTypeAtPath("/caldav", in) < 0) std::abort();

  if (auto ids = dav::caldav::getCalIdObjectUid(in)) {
    auto again =
        dav::caldav::getCalIdObjectUid(dav::caldav::formFullPath("u", ids->calId, ids->uid));
    if (!again || again->calId != ids->calId || again->uid != ids->uid) std::abort();
  }
  return 0;
}
