#include "libs/rawmessage/words.h"

#include <fmt/format.h>

#include <optional>

#include "libs/helpers/utf8/utf8.h"
#include "libs/rawmessage/text_util.h"

namespace rawmessage {
namespace {

using helpers::utf8::AppendRune;
using helpers::utf8::kRuneError;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexValue(s[i + 1]), l = HexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; any other form is a malformed word.
std::optional<std::string> BDecode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[k] = B64Value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

}  // namespace

commerr::Result<std::string> DecodeWords(std::string_view header) {
  size_t first = header.find("=?");
  if (first == std::string_view::npos) return std::string(header);
  std::string out(header.substr(0, first));
  header.remove_prefix(first);
  bool between_words = false;
  while (true) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = header.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, q - cur);
    cur = q + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur];
    ++cur;
    if (header[cur] != '?') break;
    ++cur;
    size_t end_mark = header.find("?=", cur);
    if (end_mark == std::string_view::npos) break;
    std::string_view text = header.substr(cur, end_mark - cur);
    size_t end = end_mark + 2;
    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b')
      content = BDecode(text);
    else if (encoding == 'Q' || encoding == 'q')
      content = QDecode(text);
    if (!content) {
      // Not a word after all: keep "=?" and look further on.
      between_words = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is dropped (RFC 2047, section 6.2).
    if (start > 0 && (!between_words || HasNonWhitespace(header.substr(0, start))))
      out.append(header.substr(0, start));
    if (EqualFold(charset, "utf-8")) {
      out.append(*content);
    } else if (EqualFold(charset, "iso-8859-1")) {
      for (unsigned char c : *content) AppendRune(out, c);
    } else if (EqualFold(charset, "us-ascii")) {
      for (unsigned char c : *content) AppendRune(out, c < 0x80 ? c : kRuneError);
    } else {
      return commerr::Unexpected(
          commerr::New(fmt::format("mime: unhandled charset {}", QuoteText(charset))));
    }
    header.remove_prefix(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

}  // namespace rawmessage
