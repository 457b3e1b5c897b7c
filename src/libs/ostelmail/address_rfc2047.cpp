#include "libs/ostelmail/address_rfc2047.h"

#include <algorithm>
#include <optional>

#include "libs/helpers/utf8/utf8.h"

namespace ostelmail {
namespace {

using helpers::utf8::AppendRune;
using helpers::utf8::kRuneError;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding required; CR and LF are ignored.
std::optional<std::string> DecodeB(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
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
        if (pad) return std::nullopt;
        v[k] = Base64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2047 section 4.2: "_" is a blank, "=XX" a byte, other printable characters stand
// for themselves.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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

}  // namespace

EncodedWord DecodeEncodedWord(std::string_view word) {
  EncodedWord res;
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=") ||
      std::count(word.begin(), word.end(), '?') != 4)
    return res;
  std::string_view body = word.substr(2, word.size() - 4);
  size_t q1 = body.find('?');
  std::string_view charset = body.substr(0, q1);
  if (charset.empty()) return res;
  std::string_view rest = body.substr(q1 + 1);
  size_t q2 = rest.find('?');
  std::string_view encoding = rest.substr(0, q2);
  std::string_view text = rest.substr(q2 + 1);
  if (encoding.size() != 1) return res;
  std::optional<std::string> content;
  switch (encoding[0]) {
    case 'B':
    case 'b':
      content = DecodeB(text);
      break;
    case 'Q':
    case 'q':
      content = DecodeQ(text);
      break;
    default:
      return res;
  }
  if (!content) return res;
  if (EqualFold(charset, "utf-8")) {
    res.text = std::move(*content);
  } else if (EqualFold(charset, "iso-8859-1")) {
    for (unsigned char c : *content) AppendRune(res.text, c);
  } else if (EqualFold(charset, "us-ascii")) {
    for (unsigned char c : *content) {
      if (c >= 0x80)
        AppendRune(res.text, kRuneError);
      else
        res.text += static_cast<char>(c);
    }
  } else {
    res.kind = EncodedWordKind::kUnsupportedCharset;
    res.charset.reserve(charset.size());
    for (char c : charset) res.charset += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return res;
  }
  res.kind = EncodedWordKind::kDecoded;
  return res;
}

}  // namespace ostelmail
