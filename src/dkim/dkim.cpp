/*
 * Manages DKIM keys per mail domain and signs messages with them. A new RSA key is written as PKCS
 * #1 PEM together with its DNS TXT record, and both are stored with the selector under settings
 * keys named "dkim|<domain>|<what>". Reads check the domain first, then parse the PEM and keep
 * parsed keys in a process-wide cache keyed by the SHA-256 of the text. Signing normalises line
 * ends, asks dkim_signer for the signature field, and puts it in front of the message.
 */
#include "dkim/dkim.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <optional>

#include "dkim/opendkim_sign.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/base64/base64.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/ostelsettings/base/leaves.h"
#include "util/idna.h"

namespace dkim {

const commerr::Error ErrNoDkimKeyForDomain = commerr::New("no dkim key for domain");
const commerr::Error ErrDkimKeySize =
    commerr::New(fmt::format("dkim key size must be from {} to {} bits", kMinKeyBits, kMaxKeyBits));
const commerr::Error ErrUnsignable = commerr::New("dkim: message cannot be signed");

namespace {

ostelsettings::base::String leaf(const ctx::Context& c, std::string_view domain,
                                 std::string_view what) {
  // Every leaf of a domain lives under "dkim|<domain>|<what>". The public functions run
  // checkDomain first, because the domain becomes part of the key.
  return ostelsettings::base::NewString(ctx_funcs::GetCtxValues(c),
                                        fmt::format("dkim|{}|{}", domain, what));
}

commerr::Error checkDomain(std::string_view domain) {
  if (!ostelfuncs::IsSafeKeyPart(domain)) {
    return commerr::Wrap(ostelfuncs::ErrUnsafeKeyPart,
                         fmt::format("{}: dkim domain", ostelfuncs::ErrUnsafeKeyPart.Text()));
  }
  // An empty commerr::Error means the domain is accepted.
  return {};
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // A failed or empty buffer gives an empty string, which createKeyForDomain treats as an encoding
  // failure.
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// Only a PEM block labelled as a PKCS #1 RSA private key holding such a key is accepted.
std::shared_ptr<EVP_PKEY> parsePkcs1(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  // PEM_read_bio takes the first PEM block in the text; anything after it is not read.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) return nullptr;
  std::shared_ptr<EVP_PKEY> key;
  if (std::string_view(name) == "RSA PRIVATE KEY" && len > 0) {
    const unsigned char* p = der;
    EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    // The DER must be consumed exactly. A key followed by extra bytes is freed and refused.
    if (k && p == der + len)
      key.reset(k, EVP_PKEY_free);
    else if (k)
      EVP_PKEY_free(k);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The raw DER is wiped before it is released. Once the read has succeeded, name and header are
  // freed on every path.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return key;
}

// The PEM text, wiped when the last holder lets go.
std::shared_ptr<const std::string> secretCopy(const std::string& pem) {
  return std::shared_ptr<const std::string>(new std::string(pem), [](const std::string* s) {
    // The holders see the text as const, hence the const_cast; the bytes are cleansed before the
    // string is deleted.
    OPENSSL_cleanse(const_cast<char*>(s->data()), s->size());
    delete s;
  });
}

// Parsed keys by the SHA-256 of their PEM text. Every copy of a domain reads the stored text,
// so a replaced key is used at once; only the parse, the costly part, is saved.
class ParsedKeys {
 public:
  std::optional<PrivateKey> Find(const std::string& digest) {
    std::lock_guard lk(mu_);
    auto it = keys_.find(digest);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& digest, const PrivateKey& k) {
    std::lock_guard lk(mu_);
    // Few domains have keys; a bound keeps replaced keys from piling up.
    if (keys_.size() >= 256) keys_.clear();
    keys_.insert_or_assign(digest, k);
  }

 private:
  std::mutex mu_;
  std::map<std::string, PrivateKey> keys_;
};

ParsedKeys& parsedKeys() {
  // Allocated once and never deleted, so the cache stays usable for the whole life of the process.
  static ParsedKeys* p = new ParsedKeys();
  return *p;
}

std::string sha256(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty digest makes GetPrivKeySelector skip the cache and parse every time.
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

commerr::Result<KeyTexts> createKeyForDomain(std::string_view domain, std::string_view selector,
                                             int bits) {
  // Checked before generation, so an out-of-range size returns ErrDkimKeySize without generating a
  // key.
  if (bits < kMinKeyBits || bits > kMaxKeyBits) return commerr::Err(ErrDkimKeySize);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(static_cast<unsigned>(bits)),
                                                          EVP_PKEY_free);
  if (!key) return commerr::Err(commerr::New("rsa key generation failed"));

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The traditional writer gives the PKCS #1 form with its "RSA PRIVATE KEY" label.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0,
                                                   nullptr, nullptr) != 1) {
    return commerr::Err(commerr::New("encode private key returned nil"));
  }
  KeyTexts out;
  out.Pem = bioText(bio.get());
  if (out.Pem.empty()) return commerr::Err(commerr::New("encode private key returned nil"));

  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself. This SubjectPublicKeyInfo DER,
  // Base64-encoded, is what goes into the p= tag.
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return commerr::Err(commerr::New("encode public key failed"));
  std::string pub =
      helpers::base64::Encode({reinterpret_cast<const char*>(der), static_cast<size_t>(n)});
  OPENSSL_free(der);

  // The converter refuses the empty last label of the fully qualified name, so the final dot
  // is added after it.
  auto name = util::IdnaDomainToPunycode(fmt::format("{}._domainkey.{}", selector, domain));
  if (!name) return commerr::Err(name.error());
  // Shape: "<selector>._domainkey.<domain>.", then IN, TXT and the quoted value, separated by
  // tabs.
  out.DnsTxt = fmt::format("{}.\tIN\tTXT\t\"v=DKIM1; h=sha256; k=rsa; p={}\"", *name, pub);
  return out;
}

commerr::Error GenereateNewDkimKeyForDomain(const ctx::Context& c, std::string_view domain,
                                            std::string_view selector, int bits) {
  if (auto e = checkDomain(domain)) return commerr::Trace(e);
  // The selector is stored as a settings value and is also part of the record name, so it must
  // pass the same key-part test as the domain.
  if (!ostelfuncs::IsSafeKeyPart(selector)) {
    return commerr::Trace(
        commerr::Wrap(ostelfuncs::ErrUnsafeKeyPart,
                      fmt::format("{}: dkim selector", ostelfuncs::ErrUnsafeKeyPart.Text())));
  }
  auto k = createKeyForDomain(domain, selector, bits);
  if (!k) return commerr::Trace(k.error());
  // The three leaves are written in order, PEM then selector then TXT record, and a failing write
  // returns at once.
  if (auto e = leaf(c, domain, "privateKeyPem").Set(c, k->Pem)) return commerr::Trace(e);
  if (auto e = leaf(c, domain, "selector").Set(c, std::string(selector))) {
    return commerr::Trace(e);
  }
  if (auto e = leaf(c, domain, "dnsTxt").Set(c, k->DnsTxt)) return commerr::Trace(e);
  return {};
}

commerr::Result<KeySelector> GetPrivKeySelector(const ctx::Context& c, std::string_view domain) {
  if (auto e = checkDomain(domain)) return commerr::Err(e);
  auto pem = leaf(c, domain, "privateKeyPem").Get(c);
  if (!pem) return commerr::Err(pem.error());
  // An empty stored PEM is reported as ErrNoDkimKeyForDomain rather than as a parse failure.
  if (pem->empty()) return commerr::Err(ErrNoDkimKeyForDomain);
  auto sel = leaf(c, domain, "selector").Get(c);
  if (!sel) return commerr::Err(sel.error());

  std::string digest = sha256(*pem);
  if (!digest.empty()) {
    // On a cache hit the text just read is wiped and the cached key is returned. The selector is
    // still read from the store on every call.
    if (auto k = parsedKeys().Find(digest)) {
      OPENSSL_cleanse(pem->data(), pem->size());
      return KeySelector{std::move(*k), std::move(*sel)};
    }
  }
  auto key = parsePkcs1(*pem);
  if (!key) {
    OPENSSL_cleanse(pem->data(), pem->size());
    return commerr::Err(
        commerr::New(fmt::format("dkim key of {} is not a PKCS #1 RSA private key", domain)));
  }
  // The key keeps its own copy of the PEM, wiped on release, because Sign hands the PEM text, not
  // the parsed key, to the signer.
  PrivateKey k(std::move(key), secretCopy(*pem));
  OPENSSL_cleanse(pem->data(), pem->size());
  // Only keys that parsed are cached, so a bad PEM is parsed and refused again on each call.
  if (!digest.empty()) parsedKeys().Put(digest, k);
  return KeySelector{std::move(k), std::move(*sel)};
}

commerr::Result<std::string> GetDnsTxt(const ctx::Context& c, std::string_view domain) {
  if (auto e = checkDomain(domain)) return commerr::Err(e);
  auto txt = leaf(c, domain, "dnsTxt").Get(c);
  if (!txt) return commerr::Err(txt.error());
  if (txt->empty()) return commerr::Err(ErrNoDkimKeyForDomain);
  return std::move(*txt);
}

commerr::Error RemoveDomainKey(const ctx::Context& c, std::string_view domain) {
  if (auto e = checkDomain(domain)) return commerr::Trace(e);
  // Stops at the first failing delete; leaves deleted before it stay deleted.
  for (const char* what : {"privateKeyPem", "selector", "dnsTxt"}) {
    if (auto e = leaf(c, domain, what).Del(c)) return commerr::Trace(e);
  }
  return {};
}

std::string CanonicalLineEnds(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 32);
  for (size_t i = 0; i < msg.size(); ++i) {
    char ch = msg[i];
    // A CR followed by an LF is a single line end. For example, "a\rb\nc\r\n" becomes
    // "a\r\nb\r\nc\r\n".
    if (ch == '\r') {
      out += "\r\n";
      if (i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace dkim

namespace dkim {

commerr::Result<std::string> Sign(std::string_view msg, std::string_view domain,
                                  std::string_view selector, const PrivateKey& key,
                                  Canon header_canon, Canon body_canon,
                                  const std::vector<std::string>& headers) {
  std::string canon = CanonicalLineEnds(msg);
  // RFC 6376 section 3.4.3 reads a body as ending in CRLF; the library refuses a last line
  // without one. The copy sent carries the line end it was signed with.
  if (!canon.empty() && !canon.ends_with("\r\n")) canon += "\r\n";
  // Without PEM text there is nothing to hand to the signer.
  if (!key.pem_) return commerr::Err(commerr::New("dkim key cannot be encoded"));
  auto field = dkim_signer::SignatureField(canon, domain, selector, *key.pem_,
                                           header_canon == Canon::Relaxed,
                                           body_canon == Canon::Relaxed, headers);
  if (!field) {
    // A syntax error from the signer becomes ErrUnsignable carrying the signer's text; any other
    // error passes through unchanged.
    if (commerr::Is(field.error(), dkim_signer::ErrSyntax)) {
      return commerr::Err(commerr::Wrap(ErrUnsignable, field.error().Text()));
    }
    return commerr::Err(field.error());
  }
  // The result is the signature field followed by the canonical message, so the bytes sent are
  // exactly the ones signed.
  return *field + canon;
}

}  // namespace dkim
