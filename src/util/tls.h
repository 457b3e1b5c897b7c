// The TLS files named in the settings: whether they exist, and the server configuration
// built from them, read anew at every call so that replaced files serve the next
// connection without a restart.
#pragma once

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/net/tls.h"

namespace util {

// True when SslCert and SslKey both name existing files that are not directories.
commerr::Result<bool> CertKeyExists(const ctx::Context& c);

// The server TLS configuration holding the certificate chain and key of the settings.
commerr::Result<net::TlsContext> GetTLSConfig(const ctx::Context& c);

}  // namespace util
