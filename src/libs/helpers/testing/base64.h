// Reading back the base64 bodies of the messages the server writes itself, for tests.
#pragma once

#include <string>
#include <string_view>

namespace helpers::testing {

// The bytes of base64 text in any layout: every character outside the standard alphabet
// (line breaks, blanks, padding, a header boundary) is skipped.
inline std::string Base64Decode(std::string_view in) {
  static const std::string kAbc =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char ch : in) {
    auto p = kAbc.find(ch);
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace helpers::testing
