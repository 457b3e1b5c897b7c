// Lookups of one address: the user it belongs to, the stored spelling of a user's address
// and the mailbox quota.
#include <fmt/format.h>

#include "libs/helpers/text.h"
#include "libs/ostelsettings/base/web_values.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

std::string UserFilter(const LdapConnectionParams& p, const std::string& email) {
  return fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass, p.UserMailAttr,
                     EscapeFilter(email));
}

}  // namespace

// Surrounding white space is trimmed before validation. An address that fails IsEmail returns
// ErrInvalidEmail without a directory search.
Result<std::string> ActiveConn::UserByEmail(const Context& c, const std::string& email) {
  const std::string addr(helpers::TrimSpace(email));
  if (!IsEmail(addr)) return commerr::Err(plugin_errors::ErrInvalidEmail);
  // The empty base with subtree scope searches from the connection's default base. Only the mail
  // attribute is requested.
  auto found = Search(c, "", WithUserFilter(UserFilter(Params, addr)), Scope::kSubtree,
                      {Params.UserMailAttr});
  if (!found) return commerr::Err(found.error());
  // No match is ErrNoUser. When several entries match, only the first is used, and its mail value
  // is returned as the directory stores it.
  if (found->empty()) return commerr::Err(plugin_errors::ErrNoUser);
  return found->front().First(Params.UserMailAttr);
}

// Unlike the other two lookups, the address is not trimmed, so an address with surrounding spaces
// fails IsEmail here.
Result<std::string> ActiveConn::NormalizeEmail(const Context& c, const std::string& email) {
  if (!IsEmail(email)) return commerr::Err(plugin_errors::ErrInvalidEmail);
  auto found = Search(c, "", WithUserFilter(UserFilter(Params, email)), Scope::kSubtree,
                      {Params.UserMailAttr});
  if (!found) return commerr::Err(found.error());
  // Only the mail attribute was asked for, so the first attribute is it, however the
  // server spells its name.
  if (found->empty() || found->front().Attributes.empty() ||
      found->front().Attributes.front().Values.empty())
    return commerr::Err(plugin_errors::ErrNoUser);
  return found->front().Attributes.front().Values.front();
}

Result<int64_t> ActiveConn::UserQuotaMB(const Context& c, const std::string& email) {
  const std::string addr(helpers::TrimSpace(email));
  if (!IsEmail(addr)) return commerr::Err(plugin_errors::ErrInvalidEmail);
  // -1 is returned both when no quota attribute is configured, with no search made, and when no
  // matching user has the attribute.
  if (Params.UserQuotaAttr.empty()) return -1;
  // The presence test (attr=*) limits matches to users who have the quota attribute set.
  auto found = Search(c, "",
                      WithUserFilter(fmt::format("(&(objectClass={})({}={})({}=*))",
                                                 Params.UserObjectclass, Params.UserMailAttr,
                                                 EscapeFilter(addr), Params.UserQuotaAttr)),
                      Scope::kSubtree, {Params.UserQuotaAttr});
  if (!found) return commerr::Err(found.error());
  if (found->empty()) return -1;
  auto mb = ostelsettings::base::WebInt64(found->front().First(Params.UserQuotaAttr));
  // A value that WebInt64 cannot parse returns its error, not -1.
  if (!mb) return commerr::Err(mb.error());
  return *mb;
}

}  // namespace plugins::modules::userdb::ldap::udb
