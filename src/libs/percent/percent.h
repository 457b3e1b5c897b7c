// Percent-encoding (RFC 3986), the one encoder for connection URLs, passwords in them and
// SQLite file URIs.
#pragma once

#include <string>
#include <string_view>

namespace percent {

// Every byte outside the unreserved set A-Z a-z 0-9 - _ . ~ and outside also_keep as %XX
// (upper-case hex).
inline std::string Encode(std::string_view v, std::string_view also_keep = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' ||
                also_keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace percent
