#include "libs/rawmessage/text_util.h"

#include <cstdint>
#include <cstring>

#include "libs/helpers/utf8/utf8.h"

namespace rawmessage {

namespace utf8 = helpers::utf8;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (utf8::AsciiLower(a[i]) != utf8::AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The end of the ASCII run that starts at i, eight bytes at a time while it lasts.
size_t AsciiRunEnd(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (uint64_t w; i + sizeof w <= s.size(); i += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & kHighBits) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string DropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid text is copied a run at a time, up to each invalid byte: it is the common case.
  size_t from = 0, i = 0;
  while ((i = AsciiRunEnd(s, i)) < s.size()) {
    utf8::DecodedRune d = utf8::DecodeRune(s.substr(i));
    if (utf8::IsInvalid(d)) {
      out.append(s.substr(from, i - from));
      from = i + d.size;
    }
    i += d.size;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace rawmessage
