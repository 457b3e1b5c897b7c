// TLS contexts for servers and clients: one place decides the protocol floor, the
// certificate loading and the verification policy of every TLS connection.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"

namespace net {

// The least protocol version a context accepts; kDefault leaves it to OpenSSL and the
// system configuration.
enum class TlsVersion { kDefault = 0, kTLS10, kTLS11, kTLS12, kTLS13 };

// Accepts "TLS1.2", "TLSv1.2", "TLS 1.2", "1.2" (any case) and the same for 1.0, 1.1 and
// 1.3; the empty text is kDefault. Anything else is an error.
commerr::Result<TlsVersion> ParseTlsVersion(std::string_view text);
// "TLS1.0" .. "TLS1.3"; the empty text for kDefault.
std::string TlsVersionText(TlsVersion v);

// A shared, immutable SSL_CTX. Copies share the context; the last copy frees it.
class TlsContext {
 public:
  TlsContext() = default;
  TlsContext(std::shared_ptr<SSL_CTX> ctx, bool server, bool verify)
      : ctx_(std::move(ctx)), server_(server), verify_(verify) {}

  SSL_CTX* get() const { return ctx_.get(); }
  bool is_server() const { return server_; }
  // Whether a client context checks the peer's chain and name.
  bool verify() const { return verify_; }
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
  bool server_ = false;
  bool verify_ = false;
};

// A server context holding one certificate chain and its key, read from PEM files now.
// A missing or unreadable file gives "open <path>: <reason>"; a file that does not
// hold what it should gives the TLS library's reason. Key material never reaches a text.
commerr::Result<TlsContext> NewServerTlsContext(const std::string& cert_file,
                                                const std::string& key_file,
                                                TlsVersion min_version = TlsVersion::kDefault);

// The server context of these files, built once and shared while both files keep their
// identity (path, device, inode, size and modification time); a replaced or rewritten
// file gives a new context at the next call. Sessions resume across the connections
// that share a context. Failures as for NewServerTlsContext.
commerr::Result<TlsContext> SharedServerTlsContext(const std::string& cert_file,
                                                   const std::string& key_file,
                                                   TlsVersion min_version = TlsVersion::kDefault);

// A client context. With verify the peer's chain is checked against the system's trust
// store and its name against the name given to Conn::StartTLSClient.
commerr::Result<TlsContext> NewClientTlsContext(TlsVersion min_version = TlsVersion::kDefault,
                                                bool verify = true);

// The text of the most recent TLS library failures of this thread ("tls: ..."), and the
// queue cleared. Used by the connection code.
std::string TlsErrorText(std::string_view what);

}  // namespace net
