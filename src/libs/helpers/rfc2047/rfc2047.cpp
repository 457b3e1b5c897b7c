/*
 * Decodes the text of an encoded word with the Q or base64 rules and maps the decoded bytes to
 * UTF-8 for three charsets. DecodeText picks the decoder by the encoding letter; ToUtf8 is a
 * separate step the caller runs on that result with the word's charset. Any damage gives nullopt
 * rather than a partial result.
 */
#include "libs/helpers/rfc2047/rfc2047.h"

#include <cstdint>

#include "libs/helpers/utf8/utf8.h"
#include "libs/percent/percent.h"

namespace helpers::rfc2047 {
namespace {

// Section 4.2: "_" is a blank, "=XX" a byte, other printable characters stand for
// themselves.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      // An escape needs two more characters, so "=4" at the end fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = percent::HexValue(s[i + 1]), lo = percent::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Example: "=3D" gives 3<<4|13 = 61, the byte "=".
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> DecodeB(std::string_view s) {
  // Base64 is taken in 4-character quanta, each giving 3 bytes less one per "=".
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and only at
        // its end.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // Any character after an "=" in the quantum fails.
        if (pad) return std::nullopt;
        v[k] = Base64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Example "YQ==": Y=24 and Q=16 give n=0x610000, so the first byte 0x61 ("a") is kept and the
    // two pads drop the other two.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodeText(char encoding, std::string_view text) {
  switch (encoding) {
    case 'B':
    case 'b':
      return DecodeB(text);
    case 'Q':
    case 'q':
      return DecodeQ(text);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> ToUtf8(std::string_view charset, std::string content) {
  std::string name(charset);
  // Charset names compare without letter case.
  name = helpers::utf8::AsciiLower(name);
  // UTF-8 content is returned without validation.
  if (name == "utf-8") return content;
  std::string out;
  if (name == "iso-8859-1") {
    // Each Latin-1 byte becomes the code point of the same number.
    for (unsigned char c : content) utf8::AppendRune(out, c);
  } else if (name == "us-ascii") {
    for (unsigned char c : content) utf8::AppendRune(out, c < 0x80 ? c : utf8::kRuneError);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace helpers::rfc2047
