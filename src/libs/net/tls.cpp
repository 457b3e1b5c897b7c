/*
 * Builds OpenSSL contexts for server and client roles with shared options, parses and prints
 * protocol version names, and turns the library's error queue into text. Server builds first open
 * both files themselves, so missing files report the system's reason. SharedServerTlsContext
 * caches built server contexts by paths and version, keeping a context only while stat stamps of
 * both files match those taken when it was built. Each builder clears the thread's error queue
 * before calling the library, so TlsErrorText reports only that build's failures.
 */
#include "libs/net/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "libs/helpers/utf8/utf8.h"
#include "libs/net/errors.h"

namespace net {
namespace {

// Returns 0 for kDefault, which callers take as leaving the library's floor unchanged.
int ProtoVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTLS10:
      return TLS1_VERSION;
    case TlsVersion::kTLS11:
      return TLS1_1_VERSION;
    case TlsVersion::kTLS12:
      return TLS1_2_VERSION;
    case TlsVersion::kTLS13:
      return TLS1_3_VERSION;
    case TlsVersion::kDefault:
      break;
  }
  return 0;
}

// Opens the file the way the TLS library will, so a missing or unreadable file is
// reported with the system's reason instead of a library code.
commerr::Error CheckReadable(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return commerr::New(fmt::format("open {}: {}", path, ErrnoText(errno)));
  std::fclose(f);
  return {};
}

std::shared_ptr<SSL_CTX> NewCtx(const SSL_METHOD* method) {
  SSL_CTX* c = SSL_CTX_new(method);
  if (!c) return nullptr;
  return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
}

// Partial writes let SSL_write report part of a buffer as sent; a moving buffer lets a retried
// write pass a new pointer; auto retry lets reads continue past non-data records without reporting
// a retry to the caller.
void CommonOptions(SSL_CTX* c) {
  // A peer that drops the connection without close_notify ends the stream like any
  // other end of input; the protocols above have their own terminators.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(
      c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
}

}  // namespace

commerr::Result<TlsVersion> ParseTlsVersion(std::string_view text) {
  // Every space and 'v' is removed, then a leading "tls"; for example "TLSv1.2" becomes "tlsv1.2",
  // then "tls1.2", then "1.2".
  std::string t = helpers::utf8::AsciiLower(text);
  std::string digits;
  for (char c : t)
    if (c != ' ' && c != 'v') digits += c;
  if (digits.starts_with("tls")) digits = digits.substr(3);
  // Only a truly empty text is kDefault; " " or "v" leave no digits and reach the error.
  if (t.empty()) return TlsVersion::kDefault;
  if (digits == "1.0") return TlsVersion::kTLS10;
  if (digits == "1.1") return TlsVersion::kTLS11;
  if (digits == "1.2") return TlsVersion::kTLS12;
  if (digits == "1.3") return TlsVersion::kTLS13;
  // {:?} writes the text quoted and escaped.
  return commerr::Err(commerr::New(fmt::format("unknown TLS version {:?}", std::string(text))));
}

std::string TlsVersionText(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTLS10:
      return "TLS1.0";
    case TlsVersion::kTLS11:
      return "TLS1.1";
    case TlsVersion::kTLS12:
      return "TLS1.2";
    case TlsVersion::kTLS13:
      return "TLS1.3";
    case TlsVersion::kDefault:
      break;
  }
  return "";
}

std::string TlsErrorText(std::string_view what) {
  std::string detail;
  unsigned long e;
  // Drains the whole queue, oldest entry first, joining entries with "; ".
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!detail.empty()) detail += "; ";
    detail += buf;
  }
  if (detail.empty()) return fmt::format("tls: {}", what);
  return fmt::format("tls: {}: {}", what, detail);
}

commerr::Result<TlsContext> NewServerTlsContext(const std::string& cert_file,
                                                const std::string& key_file,
                                                TlsVersion min_version) {
  // Runs before the queue is cleared, because these failures carry errno text, not library codes.
  if (auto err = CheckReadable(cert_file)) return commerr::Err(err);
  if (auto err = CheckReadable(key_file)) return commerr::Err(err);
  ERR_clear_error();
  auto c = NewCtx(TLS_server_method());
  if (!c) return commerr::Err(commerr::New(TlsErrorText("cannot create context")));
  CommonOptions(c.get());
  // Renegotiation only costs the server work and has no use for these protocols.
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // When the version is kDefault, v is 0 and the call is skipped.
  if (int v = ProtoVersion(min_version); v && SSL_CTX_set_min_proto_version(c.get(), v) != 1)
    return commerr::Err(commerr::New(TlsErrorText("cannot set the minimum version")));
  if (SSL_CTX_use_certificate_chain_file(c.get(), cert_file.c_str()) != 1)
    return commerr::Err(commerr::New(
        TlsErrorText(fmt::format("cannot load certificate chain from {}", cert_file))));
  if (SSL_CTX_use_PrivateKey_file(c.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return commerr::Err(
        commerr::New(TlsErrorText(fmt::format("cannot load private key from {}", key_file))));
  // A key from another pair fails here with the library's mismatch reason.
  if (SSL_CTX_check_private_key(c.get()) != 1)
    return commerr::Err(
        commerr::New(TlsErrorText("private key does not match certificate public key")));
  // Idle sessions (thousands of IMAP clients) hold no read and write buffers.
  SSL_CTX_set_mode(c.get(), SSL_MODE_RELEASE_BUFFERS);
  // Server-side session caching; sizeof minus 1 leaves the terminating NUL out of the fixed
  // context id.
  SSL_CTX_set_session_cache_mode(c.get(), SSL_SESS_CACHE_SERVER);
  static const unsigned char kSessionContext[] = "ostel";
  SSL_CTX_set_session_id_context(c.get(), kSessionContext, sizeof kSessionContext - 1);
  // A server context never verifies a peer, so verify is false.
  return TlsContext(std::move(c), true, false);
}

namespace {

// What tells one version of a file from another without reading it.
using FileStamp = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

bool Stamp(const std::string& path, FileStamp& out) {
  struct stat st;
  // A file that cannot be stat'ed gives no stamp, and the caller then skips the cache.
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return true;
}

}  // namespace

commerr::Result<TlsContext> SharedServerTlsContext(const std::string& cert_file,
                                                   const std::string& key_file,
                                                   TlsVersion min_version) {
  struct Entry {
    FileStamp cert, key;
    TlsContext ctx;
  };
  static std::mutex mu;
  // Allocated and never destroyed, so the cache stays usable while static objects are destroyed at
  // exit.
  static auto& cache = *new std::map<std::tuple<std::string, std::string, TlsVersion>, Entry>();
  // Stamped before loading: a file that changes meanwhile differs at the next call.
  FileStamp cert_stamp, key_stamp;
  // If either stat fails, the context is built each time without caching, and the build reports
  // the open error.
  bool stamped = Stamp(cert_file, cert_stamp) && Stamp(key_file, key_stamp);
  auto key = std::make_tuple(cert_file, key_file, min_version);
  // The lock covers only lookup and store; two callers missing together both build, and the later
  // store wins.
  if (stamped) {
    std::lock_guard lk(mu);
    auto it = cache.find(key);
    // A cached entry is used only when both stamps still match; otherwise a new context is built
    // and replaces it.
    if (it != cache.end() && it->second.cert == cert_stamp && it->second.key == key_stamp)
      return it->second.ctx;
  }
  auto built = NewServerTlsContext(cert_file, key_file, min_version);
  if (!built) return commerr::Err(built.error());
  if (stamped) {
    std::lock_guard lk(mu);
    // Stored under the stamps taken before the build, so a file that changed during the build
    // differs at the next call and is rebuilt.
    cache[key] = Entry{cert_stamp, key_stamp, *built};
  }
  return built;
}

commerr::Result<TlsContext> NewClientTlsContext(TlsVersion min_version, bool verify) {
  ERR_clear_error();
  auto c = NewCtx(TLS_client_method());
  if (!c) return commerr::Err(commerr::New(TlsErrorText("cannot create context")));
  CommonOptions(c.get());
  if (int v = ProtoVersion(min_version); v && SSL_CTX_set_min_proto_version(c.get(), v) != 1)
    return commerr::Err(commerr::New(TlsErrorText("cannot set the minimum version")));
  // With verify the system's default trust locations are loaded and the peer must present a valid
  // chain; without it any certificate is accepted.
  if (verify) {
    if (SSL_CTX_set_default_verify_paths(c.get()) != 1)
      return commerr::Err(commerr::New(TlsErrorText("cannot load the trust store")));
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
  }
  return TlsContext(std::move(c), false, verify);
}

}  // namespace net
