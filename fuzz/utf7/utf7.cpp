// Modified UTF-7 both ways on arbitrary bytes: encoding never fails and decodes back to
// the input when the input is UTF-8; decoding in small chunks into a small buffer gives
// what decoding the whole text gives.
#include "libs/helpers/utf7/utf7.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Decodes in pieces of at most step bytes into a small buffer that grows only when the
// next item does not fit at all.
commerr::Result<std::string> Chunked(std::string_view in, size_t step) {
  helpers::utf7::Decoder d;
  std::string out, pending;
  std::string buf(8, '\0');
  size_t pos = 0;
  while (true) {
    size_t take = std::min(step, in.size() - pos);
    pending.append(in.substr(pos, take));
    pos += take;
    bool eof = pos == in.size();
    while (true) {
      auto r = d.Transform(std::span<char>(buf.data(), buf.size()), pending, eof);
      out.append(buf.data(), r.n_dst);
      pending.erase(0, r.n_src);
      if (!r.err) break;
      if (r.err == helpers::utf7::ErrShortDst) {
        if (r.n_dst == 0 && r.n_src == 0) buf.resize(buf.size() * 2);
        continue;
      }
      if (r.err == helpers::utf7::ErrShortSrc && !eof) break;
      return commerr::Unexpected(r.err);
    }
    if (eof) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string enc = helpers::utf7::EncodeString(in);
  for (unsigned char c : enc)
    if (c < 0x20 || c > 0x7E) std::abort();
  auto back = helpers::utf7::DecodeString(enc);
  if (!in.empty() && !back) std::abort();
  if (ValidUtf8(in) && back && *back != in) std::abort();

  auto whole = helpers::utf7::DecodeString(in);
  auto pieces = Chunked(in, 1 + size % 7);
  if (static_cast<bool>(whole) != static_cast<bool>(pieces)) std::abort();
  if (whole && *whole != *pieces) std::abort();
  return 0;
}
