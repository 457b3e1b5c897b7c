/*
 * The Encoder copies printable ASCII one byte at a time, writing "&" as "&-", and turns each
 * longest run of other bytes into one "&…-" item through EncodeRun. The Decoder reverses this,
 * checks each run with DecodeRun, and remembers across calls whether the last item was a run. Both
 * write whole items only, through Put. TransformResult reports how much was consumed and written,
 * so a caller can retry with more room or more input. RunAll drives that loop over whole strings.
 */
#include "libs/helpers/utf7/utf7.h"

#include <cstdint>
#include <vector>

#include "libs/helpers/utf8/utf8.h"

namespace helpers::utf7 {

const commerr::Error ErrInvalidUTF7 = commerr::New("utf7: invalid UTF-7");
const commerr::Error ErrShortDst = commerr::New("transform: short destination buffer");
const commerr::Error ErrShortSrc = commerr::New("transform: short source buffer");

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The direct set is printable ASCII, space included.
bool IsDirect(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Inverse of kAlphabet; ',' takes the place of standard base64's '/'.
int AlphabetIndex(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// "&" + base64 of the UTF-16BE form of run + "-".
std::string EncodeRun(std::string_view run) {
  std::vector<unsigned char> u16;
  u16.reserve(run.size() * 2);
  for (size_t i = 0; i < run.size();) {
    utf8::DecodedRune d = utf8::DecodeRune(run.substr(i));
    i += d.size;
    uint32_t r = d.rune;
    // Code points above U+FFFF become a surrogate pair. U+1F600 gives v = 0xF600, hi = 0xD83D and
    // lo = 0xDE00.
    if (r >= 0x10000) {
      uint32_t v = r - 0x10000;
      uint16_t hi = 0xD800 | (v >> 10), lo = 0xDC00 | (v & 0x3FF);
      u16.push_back(hi >> 8), u16.push_back(hi & 0xFF);
      u16.push_back(lo >> 8), u16.push_back(lo & 0xFF);
    } else {
      u16.push_back(r >> 8), u16.push_back(r & 0xFF);
    }
  }
  std::string out = "&";
  size_t i = 0;
  // Each three bytes become four alphabet characters, six bits each.
  for (; i + 3 <= u16.size(); i += 3) {
    uint32_t v = (u16[i] << 16) | (u16[i + 1] << 8) | u16[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  // A tail of one byte gives two characters and a tail of two gives three, with no '=' padding.
  // U+00C4 is bytes 00 C4, which give "AMQ".
  if (u16.size() - i == 1) {
    uint32_t v = u16[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
  } else if (u16.size() - i == 2) {
    uint32_t v = (u16[i] << 16) | (u16[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
  }
  out += '-';
  return out;
}

// The text between "&" and "-" of a base64 run, as UTF-8; false when it is not valid.
bool DecodeRun(std::string_view text, std::string& out) {
  // Padding is refused outright.
  if (text.empty() || text.back() == '=') return false;
  // One leftover character holds only six bits, less than a byte.
  if (text.size() % 4 == 1) return false;
  std::vector<unsigned char> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int v = AlphabetIndex(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted once eight bits have accumulated. The mask keeps only the leftover bits,
    // and bits still left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // An odd byte count would leave half a UTF-16 unit.
  if (bytes.size() % 2 != 0) return false;
  size_t produced = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = (bytes[i] << 8) | bytes[i + 1];
    uint32_t r;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs two more bytes holding a low one.
      if (i + 3 >= bytes.size()) return false;
      uint32_t lo = (bytes[i + 2] << 8) | bytes[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      r = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else if (u >= 0x20 && u <= 0x7E) {
      // A direct character must be written directly.
      return false;
    } else {
      r = u;
    }
    utf8::AppendRune(out, r);
    ++produced;
  }
  return produced > 0;
}

// Writes all of s or nothing; on failure n_dst is unchanged.
bool Put(std::span<char> dst, size_t& n_dst, std::string_view s) {
  if (dst.size() - n_dst < s.size()) return false;
  for (char c : s) dst[n_dst++] = c;
  return true;
}

}  // namespace

TransformResult Encoder::Transform(std::span<char> dst, std::string_view src, bool at_eof) {
  TransformResult res;
  size_t i = 0;
  while (i < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (IsDirect(c)) {
      std::string_view item = c == '&' ? std::string_view("&-") : src.substr(i, 1);
      if (!Put(dst, res.n_dst, item)) {
        res.err = ErrShortDst;
        return res;
      }
      // n_src advances only after a whole item is written, so an error reports exactly the
      // consumed prefix.
      res.n_src = ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < src.size() && !IsDirect(static_cast<unsigned char>(src[j]))) ++j;
    // n_src stays at the start of the run, so the caller resends it together with the next chunk.
    if (j == src.size() && !at_eof) {
      // The run may go on in the next chunk, and a character may be split across it.
      res.err = ErrShortSrc;
      return res;
    }
    std::string run = EncodeRun(src.substr(i, j - i));
    if (!Put(dst, res.n_dst, run)) {
      res.err = ErrShortDst;
      return res;
    }
    res.n_src = i = j;
  }
  return res;
}

TransformResult Decoder::Transform(std::span<char> dst, std::string_view src, bool at_eof) {
  TransformResult res;
  size_t i = 0;
  while (i < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    // Raw 8-bit bytes and control characters are invalid anywhere outside a run.
    if (!IsDirect(c)) {
      res.err = ErrInvalidUTF7;
      return res;
    }
    if (c != '&') {
      if (!Put(dst, res.n_dst, src.substr(i, 1))) {
        res.err = ErrShortDst;
        return res;
      }
      ascii_ = true;
      res.n_src = ++i;
      continue;
    }
    size_t j = i + 1;
    for (; j < src.size() && src[j] != '-'; ++j) {
      // A line break ends the search as invalid instead of being reported as a bad character
      // later.
      if (src[j] == '\r' || src[j] == '\n') {
        res.err = ErrInvalidUTF7;
        return res;
      }
    }
    if (j == src.size()) {
      // A run with no "-" yet is invalid at the end of input; otherwise the caller must resend it
      // with more data.
      res.err = at_eof ? ErrInvalidUTF7 : ErrShortSrc;
      return res;
    }
    // "&-" stands for a literal "&" and counts as a direct item.
    if (j == i + 1) {
      if (!Put(dst, res.n_dst, "&")) {
        res.err = ErrShortDst;
        return res;
      }
      ascii_ = true;
      res.n_src = i = j + 1;
      continue;
    }
    std::string out;
    // ascii_ is false when the previous item, possibly from an earlier call, was a run; touching
    // runs are rejected.
    if (!ascii_ || !DecodeRun(src.substr(i + 1, j - i - 1), out)) {
      res.err = ErrInvalidUTF7;
      return res;
    }
    if (!Put(dst, res.n_dst, out)) {
      res.err = ErrShortDst;
      return res;
    }
    ascii_ = false;
    res.n_src = i = j + 1;
  }
  // Reaching the end of input clears the state for the next stream.
  if (at_eof) ascii_ = true;
  return res;
}

namespace {

commerr::Result<std::string> RunAll(Transformer& t, std::string_view text) {
  std::string out;
  // Starts at three bytes of room per input byte plus 16.
  std::string buf(text.size() * 3 + 16, '\0');
  while (true) {
    TransformResult r = t.Transform(std::span<char>(buf.data(), buf.size()), text, true);
    out.append(buf.data(), r.n_dst);
    text.remove_prefix(r.n_src);
    if (!r.err) return out;
    // Only ErrShortDst is retried. When a call made no progress, the buffer is doubled, and past 1
    // GiB the error is returned instead.
    if (r.err != ErrShortDst || (r.n_dst == 0 && r.n_src == 0 && buf.size() > (1u << 30)))
      return commerr::Unexpected(r.err);
    if (r.n_dst == 0 && r.n_src == 0) buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string EncodeString(std::string_view text) {
  Encoder e;
  auto r = RunAll(e, text);
  // A failure of RunAll yields an empty string.
  return r ? std::move(*r) : std::string();
}

commerr::Result<std::string> DecodeString(std::string_view text) {
  Decoder d;
  return RunAll(d, text);
}

}  // namespace helpers::utf7
