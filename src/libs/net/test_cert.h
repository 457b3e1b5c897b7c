// Test support: writes a fresh self-signed certificate and key (PEM) for "localhost" and
// 127.0.0.1 into a directory. Header-only so only test binaries compile it.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace net::testing {

struct CertFiles {
  std::string cert;
  std::string key;
};

// The subject name is also set as the issuer, and the certificate is signed with its own key, so
// it serves as its own root for a client that loads it as trusted.
inline CertFiles WriteSelfSignedCert(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Verifying clients match the server name or IP against these alternative names.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                                "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  CertFiles f{dir + "/cert.pem", dir + "/key.pem"};
  FILE* c = std::fopen(f.cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  // The key file is created with mode 0600 through open, so it is never readable by others, not
  // even briefly.
  FILE* k = ::fdopen(::open(f.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return f;
}

}  // namespace net::testing
