#include "libs/helpers/text.h"

namespace helpers {
namespace {

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point of a valid UTF-8 sequence of length n at p; 0xFFFFFFFF if the
// bytes are not one.
char32_t DecodeExact(const unsigned char* p, size_t n) {
  char32_t cp;
  char32_t min;
  if (n == 2 && (p[0] & 0xE0) == 0xC0)
    cp = p[0] & 0x1F, min = 0x80;
  else if (n == 3 && (p[0] & 0xF0) == 0xE0)
    cp = p[0] & 0x0F, min = 0x800;
  else if (n == 4 && (p[0] & 0xF8) == 0xF0)
    cp = p[0] & 0x07, min = 0x10000;
  else
    return 0xFFFFFFFF;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return cp < min ? 0xFFFFFFFF : cp;
}

// Width of a white-space character at the front (0 when there is none).
size_t SpaceAtFront(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  if (p[0] < 0x80) return IsSpaceRune(p[0]) ? 1 : 0;
  for (size_t n = 2; n <= 4 && n <= s.size(); ++n)
    if (char32_t cp = DecodeExact(p, n); cp != 0xFFFFFFFF) return IsSpaceRune(cp) ? n : 0;
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  if (p[s.size() - 1] < 0x80) return IsSpaceRune(p[s.size() - 1]) ? 1 : 0;
  for (size_t n = 2; n <= 4 && n <= s.size(); ++n)
    if (char32_t cp = DecodeExact(p + s.size() - n, n); cp != 0xFFFFFFFF)
      return IsSpaceRune(cp) ? n : 0;
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> StringSliceWoEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string_view t = TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> StringSliceWoSpaces(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string s;
    for (char c : TrimSpace(item))
      if (c != ' ') s += c;
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string PgPasswordEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace helpers
