/*
 * Reads the certificate and key paths from the context's settings on each call, then either checks
 * that both files exist or builds the shared server TLS context from them.
 */
#include "util/tls.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/files.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/settings.h"

namespace util {
namespace {

commerr::Result<std::pair<std::string, std::string>> CertKeyPaths(const ctx::Context& c) {
  std::string cert, key;
  // Any panic while reading the settings becomes err, so both callers get an error Result instead
  // of an unwind.
  auto err = noerrors::PanicToError([&] {
    auto s = ctx_funcs::GetCtxParams(c);
    cert = s->TransportEnc->SslCert.MustGet(c);
    key = s->TransportEnc->SslKey.MustGet(c);
  });
  if (err) return commerr::Err(err);
  return std::pair{cert, key};
}

}  // namespace

commerr::Result<bool> CertKeyExists(const ctx::Context& c) {
  auto paths = CertKeyPaths(c);
  if (!paths) return commerr::Err(paths.error());
  return helpers::FileExists(paths->first) && helpers::FileExists(paths->second);
}

commerr::Result<net::TlsContext> GetTLSConfig(const ctx::Context& c) {
  auto paths = CertKeyPaths(c);
  if (!paths) return commerr::Err(paths.error());
  return net::SharedServerTlsContext(paths->first, paths->second);
}

}  // namespace util
