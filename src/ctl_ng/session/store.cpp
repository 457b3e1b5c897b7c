/*
 * Keeps the whole console session inside one cookie. Encode turns a string map into JSON, encrypts
 * it under a random IV and lays out an 8-byte big-endian timestamp, the IV, the ciphertext and a
 * MAC over the name and all three, then base64url-encodes the result. Decode checks length,
 * alphabet, size and MAC before it trusts any byte, then checks the age and only then decrypts and
 * parses. New and Save join this to the request's Cookie fields and to a Set-Cookie header.
 * Store() holds the one process-wide instance, whose keys are drawn once from the random source.
 */
#include "ctl_ng/session/store.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

namespace ctl_ng::session {

const commerr::Error ErrValueTooLong = commerr::New("session cookie: the value is too long");
const commerr::Error ErrValueMalformed = commerr::New("session cookie: the value is not valid");
const commerr::Error ErrValueForged = commerr::New("session cookie: the value is not authentic");
const commerr::Error ErrValueExpired = commerr::New("session cookie: expired timestamp");
const commerr::Error ErrValueFromFuture = commerr::New("session cookie: timestamp too new");

// The loop uses commerr::Is, so a wrapped or traced copy of one of the five still matches. Other
// failures, such as cipher setup errors, give false.
bool IsCookieValueError(const commerr::Error& err) {
  for (const auto& e :
       {ErrValueTooLong, ErrValueMalformed, ErrValueForged, ErrValueExpired, ErrValueFromFuture})
    if (commerr::Is(err, e)) return true;
  return false;
}

// duration_cast drops any fraction, so the value is whole seconds since the epoch.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The IV is one AES block and the MAC is one SHA-256 output, so every valid blob holds at least 8
// + 16 + 32 = 56 bytes.
constexpr size_t kStampLen = 8;
constexpr size_t kIvLen = 16;
constexpr size_t kMacLen = 32;

// Without keys nothing of the console can be trusted; the process cannot go on.
void MustRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "session store: no random bytes for the session keys\n");
    std::abort();
  }
}

// Index 62 is '-' and 63 is '_', the same mapping UnBase64URL reverses.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// RFC 4648 section 5, without padding: the cookie value needs no quoting.
std::string Base64URL(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Every 3 input bytes become 4 characters. A 56-byte blob gives 18 full groups (72 characters)
  // and 2 leftover bytes.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // A remainder of 1 byte gives 2 characters and a remainder of 2 bytes gives 3. No '=' padding is
  // written, so the 56-byte example ends at 75 characters.
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

bool UnBase64URL(std::string_view in, std::string& out) {
  // One trailing character carries only 6 bits, less than a byte, so Base64URL never produces this
  // length.
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '-')
      v = 62;
    else if (ch == '_')
      v = 63;
    else
      return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // A byte is written as soon as 8 bits are available. The remaining bits stay at the low end of
    // acc for the final zero check.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every value has one spelling.
  return (acc & ((1u << bits) - 1)) == 0;
}

// Lets unique_ptr free the cipher context on every return path of Ctr, including the failure
// paths.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CTR: the same operation encrypts and decrypts.
commerr::Result<std::string> Ctr(const unsigned char* key, const unsigned char* iv,
                                 std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key, iv) != 1)
    return commerr::Err(commerr::New("session cookie: cipher setup failed"));
  // The 16 spare bytes give the cipher room to write. The string is then cut to the count actually
  // written, which in counter mode equals the input size.
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + n, &tail) != 1)
    return commerr::Err(commerr::New("session cookie: cipher failed"));
  out.resize(size_t(n + tail));
  return out;
}

// The MAC covers the cookie name too, so a value cannot move to another cookie.
std::array<unsigned char, kMacLen> Mac(const unsigned char* key, std::string_view name,
                                       std::string_view blob) {
  // The message is the name, a NUL byte and the blob. The key length passed below is fixed at 32
  // bytes, the size of hash_key_.
  std::string msg;
  msg.reserve(name.size() + 1 + blob.size());
  msg.append(name).push_back('\0');
  msg.append(blob);
  std::array<unsigned char, kMacLen> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       out.data(), &len);
  return out;
}

}  // namespace

// Each store draws its own keys, so values made by one store fail the MAC check of another.
CookieStore::CookieStore(NowFunc now) : now_(std::move(now)) {
  MustRandom(hash_key_, sizeof hash_key_);
  MustRandom(block_key_, sizeof block_key_);
}

commerr::Result<std::string> CookieStore::Encode(std::string_view name,
                                                 const Values& values) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : values) j[k] = v;
  std::string plain;
  try {
    // dump throws on strings that are not valid UTF-8. The catch turns that into
    // ErrValueMalformed.
    plain = j.dump();
  } catch (const nlohmann::json::exception&) {
    // Texts that are not UTF-8 have no place in a session.
    return commerr::Err(ErrValueMalformed);
  }
  unsigned char iv[kIvLen];
  // A new IV on every call means equal values still encrypt to different cookies.
  MustRandom(iv, sizeof iv);
  auto ct = Ctr(block_key_, iv, plain);
  if (!ct) return commerr::Err(ct.error());

  std::string blob;
  uint64_t stamp = static_cast<uint64_t>(now_());
  // The loop writes the most significant byte first, which is the order Decode reads back.
  for (int i = 7; i >= 0; --i) blob += char((stamp >> (i * 8)) & 0xFF);
  blob.append(reinterpret_cast<const char*>(iv), kIvLen);
  blob += *ct;
  auto mac = Mac(hash_key_, name, blob);
  blob.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  std::string out = Base64URL(blob);
  // The limit is checked on the final text, so the overhead counts. A 4000-character value grows
  // past 4096 once it is wrapped in JSON, given 56 bytes of framing and base64-encoded.
  if (out.size() > kMaxEncodedLength) return commerr::Err(ErrValueTooLong);
  return out;
}

commerr::Result<Values> CookieStore::Decode(std::string_view name, std::string_view value) const {
  // The length is refused before decoding, so oversized input costs no decoding work.
  if (value.size() > kMaxEncodedLength) return commerr::Err(ErrValueTooLong);
  std::string blob;
  // An empty value decodes to zero bytes and is refused here as malformed, the same as any blob
  // shorter than 56 bytes.
  if (!UnBase64URL(value, blob) || blob.size() < kStampLen + kIvLen + kMacLen)
    return commerr::Err(ErrValueMalformed);
  std::string_view body(blob.data(), blob.size() - kMacLen);
  auto want = Mac(hash_key_, name, body);
  // The MAC is compared in constant time and before the stamp, IV or ciphertext are used, so a
  // tampered value fails with ErrValueForged.
  if (CRYPTO_memcmp(want.data(), blob.data() + body.size(), kMacLen) != 0)
    return commerr::Err(ErrValueForged);

  uint64_t stamp = 0;
  for (size_t i = 0; i < kStampLen; ++i) stamp = (stamp << 8) | uint8_t(blob[i]);
  const int64_t created = static_cast<int64_t>(stamp);
  const int64_t now = now_();
  // Age is now minus created. With kMaxAgeSec 3600, an age of 3599 passes and an age of exactly
  // 3600 is expired.
  if (created > now) return commerr::Err(ErrValueFromFuture);
  if (now - created >= kMaxAgeSec) return commerr::Err(ErrValueExpired);

  // The IV sits at bytes 8 to 23 of the blob. The ciphertext runs from byte 24 up to the MAC.
  auto plain = Ctr(block_key_, reinterpret_cast<const unsigned char*>(blob.data() + kStampLen),
                   body.substr(kStampLen + kIvLen));
  if (!plain) return commerr::Err(plain.error());
  Values out;
  try {
    auto j = nlohmann::json::parse(*plain);
    // Only a JSON object whose members are all strings is accepted. Any other shape, or a parse
    // exception, gives ErrValueMalformed.
    if (!j.is_object()) return commerr::Err(ErrValueMalformed);
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return commerr::Err(ErrValueMalformed);
      out[k] = v.get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return commerr::Err(ErrValueMalformed);
  }
  return out;
}

CookieStore::Decoded CookieStore::New(const web::Request& r) const {
  Decoded d;
  std::string v = CookieValue(r.headers, kCookieName);
  // An absent cookie and a cookie with an empty value both yield an empty session with no error.
  if (v.empty()) return d;
  auto values = Decode(kCookieName, v);
  if (!values) {
    d.err = values.error();
    return d;
  }
  d.values = std::move(*values);
  return d;
}

commerr::Error CookieStore::Save(const web::Request& r, web::Response& w,
                                 const Values& values) const {
  auto v = Encode(kCookieName, values);
  if (!v) return commerr::Trace(v.error());
  // Expires and Max-Age describe the same hour. A clock at 1,700,000,000 gives an Expires time of
  // 1,700,003,600, written in GMT.
  const auto expires = std::chrono::system_clock::time_point(std::chrono::seconds(now_())) +
                       std::chrono::seconds(kMaxAgeSec);
  std::string cookie = fmt::format(
      "{}={}; Path=/; Expires={:%a, %d %b %Y %H:%M:%S} GMT; Max-Age={}; HttpOnly; "
      "SameSite=Strict",
      kCookieName, *v, fmt::gmtime(std::chrono::system_clock::to_time_t(expires)), kMaxAgeSec);
  // Secure is added only for TLS requests, so the cookie still works over plain HTTP.
  if (r.tls) cookie += "; Secure";
  w.headers.Add("Set-Cookie", std::move(cookie));
  return {};
}

const CookieStore& Store() {
  // A function-local static is built once even when first called from several threads. Its clock
  // is SystemNow.
  static const CookieStore store;
  return store;
}

std::string CookieValue(const web::Headers& headers, std::string_view name) {
  // Fields are searched in order and the first pair with an exactly equal name wins across all of
  // them.
  for (const std::string& field : headers.Values("Cookie")) {
    std::string_view rest(field);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // With no ';' left, rest becomes empty and the loop ends after this part.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      // Only spaces and tabs at the ends of the pair are trimmed, so " ostelCtlSession = abc" has
      // the name "ostelCtlSession " and does not match.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      // One pair of surrounding double quotes is removed. A lone '"' is shorter than 2 characters
      // and is kept as it is.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"')
        val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return {};
}

}  // namespace ctl_ng::session
