// One DKIM signing key per mail domain, kept in the settings database, and the signer
// that remote delivery runs over each outgoing copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace dkim {

// "no dkim key for domain"
extern const commerr::Error ErrNoDkimKeyForDomain;
// "dkim key size must be from 1024 to 4096 bits"
extern const commerr::Error ErrDkimKeySize;
// A message the signer cannot take as it stands (no From field, a malformed header): signing
// it again would fail the same way.
extern const commerr::Error ErrUnsignable;

inline constexpr int kMinKeyBits = 1024;
inline constexpr int kMaxKeyBits = 4096;

enum class Canon { Simple, Relaxed };

class PrivateKey;
// The message with line ends made canonical (a last line without one gets its CRLF) and a
// DKIM-Signature field (rsa-sha256) in front, signing those of `headers` the message has.
// ErrUnsignable (wrapped) for a message of a syntax the signer refuses.
commerr::Result<std::string> Sign(std::string_view msg, std::string_view domain,
                                  std::string_view selector, const PrivateKey& key,
                                  Canon header_canon, Canon body_canon,
                                  const std::vector<std::string>& headers);

// A parsed RSA private key. It has no text form on purpose: the key must never end up in a
// log line or a dump. The PEM it came from goes only to the signer, which takes keys as text;
// it is wiped when the last holder lets go.
class PrivateKey {
 public:
  PrivateKey(std::shared_ptr<EVP_PKEY> k, std::shared_ptr<const std::string> pem)
      : key_(std::move(k)), pem_(std::move(pem)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend commerr::Result<std::string> Sign(std::string_view, std::string_view, std::string_view,
                                           const PrivateKey&, Canon, Canon,
                                           const std::vector<std::string>&);
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<const std::string> pem_;
};

// Makes a new key of `bits` bits and stores key, selector and record line, replacing any
// earlier key of the domain.
commerr::Error GenereateNewDkimKeyForDomain(const ctx::Context& c, std::string_view domain,
                                            std::string_view selector, int bits);

struct KeySelector {
  PrivateKey Key;
  std::string Selector;
};
// ErrNoDkimKeyForDomain when the domain has no key.
commerr::Result<KeySelector> GetPrivKeySelector(const ctx::Context& c, std::string_view domain);

// The zone-file line to publish; ErrNoDkimKeyForDomain when none is stored.
commerr::Result<std::string> GetDnsTxt(const ctx::Context& c, std::string_view domain);

commerr::Error RemoveDomainKey(const ctx::Context& c, std::string_view domain);

struct KeyTexts {
  std::string Pem;
  std::string DnsTxt;
};
// The new key as PEM (PKCS #1) and its record line; nothing is stored.
commerr::Result<KeyTexts> createKeyForDomain(std::string_view domain, std::string_view selector,
                                             int bits);

// Bare LF and bare CR become CR LF, so what is signed is exactly what is sent.
std::string CanonicalLineEnds(std::string_view msg);

}  // namespace dkim
