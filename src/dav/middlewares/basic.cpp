/*
 * Turns an HTTP Basic Authorization header into a login and a password. It checks the scheme
 * without regard to case, then decodes the rest as strict padded Base64 through a table built at
 * compile time, then splits the result at the first colon.
 */
#include <array>
#include <cctype>
#include <cstdint>

#include "dav/middlewares/middlewares.h"
#include "libs/helpers/utf8/utf8.h"

namespace middlewares {

namespace {

// The value of each Base64 character; -1 for others.
constexpr std::array<int8_t, 256> kBase64 = [] {
  // Every byte starts at -1, so "=" and any byte outside the alphabet are refused when looked up.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[uint8_t(alphabet[i])] = int8_t(i);
  return t;
}();

// Standard Base64 with padding, strictly: whole quads, "=" only at the end, and no bits
// left over in the last character.
std::optional<std::string> DecodeBase64(std::string_view s) {
  // Example: "dTo1=" has five characters, so it fails here before any lookup.
  if (s.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only in the last quad. There "==" gives pad 2 and a single "=" gives pad 1; a
    // "=" anywhere else fails the table lookup below.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t quad = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - size_t(pad)) {
        quad <<= 6;
        continue;
      }
      int8_t v = kBase64[uint8_t(s[i + k])];
      if (v < 0) return std::nullopt;
      quad = quad << 6 | uint32_t(v);
    }
    // With pad 1 the three real characters carry 18 bits and yield two bytes, so the low 8 bits of
    // the quad must be zero. With pad 2 they carry 12 bits and yield one byte, so the low 16 bits
    // must be zero.
    if ((pad == 1 && (quad & 0xFF)) || (pad == 2 && (quad & 0xFFFF))) return std::nullopt;
    out += char(quad >> 16);
    if (pad < 2) out += char(quad >> 8 & 0xFF);
    if (pad < 1) out += char(quad & 0xFF);
  }
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kScheme = "basic ";
  if (authorization.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (helpers::utf8::AsciiLower(authorization[i]) != kScheme[i]) return std::nullopt;
  // "Basic " alone decodes to an empty string, which then fails for want of a colon.
  auto decoded = DecodeBase64(authorization.substr(kScheme.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace middlewares
