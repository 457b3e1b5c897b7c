#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "dkim/opendkim_sign.h"

// The library's header is C and uses C's _Bool.
static_assert(sizeof(bool) == 1);
#define _Bool bool
extern "C" {
#include <dkim.h>
}
#undef _Bool

namespace dkim_signer {

const commerr::Error ErrSyntax = commerr::New("dkim: message syntax");

namespace {

struct LibDeleter {
  void operator()(DKIM_LIB* l) const { dkim_close(l); }
};
struct HandleDeleter {
  void operator()(DKIM* d) const { dkim_free(d); }
};

// Holds the key text only for the call; it is wiped before the memory is given back.
class SecretText {
 public:
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  ~SecretText() { OPENSSL_cleanse(s_.data(), s_.size()); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(s_.data()); }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

commerr::Error statusError(const char* step, DKIM_STAT st) {
  std::string text = fmt::format("dkim {}: {}", step, dkim_getresultstr(st));
  return st == DKIM_STAT_SYNTAX ? commerr::Wrap(ErrSyntax, text) : commerr::New(text);
}

// One library handle per header list, made once: its setup (options, compiled patterns)
// costs more than a signature. The library lets many threads sign through one handle.
commerr::Result<std::shared_ptr<DKIM_LIB>> libFor(const std::vector<std::string>& headers) {
  static std::mutex mu;
  static std::vector<std::pair<std::vector<std::string>, std::shared_ptr<DKIM_LIB>>> libs;
  std::lock_guard lk(mu);
  for (const auto& [h, lib] : libs) {
    if (h == headers) return lib;
  }
  std::shared_ptr<DKIM_LIB> lib(dkim_init(nullptr, nullptr), LibDeleter());
  if (!lib) return commerr::Err(commerr::New("dkim library cannot start"));
  std::vector<const char*> names;
  for (const auto& h : headers) names.push_back(h.c_str());
  names.push_back(nullptr);
  if (DKIM_STAT st = dkim_options(lib.get(), DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, names.data(),
                                  sizeof(names.data()));
      st != DKIM_STAT_OK) {
    return commerr::Err(statusError("header list", st));
  }
  libs.emplace_back(headers, lib);
  return lib;
}

}  // namespace

commerr::Result<std::string> SignatureField(std::string_view canon, std::string_view domain,
                                            std::string_view selector, std::string_view key,
                                            bool relaxed_header, bool relaxed_body,
                                            const std::vector<std::string>& headers) {
  // The library wants the key writable and NUL-terminated.
  SecretText pem{std::string(key)};
  if (pem.empty()) return commerr::Err(commerr::New("dkim key cannot be encoded"));
  auto lib = libFor(headers);
  if (!lib) return commerr::Err(lib.error());

  auto cm = [](bool relaxed) { return relaxed ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE; };
  std::string dom(domain), sel(selector);
  DKIM_STAT st = DKIM_STAT_OK;
  std::unique_ptr<DKIM, HandleDeleter> d(dkim_sign(
      lib->get(), reinterpret_cast<const unsigned char*>("ostel"), nullptr, pem.data(),
      reinterpret_cast<const unsigned char*>(sel.c_str()),
      reinterpret_cast<const unsigned char*>(dom.c_str()), cm(relaxed_header), cm(relaxed_body),
      DKIM_SIGN_RSASHA256, -1, &st));
  if (!d || st != DKIM_STAT_OK) return commerr::Err(statusError("sign", st));

  std::string body(canon);
  st = dkim_chunk(d.get(), reinterpret_cast<unsigned char*>(body.data()), body.size());
  if (st == DKIM_STAT_OK) st = dkim_chunk(d.get(), nullptr, 0);
  if (st != DKIM_STAT_OK) return commerr::Err(statusError("message", st));
  bool testkey = false;
  if (st = dkim_eom(d.get(), &testkey); st != DKIM_STAT_OK) {
    return commerr::Err(statusError("end of message", st));
  }
  static constexpr std::string_view kField = "DKIM-Signature: ";
  unsigned char* hdr = nullptr;
  size_t len = 0;
  if (st = dkim_getsighdr_d(d.get(), kField.size(), &hdr, &len); st != DKIM_STAT_OK) {
    return commerr::Err(statusError("signature field", st));
  }
  std::string out;
  out.reserve(kField.size() + len + 2);
  out.append(kField);
  out.append(reinterpret_cast<const char*>(hdr), len);
  out.append("\r\n");
  return out;
}

}  // namespace dkim_signer
