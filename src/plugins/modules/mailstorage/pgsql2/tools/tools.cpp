#include "plugins/modules/mailstorage/pgsql2/tools/tools.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>

#include "libs/helpers/imap_utf7.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/osteltypes/plugin.h"
#include "libs/percent/percent.h"
#include "plugins/modules/mailstorage/pgsql2/settings/settings.h"

namespace plugins::modules::mailstorage::pgsql2::tools {

using commerr::Err;
using settings::Db;
using settings::Key;

namespace {

commerr::Result<std::string> Str(const ctx::Context& c, const std::string& key) {
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto v = (*db)->GetString(c, key);
  if (!v) return Err(v.error());
  return *v;
}

commerr::Result<int64_t> Int(const ctx::Context& c, const std::string& key) {
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto v = (*db)->GetInt(c, key);
  if (!v) return Err(v.error());
  return *v;
}

}  // namespace

commerr::Result<ConnParamsT> ConnParams(const ctx::Context& c, const std::string& root,
                                        const std::string& d) {
  ConnParamsT p;
  for (auto [k, out] : {std::pair{"User", &p.User}, {"Pass", &p.Pass}, {"Host", &p.Host}}) {
    auto v = Str(c, Key(root, d, k));
    if (!v) return Err(v.error());
    *out = *v;
  }
  auto port = Int(c, Key(root, d, "Port"));
  if (!port) return Err(port.error());
  p.Port = *port;
  auto db = Str(c, Key(root, d, "MboxesDb"));
  if (!db) return Err(db.error());
  p.Db = *db;
  auto max = Int(c, Key(root, d, "MaxConn"));
  if (!max) return Err(max.error());
  p.MaxConn = *max;
  return p;
}

commerr::Result<std::string> ConnStr(const ctx::Context& c, const std::string& root,
                                     const std::string& d) {
  auto p = ConnParams(c, root, d);
  if (!p) return Err(p.error());
  auto min = static_cast<int64_t>(static_cast<double>(p->MaxConn) * 0.1);
  if (min == 0) min = 1;
  // Every component encoded: a user, host or database name holding "@", ":" or "/" must not
  // change which server or database the URL names.
  return fmt::format(
      "postgres://{}:{}@{}:{}/{}?sslmode=allow&pool_max_conns={}&pool_min_conns={}"
      "&pool_max_conn_idle_time=10s",
      percent::Encode(p->User), percent::Encode(p->Pass), percent::Encode(p->Host), p->Port,
      percent::Encode(p->Db), p->MaxConn, min);
}

std::string StripPoolParams(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  char sep = '?';
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    if (!kv.starts_with("pool_")) {
      out += sep;
      out += kv;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

commerr::Result<std::map<std::string, std::string>> GetDefDirs(const ctx::Context& c,
                                                               const std::string& root,
                                                               const std::string& d) {
  std::map<std::string, std::string> out;
  for (const char* k : {"Archive", "Drafts", "Junk", "Sent", "Trash"}) {
    auto v = Str(c, Key(root, d, k));
    if (!v) return Err(v.error());
    out[k] = *v;
  }
  auto rec = GetRecoveryName(c, root, d);
  if (!rec) return Err(rec.error());
  out["Recovery"] = helpers::FromImap4Utf7(*rec);
  return out;
}

commerr::Result<std::string> GetRecoveryName(const ctx::Context& c, const std::string& root,
                                             const std::string& d) {
  auto v = Str(c, Key(root, d, "Recovery"));
  if (!v) return Err(v.error());
  std::string name = *v;
  if (name.empty()) {
    name = settings::kDefaultRecovery;
    auto db = Db(c);
    if (!db) return Err(db.error());
    if (commerr::Error err = (*db)->SetString(c, Key(root, d, "Recovery"), name)) return Err(err);
  }
  return helpers::ToImap4Utf7(name);
}

commerr::Result<bool> IsRecoveryEnabled(const ctx::Context& c, const std::string& root,
                                        const std::string& d) {
  auto db = Db(c);
  if (!db) return Err(db.error());
  auto v = (*db)->GetBool(c, Key(root, d, "RecoveryEnabled"));
  if (!v) return Err(v.error());
  return *v;
}

commerr::Result<std::string> GetSharedRoot(const ctx::Context& c, const std::string& root,
                                           const std::string& d) {
  auto v = Str(c, Key(root, d, "SharedRoot"));
  if (!v) return Err(v.error());
  return v->empty() ? std::string(settings::kDefaultSharedRoot) : *v;
}

commerr::Result<std::string> GetUtf7SharedRoot(const ctx::Context& c, const std::string& root,
                                               const std::string& d) {
  auto v = GetSharedRoot(c, root, d);
  if (!v) return Err(v.error());
  return helpers::ToImap4Utf7(*v);
}

std::string GetPrefix(std::string_view email) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(email.data()), email.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace plugins::modules::mailstorage::pgsql2::tools
