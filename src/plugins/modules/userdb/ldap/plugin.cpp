/*
 * Answers user-database questions about LDAP directories by passing settings calls to the settings
 * tools and routing every lookup through Cached. Cached answers from the current pass's cache
 * holder, or else opens one connection, asks the directory, stores a successful answer for the
 * source's TTL and closes the connection. Init swaps in a fresh holder. Each lookup takes the
 * holder once at its start, so the holder stays alive for the whole call even if a new pass begins
 * meanwhile. Every cache key begins with the source id, so two sources never share an entry.
 */
#include <openssl/evp.h>

#include <fmt/format.h>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/base/leaves.h"
#include "libs/osteltypes/ctx_values.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/values.h"
#include "plugins/modules/userdb/ldap/actions/actions.h"
#include "plugins/modules/userdb/ldap/ldap_user_db.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/settings.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap {
namespace {

using commerr::Err;
using osteltypes::GALObjectInfo;

// The password enters a cache key only as its SHA-512 digest.
std::string Sha512Hex(const std::string& text) {
  // Sized for the largest digest OpenSSL supports; EVP_Digest writes the real length, 64 bytes for
  // SHA-512, into len.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first: byte 0xA3 gives "a3", so the
  // key part is 128 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string Key(const std::string& source, const std::string& email) {
  return fmt::format("{}|{}", source, email);
}

}  // namespace

// cache_ is built from now_, which relies on now_ being declared first so it is initialised before
// the holder copies the clock.
LdapUserDB::LdapUserDB(cache::Clock now)
    : now_(std::move(now)), cache_(std::make_shared<cache::Holder>(now_)) {}

std::shared_ptr<LdapUserDB> New() { return std::make_shared<LdapUserDB>(); }

Result<std::string> LdapUserDB::GetDesc(const Context&) { return std::string("LDAP User DB"); }
Result<std::string> LdapUserDB::GetName(const Context&) { return std::string(tools::kPluginName); }
Result<int> LdapUserDB::GetPType(const Context&) { return int{osteltypes::kUserDB}; }
Result<std::string> LdapUserDB::GetVersion(const Context&) { return std::string("1.3.0"); }
bool LdapUserDB::IsShared(const Context&) { return true; }
bool LdapUserDB::WebExists(const Context&) { return false; }

// Also sets the udb connect timeout, then starts a new pass; lookups already holding the old
// holder finish on it, and later ones start empty.
bool LdapUserDB::Init(const Context&) {
  udb::SetConnectTimeout(std::chrono::seconds(10));
  cache_.store(std::make_shared<cache::Holder>(now_));
  return true;
}

// A form filled from default-constructed connection parameters.
Result<osteltypes::SettingsDescriptor> LdapUserDB::GetEmptySettings(const Context&) {
  return tools::SettingsForm(tools::LdapConnectionParams{});
}

Result<osteltypes::SettingsDescriptor> LdapUserDB::GetSettings(const Context& c,
                                                               const std::string& source) {
  // A source that was never saved fails here, and the error is passed on without a trace.
  auto p = tools::GetSettings(c, tools::SdbPluginRoot(), source);
  if (!p) return Err(p.error());
  return tools::SettingsForm(*p);
}

Error LdapUserDB::SetSettings(const Context& c, const std::string& source,
                              const osteltypes::FormValues& values) {
  // Save failures are traced; success returns the empty Error.
  if (Error e = tools::SaveSettings(c, tools::SdbPluginRoot(), source, values)) return commerr::Trace(e);
  return {};
}

Error LdapUserDB::DelSettings(const Context& c, const std::string& source) {
  Error e = tools::DeleteSettings(c, tools::SdbPluginRoot(), source);
  // ErrNoSuchSourceID goes back untraced so callers can compare it with ==; other failures are
  // traced.
  if (!e || e == plugin_errors::ErrNoSuchSourceID) return e;
  return commerr::Trace(e);
}

Result<std::any> LdapUserDB::Web(const Context&, const std::string&, const std::string&,
                                 const osteltypes::FormValues&) {
  return commerr::Unexpected(plugin_errors::ErrNotImplemented);
}

// The source's CacheTTL with a floor of kMinCacheTTL: a stored 3 gives max(3, 10) = 10 s and 60
// gives 60 s. A missing context, missing settings or read error is logged at debug level and also
// gives the floor.
std::chrono::seconds LdapUserDB::getCacheTTL(const Context& c, const std::string& source) {
  auto cv = ctx_funcs::FindCtxValues(c);
  Result<int64_t> ttl =
      cv && cv->Settings
          ? cv->Settings->GetInt(c, tools::FieldKey(tools::SdbPluginRoot(), source, "CacheTTL"))
          : Result<int64_t>(commerr::Unexpected(ostelsettings::base::ErrSettingsDbNotOpen));
  if (!ttl) {
    journal::Debug(c, commerr::Trace(ttl.error()));
    return std::chrono::seconds(structs::kMinCacheTTL);
  }
  return std::chrono::seconds(std::max(*ttl, structs::kMinCacheTTL));
}

Result<std::any> LdapUserDB::Do(const Context& c, std::string_view action,
                                osteltypes::DoArgs args) {
  // The action table is built once and shared, so the lookup here costs no construction.
  const auto& table = actions::DoActions();
  // contains() rather than comparing iterators: std::any makes that comparison ambiguous.
  if (!table.contains(action)) return Err(osteltypes::ErrDoActionNotFound);
  const actions::ActionFn& fn = table.find(action)->second;
  // Stays empty when source_id is absent or not a std::string; the TTL is then looked up for the
  // empty source.
  std::string source;
  if (auto it = args.find("source_id"); it != args.end())
    if (auto* s = std::any_cast<std::string>(&it->second)) source = *s;
  // These three assignments overwrite any caller-supplied values of the same keys, so an action
  // always sees the plugin's root, TTL and holder; args is a copy, so the caller's map is
  // untouched.
  args["sdb_plugin_root"] = osteltypes::Text(tools::SdbPluginRoot());
  args["cache_ttl"] = osteltypes::Integer(getCacheTTL(c, source).count());
  args["cache"] = Cache();
  auto r = fn(c, args);
  // An action error is handed back as a fresh Err; success returns r unchanged.
  if (!r) return Err(r.error());
  return r;
}

namespace {

// The shared sequence of every cached operation: a live entry answers; otherwise one
// connection, one directory call, the answer stored (failures never are), the connection
// closed.
template <class V, class Call>
Result<V> Cached(LdapUserDB& db, const Context& c, const std::string& source,
                 cache::Cache<V>& cache, const std::string& key, Call call) {
  // A live entry answers without any connection; the value is moved out of the copy Get returned.
  if (auto hit = cache.Get(key)) return std::move(*hit);
  // Failing to connect returns at once, and nothing is stored, so the next call tries again.
  auto conn = udb::OpenConnection(c, tools::SdbPluginRoot(), source);
  if (!conn) return Err(conn.error());
  // The connection is closed after the call whether or not it succeeded, before any store.
  Result<V> r = call(**conn);
  (*conn)->CloseConn();
  // Failures are never stored, so a directory error is asked again on the next call.
  if (!r) return Err(r.error());
  // The TTL is read at store time, so a changed CacheTTL governs only entries stored after the
  // change.
  cache.Set(key, *r, db.getCacheTTL(c, source));
  return r;
}

}  // namespace

// The key joins source, user, mode ("1" for master) and the password digest, so each password and
// mode keeps its own verdict and the plain password never sits in the cache.
Result<bool> LdapUserDB::Auth(const Context& c, const std::string& source, const std::string& user,
                              const std::string& password, bool master) {
  // An empty password is refused before any request reaches a directory.
  if (password.empty()) return false;
  // Holding the shared_ptr keeps this pass's caches alive even if Init replaces them during the
  // call.
  auto holder = Cache();
  const std::string key =
      fmt::format("{}|{}|{}|{}", source, user, master ? "1" : "0", Sha512Hex(password));
  return Cached(*this, c, source, holder->AuthCache, key,
                [&](udb::ActiveConn& cn) { return cn.CheckAuth(c, user, password, master); });
}

Result<std::string> LdapUserDB::UserByEmail(const Context& c, const std::string& source,
                                            const std::string& email) {
  auto holder = Cache();
  return Cached(*this, c, source, holder->UbeCache, Key(source, email),
                [&](udb::ActiveConn& cn) { return cn.UserByEmail(c, email); });
}

Result<std::string> LdapUserDB::NormalEmail(const Context& c, const std::string& source,
                                            const std::string& email) {
  auto holder = Cache();
  return Cached(*this, c, source, holder->NeCache, Key(source, email),
                [&](udb::ActiveConn& cn) { return cn.NormalizeEmail(c, email); });
}

Result<int64_t> LdapUserDB::UserQuotaMB(const Context& c, const std::string& source,
                                        const std::string& email) {
  auto holder = Cache();
  return Cached(*this, c, source, holder->UqCache, Key(source, email),
                [&](udb::ActiveConn& cn) { return cn.UserQuotaMB(c, email); });
}

Result<std::vector<std::string>> LdapUserDB::ExpandAlias(const Context& c,
                                                         const std::string& source,
                                                         const std::string& email) {
  auto holder = Cache();
  return Cached(*this, c, source, holder->EaCache, Key(source, email),
                [&](udb::ActiveConn& cn) { return cn.ExpandAlias(c, email); });
}

// A lookup that finds nothing is stored as a one-element list holding null, so "no entry" is
// cached like any other answer.
Result<std::optional<GALObjectInfo>> LdapUserDB::GetGALObjectInfo(const Context& c,
                                                                  const std::string& source,
                                                                  const std::string& email) {
  // The empty address would share the key of the whole list.
  if (email.empty()) return Err(plugin_errors::ErrInvalidEmail);
  auto holder = Cache();
  auto r = Cached(*this, c, source, holder->GALCache, Key(source, email),
                  [&](udb::ActiveConn& cn) -> Result<cache::GALList> {
                    auto info = cn.GetGALObjectInfo(c, email);
                    if (!info) return Err(info.error());
                    // The directory's answer is copied into a shared const object so cache readers
                    // can share it without copying.
                    return cache::GALList{*info ? std::make_shared<const GALObjectInfo>(**info) : nullptr};
                  });
  if (!r) return Err(r.error());
  // A null or empty list means the address has no entry.
  if (r->empty() || !r->front()) return std::optional<GALObjectInfo>();
  return std::optional<GALObjectInfo>(*r->front());
}

Result<std::vector<GALObjectInfo>> LdapUserDB::GetGALAllObjectsInfos(const Context& c,
                                                                     const std::string& source) {
  auto holder = Cache();
  // Shares GALCache with single-address lookups under the key "source|", which the empty-address
  // guard keeps free for the whole list.
  auto r = Cached(*this, c, source, holder->GALCache, Key(source, ""),
                  [&](udb::ActiveConn& cn) -> Result<cache::GALList> {
                    auto all = cn.GetGALAllUsersInfos(c);
                    if (!all) return Err(all.error());
                    cache::GALList list;
                    // Each entry is moved out of the directory's result into its own shared
                    // object.
                    for (auto& i : *all)
                      list.push_back(std::make_shared<const GALObjectInfo>(std::move(i)));
                    return list;
                  });
  if (!r) return Err(r.error());
  std::vector<GALObjectInfo> out;
  // Null elements are skipped; in the whole list they mark nothing.
  for (const auto& i : *r)
    if (i) out.push_back(*i);
  return out;
}

}  // namespace plugins::modules::userdb::ldap
